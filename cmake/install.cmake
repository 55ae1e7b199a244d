# Installation and packaging of usb_grab4: the tool itself, its manual page,
# the udev rule that gives the logged-in user access to the module on Linux,
# the Wireshark dissector of the module's protocol, and the Debian and RPM
# packages built with `cpack -G DEB` and `cpack -G RPM`
# from the build directory.

include(GNUInstallDirs)

install(TARGETS usb_grab4 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page names the capture directory this build writes to.
configure_file(${PROJECT_SOURCE_DIR}/doc/usb_grab4.1.in ${PROJECT_BINARY_DIR}/usb_grab4.1 @ONLY)

# Debian wants manual pages and changelogs compressed with gzip -9 and no
# time stamp in the gzip header (-n); man reads them either way.
find_program(USB_GRAB4_GZIP gzip)
mark_as_advanced(USB_GRAB4_GZIP)
function(usb_grab4_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${USB_GRAB4_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
endfunction()

if(USB_GRAB4_GZIP)
  set(usb_grab4_manual ${PROJECT_BINARY_DIR}/usb_grab4.1.gz)
  usb_grab4_gzip(${PROJECT_BINARY_DIR}/usb_grab4.1 ${usb_grab4_manual})
else()
  set(usb_grab4_manual ${PROJECT_BINARY_DIR}/usb_grab4.1)
endif()
set(usb_grab4_docs ${usb_grab4_manual})
install(FILES ${usb_grab4_manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What Debian asks of every package's documentation directory: the licence in
# its machine-readable copyright format and the changelog.  The changelog's
# latest entry has to be for this very version.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND USB_GRAB4_GZIP)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog usb_grab4_changelog_top LIMIT_COUNT 1)
  if(NOT usb_grab4_changelog_top MATCHES "^usb-grab4 \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with '${usb_grab4_changelog_top}', "
                        "not with an entry for version ${PROJECT_VERSION}")
  endif()
  usb_grab4_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  list(APPEND usb_grab4_docs ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/usb-grab4)
endif()
add_custom_target(usb_grab4_docs ALL DEPENDS ${usb_grab4_docs})

# The Wireshark dissector lives with the data, where `tshark -X
# lua_script:...` and a link in the personal plugins folder can name it, the
# same path in every package and in `cmake --install`.
set(usb_grab4_dissector_dir ${CMAKE_INSTALL_DATADIR}/usb_grab4)
install(FILES ${PROJECT_BINARY_DIR}/wireshark/usb_grab4.lua DESTINATION ${usb_grab4_dissector_dir})

# So that Wireshark finds it by itself, each Linux package also puts a link to
# it into the distribution's global Lua plugin folder (`tshark -G folders`:
# "Global Lua Plugins").  The folder differs between Debian and the RPM
# distributions although both packages come from this one build tree, so
# each link is a component of its own that no plain install holds
# (EXCLUDE_FROM_ALL); the CPack project file cmake/cpack_per_generator.cmake
# adds the right one to each package.  Both folders are relative to the
# package's prefix /usr.
#   Debian and Ubuntu: lib/<multiarch triplet>/wireshark/plugins
#   Fedora and its kin: lib64/wireshark/plugins (lib on 32-bit machines)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_program(USB_GRAB4_DPKG_ARCHITECTURE dpkg-architecture)
  mark_as_advanced(USB_GRAB4_DPKG_ARCHITECTURE)
  set(usb_grab4_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
  if(USB_GRAB4_DPKG_ARCHITECTURE)
    execute_process(COMMAND ${USB_GRAB4_DPKG_ARCHITECTURE} -qDEB_HOST_MULTIARCH
                    OUTPUT_VARIABLE usb_grab4_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE usb_grab4_dpkg_architecture_status)
    if(NOT usb_grab4_dpkg_architecture_status EQUAL 0)
      message(FATAL_ERROR "dpkg-architecture -qDEB_HOST_MULTIARCH failed (${usb_grab4_dpkg_architecture_status})")
    endif()
  endif()
  if(usb_grab4_multiarch)
    set(usb_grab4_deb_plugin_default lib/${usb_grab4_multiarch}/wireshark/plugins)
  else()
    set(usb_grab4_deb_plugin_default lib/wireshark/plugins)
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(usb_grab4_rpm_plugin_default lib64/wireshark/plugins)
  else()
    set(usb_grab4_rpm_plugin_default lib/wireshark/plugins)
  endif()
  set(USB_GRAB4_DEB_LUA_PLUGIN_DIR "${usb_grab4_deb_plugin_default}" CACHE STRING
      "Wireshark's global Lua plugin folder in the .deb, relative to /usr")
  set(USB_GRAB4_RPM_LUA_PLUGIN_DIR "${usb_grab4_rpm_plugin_default}" CACHE STRING
      "Wireshark's global Lua plugin folder in the .rpm, relative to /usr")

  foreach(kind deb rpm)
    string(TOUPPER ${kind} kind_upper)
    set(plugin_dir "${USB_GRAB4_${kind_upper}_LUA_PLUGIN_DIR}")
    # A relative link, so that it holds in the package's staging tree as
    # well as installed (and lintian wants links within /usr relative).
    file(RELATIVE_PATH link_target /usr/${plugin_dir} /usr/${usb_grab4_dissector_dir}/usb_grab4.lua)
    set(link ${PROJECT_BINARY_DIR}/lua_plugin_link/${kind}/usb_grab4.lua)
    file(REMOVE ${link})
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/lua_plugin_link/${kind})
    file(CREATE_LINK ${link_target} ${link} SYMBOLIC)
    install(FILES ${link} DESTINATION ${plugin_dir} COMPONENT ${kind}_lua_plugin EXCLUDE_FROM_ALL)
  endforeach()
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(usb_grab4_udev_default ON)
else()
  set(usb_grab4_udev_default OFF)
endif()
option(INSTALL_UDEV_RULES "Install the udev rule that lets the logged-in user open the module"
       ${usb_grab4_udev_default})

if(INSTALL_UDEV_RULES)
  # udev reads <prefix>/lib/udev/rules.d for prefix /usr, on multiarch Debian
  # as everywhere else, so this is deliberately not CMAKE_INSTALL_LIBDIR
  # (lib/x86_64-linux-gnu there).  Under /usr/local udev does not look: the
  # rule then has to be copied to /etc/udev/rules.d by hand.
  install(FILES ${PROJECT_SOURCE_DIR}/udev/70-usb-grab4.rules
          DESTINATION lib/udev/rules.d)
endif()

# Packaging only makes sense for the project built on its own, not as a part
# of some other tree.
if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()

set(CPACK_PACKAGE_NAME "usb-grab4")
set(CPACK_PACKAGE_VENDOR "usb_grab4 maintainers")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Capture tool for the USB palm-imaging camera module (vendor id 833c)")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "usb_grab4 drives the module through libusb: it plays the start-up command\n"
    "script, stores three background frames and one palm frame, each whole in a\n"
    "file of its own, and closes the module again.  A udev rule gives the user\n"
    "logged in at the seat access to the module without root.  A Wireshark\n"
    "dissector shows the module's commands, replies and frame headers in USB\n"
    "captures.")
# The project's home, in both packages' metadata (rpm's URL, Debian's
# Homepage): a placeholder in the same reserved .example domain as the
# maintainers' address until the project publishes one.
set(USB_GRAB4_PACKAGE_URL "https://c-seed-cd28086d.example/usb_grab4"
    CACHE STRING "The project's home page, named in the packages")
set(CPACK_PACKAGE_HOMEPAGE_URL "${USB_GRAB4_PACKAGE_URL}")
# Every path in the packages is where the system looks (udev, man, Wireshark):
# none may be moved at install time.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_STRIP_FILES ON)
# Per-generator settings, read by cpack for each package it makes.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_per_generator.cmake)
# A source package is the tree as checked in, without builds or Git data.
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build[^/]*/")

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

  set(USB_GRAB4_PACKAGE_MAINTAINER "usb_grab4 maintainers <maintainers@users.noreply.c-seed-cd28086d.example>"
      CACHE STRING "Maintainer line of the Debian package")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${USB_GRAB4_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The dissector is of use only with Wireshark; the tool needs neither.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")

  # With dpkg-shlibdeps (dpkg-dev) and file at hand the dependencies, libusb
  # as well as the C and C++ runtimes, are worked out from the binary, with the
  # lowest versions that provide what it links against.  Without them libusb is
  # named by hand, at the version Debian 12 ships, which the package is built
  # and checked on (.ci/package.sh).
  find_program(USB_GRAB4_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(USB_GRAB4_FILE file)
  mark_as_advanced(USB_GRAB4_DPKG_SHLIBDEPS USB_GRAB4_FILE)
  if(USB_GRAB4_DPKG_SHLIBDEPS AND USB_GRAB4_FILE)
    set(usb_grab4_shlibdeps_default ON)
  else()
    set(usb_grab4_shlibdeps_default OFF)
  endif()
  option(DEB_SHLIBDEPS "Work out the Debian package's dependencies with dpkg-shlibdeps"
         ${usb_grab4_shlibdeps_default})
  if(DEB_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libusb-1.0-0 (>= 2:1.0.26)")
  endif()

  # `cpack -G RPM` (rpmbuild), for Fedora and its kin.  rpmbuild works the
  # requirements out from the binary, libusb-1.0.so.0 among them, whatever
  # the distribution calls the package that provides it.
  set(CPACK_RPM_PACKAGE_LICENSE "MIT")  # SPDX identifier
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_AUTOREQ ON)
  set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
  set(CPACK_RPM_PACKAGE_URL "${USB_GRAB4_PACKAGE_URL}")
  # rpm takes the Packager tag from the %packager macro.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${USB_GRAB4_PACKAGE_MAINTAINER}")
  # The changelog is the Debian one (packaging/changelog) in rpm's format.
  include(${CMAKE_CURRENT_LIST_DIR}/rpm_changelog.cmake)
  usb_grab4_rpm_changelog(${PROJECT_SOURCE_DIR}/packaging/changelog ${CPACK_RPM_PACKAGE_RELEASE}
                          ${PROJECT_BINARY_DIR}/rpm-changelog)
  set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm-changelog)
  if(BUILD_TESTING)
    add_test(NAME rpm_changelog_conversion
             COMMAND ${CMAKE_COMMAND} -DCONVERTER=${CMAKE_CURRENT_LIST_DIR}/rpm_changelog.cmake
                     -DWORK_DIR=${PROJECT_BINARY_DIR}/rpm_changelog_test
                     -P ${PROJECT_SOURCE_DIR}/packaging/rpm_changelog_test.cmake)
  endif()
  # Directories the system's own packages (filesystem, systemd-udev, man-db)
  # own; the package only puts files into them.  Wireshark's plugin folders
  # are not among them: the package does not require Wireshark, so it owns
  # them along with Wireshark's packages rather than leave them behind,
  # unowned, on a machine without Wireshark.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
      /usr/lib/udev /usr/lib/udev/rules.d /usr/share/man /usr/share/man/man1)
else()
  set(CPACK_GENERATOR "ZIP")
endif()

include(CPack)
