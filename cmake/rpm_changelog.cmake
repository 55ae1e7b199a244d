# The .rpm's changelog, written from the Debian changelog packaging/changelog
# so that the project's history has one home.
#
#   usb_grab4_rpm_changelog(<debian changelog> <rpm release> <output file>)
#
# Each Debian entry
#
#   usb-grab4 (1.0.0) unstable; urgency=medium
#
#     * First release.
#     * A change described on
#       two lines.
#
#    -- Name <mail@example.org>  Fri, 11 Dec 2026 19:00:00 +0000
#
# becomes the rpm entry
#
#   * Fri Dec 11 2026 Name <mail@example.org> - 1.0.0-1
#   - First release.
#   - A change described on
#     two lines.
#
# newest first, as both formats keep them.  rpm expands macros in the
# changelog, so a % is written as %%; a line of the text can never begin
# with the * that starts an rpm entry.  Anything the function does not
# recognise stops the configuration: a package with a wrong changelog is
# worse than none built.
#
# It also runs as a script, which the tests use:
#   cmake -DDEBIAN_CHANGELOG=<file> -DRPM_RELEASE=<n> -DOUTPUT=<file> -P rpm_changelog.cmake

function(usb_grab4_rpm_changelog debian_changelog rpm_release output)
  file(READ "${debian_changelog}" text)
  # A ; would split CMake's lists (every header line holds one); it is
  # carried through as the unit separator and put back at the end.
  string(ASCII 31 semicolon)
  string(REPLACE ";" "${semicolon}" text "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  string(REGEX MATCHALL "[^\n]*\n" lines "${text}")

  set(rpm "")
  set(state between)  # between entries, in_entry (after the header)
  set(entry_version "")
  set(entry_items "")
  set(entries 0)
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    string(REGEX REPLACE "\n$" "" line "${line}")
    string(REPLACE "${semicolon}" ";" shown "${line}")
    set(where "${debian_changelog}:${line_number}")
    if(state STREQUAL "between")
      if(line MATCHES "^[ \t]*$")
        continue()
      endif()
      if(NOT line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^() ]+)\\) [^ ]")
        message(FATAL_ERROR "${where}: expected a changelog entry's first line, found '${shown}'")
      endif()
      set(entry_version "${CMAKE_MATCH_1}")
      set(entry_items "")
      set(state in_entry)
    elseif(line MATCHES "^ -- (.+ <[^<>]+>)  (Mon|Tue|Wed|Thu|Fri|Sat|Sun), ([0-9]?[0-9]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([0-9][0-9][0-9][0-9]) [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [+-][0-9][0-9][0-9][0-9]$")
      set(who "${CMAKE_MATCH_1}")
      set(weekday "${CMAKE_MATCH_2}")
      set(day "${CMAKE_MATCH_3}")
      set(month "${CMAKE_MATCH_4}")
      set(year "${CMAKE_MATCH_5}")
      if(day MATCHES "^[0-9]$")
        set(day "0${day}")
      endif()
      if(entry_items STREQUAL "")
        message(FATAL_ERROR "${where}: the entry for ${entry_version} lists no change")
      endif()
      if(entries GREATER 0)
        string(APPEND rpm "\n")
      endif()
      string(APPEND rpm "* ${weekday} ${month} ${day} ${year} ${who} - ${entry_version}-${rpm_release}\n"
                        "${entry_items}")
      math(EXPR entries "${entries} + 1")
      set(state between)
    elseif(line MATCHES "^[ \t]*$")
      continue()
    elseif(line MATCHES "^  \\* (.*)$")
      string(APPEND entry_items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^   +([^ ].*)$" AND NOT entry_items STREQUAL "")
      # A continuation line, or a nested list item, under the last change.
      string(APPEND entry_items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (\\[ .* \\])$")
      # "[ Name ]": who made the changes that follow.
      string(APPEND entry_items "${CMAKE_MATCH_1}\n")
    else()
      message(FATAL_ERROR "${where}: expected a change ('  * ...'), its continuation or the "
                          "' -- name <mail>  date' line, found '${shown}'")
    endif()
  endforeach()
  if(state STREQUAL "in_entry")
    message(FATAL_ERROR "${debian_changelog}: the entry for ${entry_version} has no ' -- name <mail>  date' line")
  endif()
  if(entries EQUAL 0)
    message(FATAL_ERROR "${debian_changelog}: no changelog entry")
  endif()

  string(REPLACE "${semicolon}" ";" rpm "${rpm}")
  string(REPLACE "%" "%%" rpm "${rpm}")
  file(WRITE "${output}" "${rpm}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED DEBIAN_CHANGELOG OR NOT DEFINED RPM_RELEASE OR NOT DEFINED OUTPUT)
    message(FATAL_ERROR "usage: cmake -DDEBIAN_CHANGELOG=<file> -DRPM_RELEASE=<n> -DOUTPUT=<file> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  usb_grab4_rpm_changelog("${DEBIAN_CHANGELOG}" "${RPM_RELEASE}" "${OUTPUT}")
endif()
