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
set(expected_output "TypeIntoViewer: remote [[]press 30 lock 1, release 30 lock 1[]], Mac [[]12:55, 10:48, 11:48, 12:55[]]\n")
run("the example" /usr/bin/env ${java_env} ${JAVA} -Xcheck:jni -Xrs --enable-native-access=ALL-UNNAMED
    -Djava.library.path=${prefix}/lib -cp ${classes}:${jars} TypeIntoViewer)
expect_in("${_out}" "the example's output" "${expected_output}")
# On JDK 25 with any native access but the granted one denied: the jars on the class path, then
# on the module path, where both modules load a library.
if(JAVA25)
  set(deny --illegal-native-access=deny)
  foreach(form "class-path|--enable-native-access=ALL-UNNAMED|-cp|${classes}:${jars}"
               "module-path|--enable-native-access=com.quorvel.kvm.nativekeyboard,com.quorvel.kvm.vsession|--module-path|${jars}|--add-modules|com.quorvel.kvm.vsession|-cp|${classes}")
    string(REPLACE "|" ";" form "${form}")
    list(POP_FRONT form label)
    run("the example on JDK 25 (${label})" /usr/bin/env ${java_env} ${JAVA25} -Xcheck:jni -Xrs ${deny}
        -Djava.library.path=${prefix}/lib ${form} TypeIntoViewer)
    expect_in("${_out}" "the example's output on JDK 25 (${label})" "${expected_output}")
    if(_out MATCHES "WARNING")
      message(FATAL_ERROR "the example on JDK 25 (${label}) printed a warning")
    endif()
  endforeach()
endif()
