# Installs the build tree into a scratch prefix, loads the installed library from a fresh JVM
# (-Xcheck:jni) through the installed jar, checks the javadoc jar, then packages the tree with
# cpack and checks the archive. Arguments: see tests/install/CMakeLists.txt.
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/InstallSteps.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(expected lib/libqvelKVMIO.so share/java/qvelkvm.jar share/java/qvelkvm-javadoc.jar)
if(MAC)
  list(APPEND expected lib/libqvelKVMIO.dylib)
endif()
expect_installed(${prefix} ${expected})

string(REPLACE "|" ";" java_env "${JAVA_ENV}")
run("the installed library in a fresh JVM" /usr/bin/env ${java_env} ${JAVA} -Xcheck:jni -Xrs
    -Djava.library.path=${prefix}/lib -cp ${prefix}/share/java/qvelkvm.jar:${PROBE_JAR}
    com.quorvel.kvm.installprobe.InstallProbe)
foreach(line "probe: com.quorvel.kvm.nativekeyboard.KeyEventHandler is an interface: true\n"
             "probe: version 5.05.00 [(]Build 417[)]\n" "probe: library id 3\n")
  if(NOT _out MATCHES "${line}")
    message(FATAL_ERROR "the probe did not print: ${line}")
  endif()
endforeach()

run("listing the javadoc jar" ${JAR} tf ${prefix}/share/java/qvelkvm-javadoc.jar)
foreach(page NativeKVM KeyEventHandler)
  if(NOT _out MATCHES "com/quorvel/kvm/nativekeyboard/${page}[.]html")
    message(FATAL_ERROR "the javadoc jar lacks ${page}.html")
  endif()
endforeach()

expect_packaged(${BUILD_DIR} ${WORK_DIR} ${expected})
message(STATUS "installed, loaded and packaged: ${_archive}")
