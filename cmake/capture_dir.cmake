# The compiled-in capture directory must be absolute.  The tool judges every
# directory on the way to its captures; a relative one would start at
# whatever directory the tool is started in, and nothing above that would be
# judged.  For Windows that is a drive letter and a slash (C:/...); elsewhere
# a leading "/" (nothing expands "~").  It ends in "/" as well.
#
# The value is pasted into a C string literal as it is, so it holds no
# backslash (one would start an escape: C:\lab\palm/ would compile into the
# drive-relative "C:labpalm/", and C:\Users would not compile), no double
# quote and no control character.  Windows takes forward slashes in a path
# just as well, and the refusal there gives the value written so.
#
#   check_capture_dir(<value> <for_windows>)
#       stops the configuration with a one-line reason when <value> will not do
#
# Run as a script, for the tests:
#   cmake -DCAPTURE_DIR=<value> -DFOR_WINDOWS=ON|OFF -P capture_dir.cmake
function(check_capture_dir value for_windows)
  if(value MATCHES "\\\\")
    if(for_windows)
      string(REPLACE "\\" "/" forward "${value}")
      message(FATAL_ERROR "CAPTURE_DIR must be written with forward slashes, as ${forward}: "
                          "${value}")
    endif()
    message(FATAL_ERROR "CAPTURE_DIR must not hold a backslash: ${value}")
  endif()
  if(value MATCHES "\"")
    message(FATAL_ERROR "CAPTURE_DIR must not hold a double quote: ${value}")
  endif()
  string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29
         30 31 127 controls)
  if(value MATCHES "[${controls}]")
    if(value MATCHES "\t")
      set(character "a tab")
    elseif(value MATCHES "[\r\n]")
      set(character "a line break")
    else()
      set(character "a control character")
    endif()
    message(FATAL_ERROR "CAPTURE_DIR must not hold ${character}: ${value}")
  endif()
  if(for_windows)
    set(absolute "^[A-Za-z]:/")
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
