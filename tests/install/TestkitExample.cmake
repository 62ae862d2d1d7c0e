# The README's example of the test kit, as a viewer developer runs it: compiled with javac and run
# with java (-Xcheck:jni) on an installed prefix alone. The README shows the file verbatim, and the
# prefix holds the same file. Arguments: see tests/install/CMakeLists.txt.
include(${CMAKE_CURRENT_LIST_DIR}/InstallCommon.cmake)

file(READ ${EXAMPLE} example)
file(READ ${README} readme)
string(FIND "${readme}" "```java\n${example}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${EXAMPLE} verbatim in a ```java block")
endif()
set(installed ${prefix}/share/doc/qvelKVMIO/examples/TypeIntoViewer.java)
file(READ ${installed} installed_example)
if(NOT installed_example STREQUAL example)
  message(FATAL_ERROR "the installed example differs from ${EXAMPLE}")
endif()

set(classes ${WORK_DIR}/classes)
set(jars ${prefix}/share/java/qvelkvm.jar:${prefix}/share/java/qvel-vsession.jar)
run("javac" ${JAVAC} --release 17 -Xlint:all -Werror -d ${classes} -cp ${jars} ${installed})
run("the example" /usr/bin/env ${java_env} ${JAVA} -Xcheck:jni -Xrs -Djava.library.path=${prefix}/lib
    -cp ${classes}:${jars} TypeIntoViewer)
expect_in("${_out}" "the example's output"
          "TypeIntoViewer: remote [[]press 30 lock 1, release 30 lock 1[]], Mac [[]12:55, 10:48, 11:48, 12:55[]]\n")
