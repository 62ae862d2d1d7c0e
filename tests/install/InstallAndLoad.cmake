# Installs the build tree into a scratch prefix, loads the installed library from a fresh JVM
# (-Xcheck:jni) through the installed jar, checks the javadoc jars, then packages the tree with
# cpack and checks the archive. Arguments: see tests/install/CMakeLists.txt.
include(${CMAKE_CURRENT_LIST_DIR}/InstallCommon.cmake)

set(expected lib/libqvelKVMIO.so share/java/qvelkvm.jar share/java/qvelkvm-javadoc.jar)
# The key map picture, beside the other documentation.
list(APPEND expected share/doc/qvelKVMIO/keymap.svg)
if(MAC)
  list(APPEND expected lib/libqvelKVMIO.dylib)
endif()
if(TESTKIT)
  list(APPEND expected lib/libqvelvsessionjni.so share/java/qvel-vsession.jar share/java/qvel-vsession-javadoc.jar
       share/doc/qvelKVMIO/examples/TypeIntoViewer.java)
endif()
expect_installed(${prefix} ${expected})

run("the installed library in a fresh JVM" /usr/bin/env ${java_env} ${JAVA} -Xcheck:jni -Xrs
    -Djava.library.path=${prefix}/lib -cp ${prefix}/share/java/qvelkvm.jar:${PROBE_JAR}
    com.quorvel.kvm.installprobe.InstallProbe)
expect_in("${_out}" "the probe" "probe: com.quorvel.kvm.nativekeyboard.KeyEventHandler is an interface: true\n"
          "probe: version 5.05.00 [(]Build 417[)]\n" "probe: library id 3\n")
# The package's version is the library's version text without the leading zeros and the build.
string(REGEX MATCH "probe: version ([0-9]+)[.]([0-9]+)[.]([0-9]+) " _ "${_out}")
math(EXPR minor "${CMAKE_MATCH_2}")
math(EXPR patch "${CMAKE_MATCH_3}")
if(NOT "${CMAKE_MATCH_1}.${minor}.${patch}" STREQUAL VERSION)
  message(FATAL_ERROR "the library says ${CMAKE_MATCH_1}.${minor}.${patch}, the package ${VERSION}")
endif()

# check_javadoc(<jar> <title> <pages...>): the jar holds the pages, its index is the overview page
# with the title, and each page and picture the overview shows is in the jar.
function(check_javadoc jar title)
  set(dir ${WORK_DIR}/javadoc/${jar})
  file(MAKE_DIRECTORY ${dir})
  run("unpacking ${jar}" ${CMAKE_COMMAND} -E chdir ${dir} ${CMAKE_COMMAND} -E tar xf ${prefix}/share/java/${jar})
  foreach(page index.html ${ARGN})
    if(NOT EXISTS ${dir}/${page})
      message(FATAL_ERROR "${jar} lacks ${page}")
    endif()
  endforeach()
  file(READ ${dir}/index.html index)
  expect_in("${index}" "the index of ${jar}" "<title>Overview [(]${title}[)]</title>"
            "<h1 class=\"title\">${title}</h1>")
  string(REGEX MATCHALL "<img src=\"[^\"]*\"" pictures "${index}")
  foreach(picture ${pictures})
    string(REGEX REPLACE "<img src=\"([^\"]*)\"" "\\1" picture "${picture}")
    if(NOT EXISTS ${dir}/${picture})
      message(FATAL_ERROR "the overview of ${jar} shows ${picture}, which the jar lacks")
    endif()
  endforeach()
  set(index "${index}" PARENT_SCOPE)
  set(dir "${dir}" PARENT_SCOPE)
endfunction()

set(package com/quorvel/kvm/nativekeyboard)
check_javadoc(qvelkvm-javadoc.jar "qvelKVMIO ${VERSION}" ${package}/NativeKVM.html ${package}/KeyEventHandler.html
              ${package}/KeyCapture.html ${package}/doc-files/keymap.svg)
expect_in("${index}" "the overview of qvelkvm-javadoc.jar" "src=\"${package}/doc-files/keymap.svg\""
          "KeyCapture[.]start[(]NativeKVM[.]getWindowId[(]0[)], new KeyEventHandler[(][)]")
# The picture in the javadoc is the one in the source tree, not an older copy.
file(SHA256 ${dir}/${package}/doc-files/keymap.svg shipped)
file(SHA256 ${KEYMAP_SVG} drawn)
if(NOT shipped STREQUAL drawn)
  message(FATAL_ERROR "the key map in qvelkvm-javadoc.jar differs from ${KEYMAP_SVG}")
endif()
if(TESTKIT)
  check_javadoc(qvel-vsession-javadoc.jar "qvelKVMIO ${VERSION} test kit: the virtual login session"
                com/quorvel/kvm/vsession/VirtualSession.html)
  expect_in("${index}" "the overview of qvel-vsession-javadoc.jar" "public final class TypeIntoViewer"
            "KeyCapture[.]start[(]4711, handler[)]")
endif()

expect_packaged(${BUILD_DIR} ${WORK_DIR} ${expected})
if(NOT _archive MATCHES "/qvelKVMIO-${VERSION}-[^/]*[.](tar[.]gz|zip)$")
  message(FATAL_ERROR "the archive is not named after version ${VERSION}: ${_archive}")
endif()
message(STATUS "installed, loaded and packaged: ${_archive}")
