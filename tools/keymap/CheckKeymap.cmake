# Draws the picture into the build folder and compares it byte for byte with docs/keymap.svg.
execute_process(COMMAND ${GENERATOR} ${DRAWN} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "qvel_keymap failed (${_rc}): the table and the picture's layout disagree")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DRAWN} ${CHECKED_IN} RESULT_VARIABLE _differs)
if(NOT _differs EQUAL 0)
  message(FATAL_ERROR "docs/keymap.svg is not the picture keyboard/ScanCodeTable.h gives (drawn: ${DRAWN}).\n"
                      "Refresh it with `cmake --build <build dir> --target keymap_svg` and commit docs/keymap.svg.")
endif()
