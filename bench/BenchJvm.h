// The JVM of the benchmark process: started once, on the main thread, without -Xcheck:jni (its
// checks would be part of every timed call), with the library's Java declarations and the
// benchmark handler on its class path.
#pragma once

#include <jni.h>

namespace qbench {

// Starts the JVM; false when it cannot be started. The calling thread stays attached.
bool startJvm();
JavaVM *vm();
// The env of the thread that started the JVM.
JNIEnv *mainEnv();

// A new BenchHandler as a global reference, or null.
jobject newHandler(JNIEnv *env);
// Its keyPressed(int,int), looked up once.
jmethodID keyPressedMethod(JNIEnv *env);
// How many presses the handler has been given so far.
int pressCount(JNIEnv *env, jobject handler);

// Calls the handler's keyPressed often enough that the JIT has compiled it.
void warmUpHandler(JNIEnv *env, jobject handler);

} // namespace qbench
