# QVEL_SANITIZE=address|thread builds everything with that sanitizer. The JVM tests then run the
# java launcher with the runtime preloaded, since it must come first in the process.
set(QVEL_SANITIZE "" CACHE STRING "Sanitizer for the whole build: address (with undefined) or thread")
set(QVEL_JAVA_TEST_ENV "")
if(QVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE _ubrt OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Leak detection cannot run under the java launcher (the JVM's own allocations end the run);
  # the GoogleTest binaries keep it, with the JVM's libraries suppressed.
  set(QVEL_JAVA_TEST_ENV
      "LD_PRELOAD=${_rt}:${_ubrt}"
      "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  set(QVEL_GTEST_ENV
      "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/lsan.supp"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
elseif(QVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE _rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QVEL_JAVA_TEST_ENV
      "LD_PRELOAD=${_rt}"
      "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/tsan.supp:halt_on_error=1:report_signal_unsafe=0:history_size=7")
  set(QVEL_GTEST_ENV
      "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/tsan.supp:halt_on_error=1:report_signal_unsafe=0:history_size=7")
elseif(NOT QVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QVEL_SANITIZE must be address or thread, not '${QVEL_SANITIZE}'")
else()
  set(QVEL_GTEST_ENV "")
endif()
# Any JNI complaint under -Xcheck:jni, and any sanitizer report, fails a JVM test.
set(QVEL_JVM_FAIL_REGEX
    "WARNING in native method;FATAL ERROR in native method;WARNING: JNI local refs;ERROR: AddressSanitizer;WARNING: ThreadSanitizer;runtime error:;ERROR: LeakSanitizer")
