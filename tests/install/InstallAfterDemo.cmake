# What a newcomer does first, in a build folder of its own: configure, build the demo's target
# only (as scripts/demo.sh does), then install and package. Before any build the install must stop
# and name the command to run; after the demo's build, the install and cpack must give the whole
# tree. Then the whole build of that folder, configured without the tests, and its install.
# Arguments: SOURCE_DIR, WORK_DIR, GENERATOR, C_COMPILER, CXX_COMPILER, CPACK, VERSION.
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/InstallSteps.cmake)

set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)
set(expected lib/libqvelKVMIO.so share/java/qvelkvm.jar share/java/qvelkvm-javadoc.jar
    share/java/qvelkvm-${VERSION}.jar share/maven-repo/com/quorvel/kvm/qvelkvm/${VERSION}/qvelkvm-${VERSION}.pom
    share/maven-repo/com/quorvel/kvm/qvelkvm/${VERSION}/qvelkvm-${VERSION}.jar
    share/maven-repo/com/quorvel/kvm/qvelkvm-testkit/${VERSION}/qvelkvm-testkit-${VERSION}.jar)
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

# The README's install line: the whole build of a folder configured without the tests (as this one
# is, QVEL_BUILD_TESTS=OFF), then its install. No test is built.
run("building everything without the tests" ${CMAKE_COMMAND} --build ${build} -j 4)
if(EXISTS ${build}/tests)
  message(FATAL_ERROR "QVEL_BUILD_TESTS=OFF built the tests (${build}/tests)")
endif()
run("cmake --install after the whole build" ${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/prefix-full)
expect_installed(${WORK_DIR}/prefix-full ${expected} share/java/qvelkvm-${VERSION}-javadoc.jar
                 share/java/qvel-vsession-${VERSION}.jar lib/libqvelvsessionjni.so share/doc/qvelKVMIO/README.md)
# The scratch build takes room; the prefix and the archive stay for a look.
file(REMOVE_RECURSE ${build})
message(STATUS "installed and packaged after the demo's build alone (${_archive}), and installed after a build without the tests")
