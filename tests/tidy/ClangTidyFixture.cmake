# The top .clang-tidy on tests/tidy/fixture/Faults.cpp, whose every fault is one of its checks': each
# must be reported where it is, as an error, and every check the configuration names must be one this
# clang-tidy knows (it says nothing of a misspelt name, which would then never fire).
#   cmake -DCLANG_TIDY=<clang-tidy> -DSOURCE_DIR=<root> -P ClangTidyFixture.cmake
set(_fixture ${SOURCE_DIR}/tests/tidy/fixture/Faults.cpp)

file(STRINGS ${SOURCE_DIR}/.clang-tidy _named REGEX "^  [a-z]+-[a-z0-9-]+,?$")
list(TRANSFORM _named STRIP)
list(TRANSFORM _named REPLACE ",$" "")
execute_process(COMMAND ${CLANG_TIDY} --list-checks ${_fixture} -- -std=c++17
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _listed ERROR_VARIABLE _err)
set(_unknown "")
foreach(_check ${_named})
  if(NOT _listed MATCHES "\n +${_check}\n")
    list(APPEND _unknown ${_check})
  endif()
endforeach()
list(LENGTH _named _n)
if(_n LESS 5 OR _unknown)
  message(FATAL_ERROR
          "of the ${_n} checks .clang-tidy names, clang-tidy does not know: ${_unknown}\n${_listed}")
endif()

execute_process(COMMAND ${CLANG_TIDY} --quiet ${_fixture} -- -std=c++17
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
message("${_out}")
if(_rc EQUAL 0)
  message(FATAL_ERROR "clang-tidy passed the fixture's faults")
endif()
# Each fault: the line of the fixture that says `// fault: <check>`, and the check's error on it.
# The file's lines as a list: its semicolons and brackets would split or join them.
file(READ ${_fixture} _source)
string(REGEX REPLACE "[][;]" "_" _source "${_source}")
string(REPLACE "\n" ";" _lines "${_source}")
set(_line 0)
set(_faults 0)
foreach(_text IN LISTS _lines)
  math(EXPR _line "${_line} + 1")
  if(_text MATCHES "// fault: ([a-z0-9-]+)")
    set(_check ${CMAKE_MATCH_1})
    math(EXPR _faults "${_faults} + 1")
    if(NOT _out MATCHES "Faults[.]cpp:${_line}:[0-9]+: error: [^\n]*\\[${_check}[],]")
      message(FATAL_ERROR "no error of ${_check} on line ${_line} of the fixture:\n${_out}")
    endif()
  endif()
endforeach()
if(_faults EQUAL 0)
  message(FATAL_ERROR "the fixture marks no fault")
endif()
