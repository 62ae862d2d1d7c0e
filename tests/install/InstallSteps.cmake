# The steps both install tests take, included by each.

# run(<what> <command...>): runs the command and shows its output (left in _out); the test fails
# when the command does.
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

# expect_installed(<prefix> <files...>): each file is under the prefix.
function(expect_installed prefix)
  foreach(f ${ARGN})
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
endfunction()

# expect_packaged(<build dir> <work dir> <files...>): cpack makes an archive of the build's install
# tree in <work dir>/package (its path left in _archive) that holds each file.
function(expect_packaged build work)
  run("cpack" ${CPACK} --config ${build}/CPackConfig.cmake -B ${work}/package)
  file(GLOB archive ${work}/package/qvelKVMIO-*.tar.gz ${work}/package/qvelKVMIO-*.zip)
  if(NOT archive)
    message(FATAL_ERROR "cpack made no archive")
  endif()
  run("listing the archive" ${CMAKE_COMMAND} -E tar tf ${archive})
  foreach(f ${ARGN})
    if(NOT _out MATCHES "/${f}\n")
      message(FATAL_ERROR "not in the archive: ${f}")
    endif()
  endforeach()
  set(_archive ${archive} PARENT_SCOPE)
endfunction()
