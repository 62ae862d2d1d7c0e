# Fails when a C++, Objective-C++ or Java source is not formatted by the project's .clang-format.
# Run as: cmake -DCLANG_FORMAT=<path> -DSOURCE_DIR=<dir> -P CheckFormat.cmake
set(_unformatted "")
foreach(dir java jni keyboard platform sync tracing vsession tests bench fuzz demo examples tools)
  file(GLOB_RECURSE _files ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.mm
       ${SOURCE_DIR}/${dir}/*.java)
  foreach(f ${_files})
    execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${f} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      list(APPEND _unformatted ${f})
    endif()
  endforeach()
endforeach()
if(_unformatted)
  string(REPLACE ";" "\n  " _list "${_unformatted}")
  message(FATAL_ERROR "not formatted with clang-format:\n  ${_list}")
endif()
