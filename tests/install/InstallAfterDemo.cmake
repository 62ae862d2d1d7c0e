# What a newcomer does first, in a build folder of its own: configure, build the demo's target
# only (as scripts/demo.sh does), then install and package. Before any build the install must stop
# and name the command to run; after the demo's build, the install and cpack must give the whole
# tree. Arguments: SOURCE_DIR, WORK_DIR, GENERATOR, C_COMPILER, CXX_COMPILER, CPACK.
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/InstallSteps.cmake)

set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)
set(expected lib/libqvelKVMIO.so share/java/qvelkvm.jar share/java/qvelkvm-javadoc.jar)
file(REMOVE_RECURSE ${WORK_DIR})
run("configuring" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DQVEL_BUILD_TESTS=OFF)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX REPLACE "[ \n]+" " " out_flat "${out}")
if(rc EQUAL 0 OR NOT out_flat MATCHES "Not built yet: .* cmake --build ${build} builds it")
  message(FATAL_ERROR "before any build, the install did not stop naming the build command (${rc}):\n${out}")
endif()
if(EXISTS ${prefix})
  message(FATAL_ERROR "the install stopped, but after copying into ${prefix}")
endif()

run("building the demo" ${CMAKE_COMMAND} --build ${build} --target demo -j 4)
run("cmake --install after the demo" ${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
expect_installed(${prefix} ${expected})

expect_packaged(${build} ${WORK_DIR} ${expected})
# The scratch build takes room; the prefix and the archive stay for a look.
file(REMOVE_RECURSE ${build})
message(STATUS "installed and packaged after the demo's build alone: ${_archive}")
