# The Windows release, included by CMakeLists.txt when LIBUSB_PREFIX is set:
# usb_grab4.exe linked against the import library of a real libusb build, and
# the zip an operator downloads, which also holds the Wireshark dissector.

set(libusb_dll "${LIBUSB_PREFIX}/bin/libusb-1.0.dll")
set(libusb_implib "${LIBUSB_PREFIX}/lib/libusb-1.0.dll.a")
set(libusb_headers "${LIBUSB_PREFIX}/include/libusb-1.0")
set(libusb_licence "${LIBUSB_PREFIX}/share/doc/libusb-1.0/COPYING")
foreach(file IN ITEMS "${libusb_dll}" "${libusb_implib}" "${libusb_headers}/libusb.h" "${libusb_licence}"
                     "${LIBUSB_PREFIX}/lib/pkgconfig/libusb-1.0.pc")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "LIBUSB_PREFIX=${LIBUSB_PREFIX} holds no ${file} (build it with windows/build-libusb.sh)")
  endif()
endforeach()

# The libusb version, for README-windows.txt, from the build's pkg-config file.
file(STRINGS "${LIBUSB_PREFIX}/lib/pkgconfig/libusb-1.0.pc" libusb_version_line REGEX "^Version: ")
string(REGEX REPLACE "^Version: *" "" LIBUSB_VERSION "${libusb_version_line}")

add_library(libusb_windows SHARED IMPORTED)
set_target_properties(libusb_windows PROPERTIES
  IMPORTED_LOCATION "${libusb_dll}"
  IMPORTED_IMPLIB "${libusb_implib}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${libusb_headers}"
  INTERFACE_INCLUDE_DIRECTORIES "${libusb_headers}")

add_usb_grab4_exe(usb_grab4_release libusb_windows)
set_target_properties(usb_grab4_release PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/release")
# No symbols in what an operator downloads.
target_link_options(usb_grab4_release PRIVATE -s)

# README-windows.txt names the capture directory this build writes to; CRLF so
# that every Windows editor shows its lines.
set(readme "${CMAKE_CURRENT_BINARY_DIR}/README-windows.txt")
configure_file(README-windows.txt.in "${readme}" @ONLY NEWLINE_STYLE CRLF)

# The Wireshark dissector of the module's protocol, for Wireshark's personal
# Lua plugins folder (README-windows.txt says how).
# The source with the project's version filled in, as the Linux packages ship it.
set(dissector "${CMAKE_CURRENT_BINARY_DIR}/usb_grab4.lua")
configure_file("${repo_root}/wireshark/usb_grab4.lua" "${dissector}" @ONLY)

set(zip_stem "usb_grab4-${PROJECT_VERSION}-windows-x86_64")
set(zip_file "${CMAKE_CURRENT_BINARY_DIR}/${zip_stem}.zip")
set(zip_stage "${CMAKE_CURRENT_BINARY_DIR}/zip")
# Every file in the zip gets the time of the last commit (SOURCE_DATE_EPOCH,
# as tools/release.sh sets it) or else a fixed one, so that the same sources
# make the same zip.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  # string(TIMESTAMP) gives the time of SOURCE_DATE_EPOCH when it is set.
  string(TIMESTAMP zip_mtime "%Y-%m-%d %H:%M:%S UTC" UTC)
else()
  set(zip_mtime "1980-01-01 00:00:00")
endif()
add_custom_command(
  OUTPUT "${zip_file}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${zip_stage}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${zip_stage}/${zip_stem}"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:usb_grab4_release>" "${libusb_dll}"
          "${repo_root}/LICENSE" "${readme}" "${dissector}" "${zip_stage}/${zip_stem}/"
  COMMAND "${CMAKE_COMMAND}" -E copy "${libusb_licence}" "${zip_stage}/${zip_stem}/libusb-COPYING.txt"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${zip_file}"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${zip_stage}"
          "${CMAKE_COMMAND}" -E tar cf "${zip_file}" --format=zip "--mtime=${zip_mtime}" "${zip_stem}"
  DEPENDS usb_grab4_release "${libusb_dll}" "${libusb_licence}" "${repo_root}/LICENSE" "${readme}"
          "${dissector}"
  COMMENT "Packing ${zip_stem}.zip"
  VERBATIM)
add_custom_target(windows_zip DEPENDS "${zip_file}")
