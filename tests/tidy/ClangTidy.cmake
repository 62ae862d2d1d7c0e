# Runs clang-tidy, configured by the top .clang-tidy, over every C++ source of the library that the
# build compiles, as compile_commands.json lists them when the test runs (so a file added, renamed or
# removed needs no list kept here), and fails on any warning.
#   cmake -DCLANG_TIDY=<clang-tidy> -DSOURCE_DIR=<root> -DBUILD_DIR=<build> -P ClangTidy.cmake
set(_db ${BUILD_DIR}/compile_commands.json)
if(NOT EXISTS ${_db})
  message(FATAL_ERROR "${_db} is missing: configure the build with CMAKE_EXPORT_COMPILE_COMMANDS")
endif()
file(READ ${_db} _json)
string(JSON _count LENGTH "${_json}")
set(_files "")
if(_count GREATER 0)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE ${_last})
    string(JSON _file GET "${_json}" ${_i} file)
    string(JSON _dir GET "${_json}" ${_i} directory)
    get_filename_component(_file "${_file}" ABSOLUTE BASE_DIR "${_dir}")
    # A library object may be compiled by more than one target: it is checked once. A file listed
    # and gone is one the build would no longer make.
    if(_file MATCHES "^${SOURCE_DIR}/(keyboard|jni|tracing|sync|platform|vsession)/.*[.]cpp$"
       AND EXISTS "${_file}")
      list(APPEND _files "${_file}")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES _files)
list(LENGTH _files _n)
if(_n EQUAL 0)
  message(FATAL_ERROR "${_db} lists no C++ source of the library")
endif()
execute_process(COMMAND ${CLANG_TIDY} -p ${BUILD_DIR} --quiet ${_files}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR
          "clang-tidy found something in the library's ${_n} C++ sources (status ${_rc}):\n${_out}\n${_err}")
endif()
string(REPLACE "${SOURCE_DIR}/" "" _names "${_files}")
string(REPLACE ";" " " _names "${_names}")
message("clang-tidy: nothing found in ${_n} files: ${_names}")
