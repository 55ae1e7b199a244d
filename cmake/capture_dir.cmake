# The compiled-in capture directory must be absolute.  The tool judges every
# directory on the way to its captures; a relative one would start at
# whatever directory the tool is started in, and nothing above that would be
# judged.  For Windows that is a drive letter and a separator (C:/...);
# elsewhere a leading "/" (nothing expands "~").  It ends in "/" as well.
#
#   check_capture_dir(<value> <for_windows>)
#       stops the configuration with a one-line reason when <value> will not do
#
# Run as a script, for the tests:
#   cmake -DCAPTURE_DIR=<value> -DFOR_WINDOWS=ON|OFF -P capture_dir.cmake
function(check_capture_dir value for_windows)
  if(for_windows)
    set(absolute "^[A-Za-z]:[/\\\\]")
    set(example "C:/Users/<you>/palm/")
  else()
    set(absolute "^/")
    set(example "/var/lib/palm/")
  endif()
  if(NOT value MATCHES "${absolute}")
    message(FATAL_ERROR "CAPTURE_DIR must be absolute, such as ${example}: ${value}")
  endif()
  if(NOT value MATCHES "/$")
    message(FATAL_ERROR "CAPTURE_DIR must end in '/': ${value}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  check_capture_dir("${CAPTURE_DIR}" "${FOR_WINDOWS}")
endif()
