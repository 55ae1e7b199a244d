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

# The Wireshark dissector goes with the data, not into Wireshark's own plugin
# folder: where that is depends on the distribution and, for some, on
# Wireshark's version.  The manual page and the README say how to use it
# (`tshark -X lua_script:...`, or a link in the personal plugins folder).
install(FILES ${PROJECT_SOURCE_DIR}/wireshark/usb_grab4.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/usb_grab4)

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
set(CPACK_STRIP_FILES ON)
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
  # Directories the system's own packages (filesystem, systemd-udev, man-db)
  # own; the package only puts files into them.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
      /usr/lib/udev /usr/lib/udev/rules.d /usr/share/man /usr/share/man/man1)
else()
  set(CPACK_GENERATOR "ZIP")
endif()

include(CPack)
