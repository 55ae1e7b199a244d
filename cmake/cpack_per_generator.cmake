# CPack reads this file once for each package it makes, with CPACK_GENERATOR
# naming that package's generator.
#
# Wireshark's global Lua plugin folder is not where Debian and the RPM
# distributions agree (cmake/install.cmake): the link to the dissector there
# is installed as a component of its own for each, deb_lua_plugin and
# rpm_lua_plugin, which no plain install includes.  Each Linux package gets
# the whole project as `cmake --install` installs it plus its own link; the
# other packages (the ZIP, the source package) are left as they are.

if(CPACK_GENERATOR STREQUAL "DEB")
  set(usb_grab4_plugin_component deb_lua_plugin)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(usb_grab4_plugin_component rpm_lua_plugin)
else()
  set(usb_grab4_plugin_component "")
endif()

if(usb_grab4_plugin_component)
  # The first entry (build tree, project, component ALL, subdirectory) is the
  # project as CPack's module set it up; starting from only it keeps this
  # right when the file is read more than once.
  list(SUBLIST CPACK_INSTALL_CMAKE_PROJECTS 0 4 usb_grab4_whole_project)
  list(GET usb_grab4_whole_project 0 usb_grab4_build_dir)
  list(GET usb_grab4_whole_project 1 usb_grab4_project)
  set(CPACK_INSTALL_CMAKE_PROJECTS ${usb_grab4_whole_project}
      ${usb_grab4_build_dir} ${usb_grab4_project} ${usb_grab4_plugin_component} /)
endif()
