# Runs the Swing example's self-test (COMMAND, a |-separated list) and fails on any -Xcheck:jni
# warning or sanitizer report (FAIL_REGEX, |-separated), except the JDK's own font rasterizer's:
# java.desktop's FreetypeFontScaler calls back into Java without checking for an exception, a
# warning that every Swing program that draws text gets under -Xcheck:jni.
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
string(REGEX REPLACE
       "WARNING in native method: JNI call made without checking exceptions when required to from [A-Za-z]+\n[ \t]+at sun[.]font[.]FreetypeFontScaler[.][A-Za-z]+[(]java[.]desktop@[^\n]*\n"
       "" checked "${out}")
message("${checked}")
string(REPLACE "|" ";" reports "${FAIL_REGEX}")
foreach(report ${reports})
  string(FIND "${checked}" "${report}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the Swing example's output has \"${report}\"")
  endif()
endforeach()
if(NOT rc EQUAL 0 OR NOT checked MATCHES "SwingViewer self-test passed\n")
  message(FATAL_ERROR "the Swing example's self-test failed (exit status ${rc})")
endif()
