# cmake/CheckDocLinks.cmake on files whose dead links are known: it must name exactly those, each
# with its line, and fail. Arguments: -DCHECK=<CheckDocLinks.cmake> -DDIR=<tests/docs/links>.
execute_process(COMMAND ${CMAKE_COMMAND} "-DFILES=${DIR}/links.md|${DIR}/other.md|${DIR}/sub/deeper.md"
                        -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed files with dead links")
endif()
string(REGEX MATCHALL "[^\n]*: [^\n]*: [^\n]*\n" reported "${err}")
string(REPLACE "${DIR}/" "" reported "${reported}")
set(expected
    "links.md:11: missing.md: no such file\n"
    "links.md:11: other.md#no-such-heading: no heading with the anchor #no-such-heading\n"
    "links.md:12: #nowhere: no heading with the anchor #nowhere\n"
    "links.md:12: sub/missing.svg: no such file\n"
    "links.md:13: picture.svg#part: a fragment of a file that is not Markdown\n"
    "links.md:23: ../links/missing-too.md: no such file\n"
    "sub/deeper.md:3: ../links.md#not-a-heading: no heading with the anchor #not-a-heading\n")
if(NOT reported STREQUAL expected)
  string(REPLACE ";" "" expected "${expected}")
  string(REPLACE ";" "" reported "${reported}")
  message(FATAL_ERROR "expected these dead links:\n${expected}reported:\n${reported}")
endif()
