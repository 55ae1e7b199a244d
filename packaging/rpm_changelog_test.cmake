# Test of cmake/rpm_changelog.cmake, the conversion of the Debian changelog
# into the .rpm's:
#   cmake -DCONVERTER=<cmake/rpm_changelog.cmake> -DWORK_DIR=<dir> -P rpm_changelog_test.cmake
#
# A changelog of two entries with what the format allows (continued lines, a
# nested list, a "[ Name ]" line, a one-digit day, a % and a ;) converts to
# the rpm text written out below; changelogs the conversion cannot read stop
# it with an error naming the line, and leave no output behind.

foreach(variable CONVERTER WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "usage: cmake -DCONVERTER=<file> -DWORK_DIR=<dir> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures 0)

# convert(<name> <debian text> <result variable>): runs the converter as the
# build's configuration step would, with release 3; sets <result> to the rpm
# text, or to "ERROR: <message>" when it refused.
function(convert name debian result)
  file(WRITE ${WORK_DIR}/${name}.debian "${debian}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DDEBIAN_CHANGELOG=${WORK_DIR}/${name}.debian -DRPM_RELEASE=3
            -DOUTPUT=${WORK_DIR}/${name}.rpm -P ${CONVERTER}
    RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(status EQUAL 0)
    file(READ ${WORK_DIR}/${name}.rpm text)
    set(${result} "${text}" PARENT_SCOPE)
  elseif(EXISTS ${WORK_DIR}/${name}.rpm)
    set(${result} "ERROR, but it wrote ${name}.rpm" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
    set(${result} "ERROR: ${errors}" PARENT_SCOPE)
  endif()
endfunction()

# Two entries, newest first.
string(CONCAT two_entries
  "usb-grab4 (1.1.0) unstable; urgency=medium\n"
  "\n"
  "  [ A. Maintainer ]\n"
  "  * Frames of up to 100% of the bound are kept; the rest\n"
  "    are dropped.\n"
  "    - nested: a second point\n"
  "  * One line.\n"
  "\n"
  " -- A. Maintainer <a@example.org>  Mon, 4 Jan 2027 08:00:00 +0100\n"
  "\n"
  "usb-grab4 (1.0.0) unstable; urgency=low\n"
  "\n"
  "  * First release.\n"
  "\n"
  " -- B. Maintainer <b@example.org>  Fri, 11 Dec 2026 19:00:00 +0000\n")
string(CONCAT two_entries_rpm
  "* Mon Jan 04 2027 A. Maintainer <a@example.org> - 1.1.0-3\n"
  "[ A. Maintainer ]\n"
  "- Frames of up to 100%% of the bound are kept; the rest\n"
  "  are dropped.\n"
  "  - nested: a second point\n"
  "- One line.\n"
  "\n"
  "* Fri Dec 11 2026 B. Maintainer <b@example.org> - 1.0.0-3\n"
  "- First release.\n")
convert(two_entries "${two_entries}" got)
if(NOT got STREQUAL two_entries_rpm)
  message(SEND_ERROR "two entries: expected\n${two_entries_rpm}\ngot\n${got}")
  math(EXPR failures "${failures} + 1")
endif()

# Changelogs it must refuse, each with the words its message must hold
# (a table of three columns: no ; in it, which would split CMake's list).
set(trailer " -- A <a@example.org>  Fri, 11 Dec 2026 19:00:00 +0000\n")
set(header "usb-grab4 (1.0.0) unstable\n\n")
set(refused_cases
    no_trailer "${header}  * A change.\n" "has no ' -- name <mail> date' line"
    no_change "${header}${trailer}" "lists no change"
    empty "\n\n" "no changelog entry"
    bad_header "usb-grab4 1.0.0 unstable\n\n  * A change.\n${trailer}" "refused_bad_header.debian:1: expected a changelog entry's first line"
    unindented_change "${header}* A change.\n${trailer}" "refused_unindented_change.debian:3: expected a change"
    continuation_first "${header}    continued\n${trailer}" "refused_continuation_first.debian:3: expected a change"
    bad_date "${header}  * A change.\n -- A <a@example.org>  11 Dec 2026\n" "refused_bad_date.debian:4: expected a change")
list(LENGTH refused_cases count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 3)
  math(EXPR text_i "${i} + 1")
  math(EXPR words_i "${i} + 2")
  list(GET refused_cases ${i} name)
  list(GET refused_cases ${text_i} text)
  list(GET refused_cases ${words_i} words)
  convert(refused_${name} "${text}" got)
  string(FIND "${got}" "${words}" at)  # in the message as convert() made it one line
  if(NOT got MATCHES "^ERROR: " OR at EQUAL -1)
    message(SEND_ERROR "${name}: expected an error saying \"${words}\", got:\n${got}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "rpm changelog conversion: all cases as expected")
