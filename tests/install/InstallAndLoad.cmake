# Installs the build tree into a scratch prefix, loads the installed library from a fresh JVM
# (-Xcheck:jni) through the installed jar, checks the javadoc jar, then packages the tree with
# cpack and checks the archive. Arguments: see tests/install/CMakeLists.txt.
cmake_minimum_required(VERSION 3.20)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
  set(_out "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(expected lib/libqvelKVMIO.so share/java/qvelkvm.jar share/java/qvelkvm-javadoc.jar)
# The key map picture, beside the other documentation.
list(APPEND expected share/doc/qvelKVMIO/keymap.svg)
if(MAC)
  list(APPEND expected lib/libqvelKVMIO.dylib)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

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

run("cpack" ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/package)
file(GLOB archive ${WORK_DIR}/package/qvelKVMIO-*.tar.gz ${WORK_DIR}/package/qvelKVMIO-*.zip)
if(NOT archive)
  message(FATAL_ERROR "cpack made no archive")
endif()
run("listing the archive" ${CMAKE_COMMAND} -E tar tf ${archive})
foreach(f ${expected})
  if(NOT _out MATCHES "/${f}\n")
    message(FATAL_ERROR "not in the archive: ${f}")
  endif()
endforeach()
message(STATUS "installed, loaded and packaged: ${archive}")
