# Checks docs/keymap.svg and its generator:
#   - the picture drawn now from the scan code table and the PC key names is the checked-in one;
#   - it stays readable where the README shows it: no wider than a README column, no text under 12 px;
#   - the generator refuses PC key names that do not match the table, and then writes nothing.
#   cmake -DGENERATOR=<qvel_keymap> -DNAMES=<pc-key-names.txt> -DWORK=<folder> -DCHECKED_IN=<docs/keymap.svg>
#         -P CheckKeymap.cmake
set(_drawn ${WORK}/keymap.svg)
file(REMOVE ${_drawn})
execute_process(COMMAND ${GENERATOR} ${NAMES} ${_drawn} RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "qvel_keymap failed (${_rc}): ${_err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${_drawn} ${CHECKED_IN} RESULT_VARIABLE _differs)
if(NOT _differs EQUAL 0)
  message(FATAL_ERROR "docs/keymap.svg is not the picture keyboard/ScanCodeTable.h and tools/keymap/pc-key-names.txt "
                      "give (drawn: ${_drawn}).\n"
                      "Refresh it with `cmake --build <build dir> --target keymap_svg` and commit docs/keymap.svg.")
endif()

# A README column is about 830 to 950 pixels wide: wider pictures are scaled down, and their text with them.
file(READ ${_drawn} _svg)
if(NOT _svg MATCHES "^<svg [^>]*width=\"([0-9]+)\"")
  message(FATAL_ERROR "the picture has no width")
endif()
if(CMAKE_MATCH_1 GREATER 900)
  message(FATAL_ERROR "the picture is ${CMAKE_MATCH_1} pixels wide; a README shows at most about 900 unscaled")
endif()
string(REGEX MATCHALL "font-size: *[0-9.]+px" _sizes "${_svg}")
if(NOT _sizes)
  message(FATAL_ERROR "the picture sets no font sizes")
endif()
foreach(_size IN LISTS _sizes)
  string(REGEX REPLACE "font-size: *([0-9.]+)px" "\\1" _px "${_size}")
  if(_px LESS 12)
    message(FATAL_ERROR "the picture has text of ${_px} px: below 12 px it is hard to read in a README")
  endif()
endforeach()

# PC key names that do not match the table: each is refused for its fault, and no picture is written.
# (A function, not a list of cases: the names file holds semicolons.)
set(_failures 0)
function(refused case content expected)
  set(_file ${WORK}/names-${case}.txt)
  set(_out ${WORK}/keymap-${case}.svg)
  file(WRITE ${_file} "${content}")
  file(REMOVE ${_out})
  execute_process(COMMAND ${GENERATOR} ${_file} ${_out} RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  string(FIND "${_err}" "${expected}" _at)
  if(_rc EQUAL 0 OR _at LESS 0 OR EXISTS ${_out})
    message("FAILED (${case}): exit ${_rc}, expected \"${expected}\" and no picture; it said: ${_err}")
    math(EXPR _n "${_failures} + 1")
    set(_failures ${_n} PARENT_SCOPE)
  endif()
endfunction()

file(READ ${NAMES} _names)
string(REPLACE "\n0x56 ISO Backslash\n" "\n" _without_56 "${_names}")
set(_bad_line "a line is a scan code from 0x01 to 0xFF, then its key's name")
refused(missing "${_without_56}" "scan code 0x56 (key code 10, ISO Section) has no PC key name")
refused(stale "${_names}0xFE Stale\n" "names scan code 0xFE (Stale), which no key code gives")
refused(twice "${_names}0x1E Again\n" "scan code 0x1E is named twice")
refused(no-prefix "${_names}1E A\n" "${_bad_line}")
refused(no-name "${_names}0x2A\n" "${_bad_line}")
refused(zero "${_names}0x00 Nothing\n" "${_bad_line}")
refused(too-long "${_names}0x1FF Wide\n" "${_bad_line}")
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} case(s) of bad PC key names were not refused as they should be")
endif()
