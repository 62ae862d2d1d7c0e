# What the install tests share: run() and the scratch prefix that each installs the build tree into.
# Arguments of every script: BUILD_DIR, WORK_DIR (emptied first), JAVA, JAVA_ENV ("|"-separated).
cmake_minimum_required(VERSION 3.20)

# run(<what> <command...>): runs it, prints its output, fails the test unless it exits 0; the output
# is left in _out.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
  set(_out "${out}" PARENT_SCOPE)
endfunction()

# expect_in(<text> <what> <regex...>): fails unless every regex matches the text.
function(expect_in text what)
  foreach(re ${ARGN})
    if(NOT text MATCHES "${re}")
      message(FATAL_ERROR "${what}: no match for ${re}")
    endif()
  endforeach()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
string(REPLACE "|" ";" java_env "${JAVA_ENV}")
