// Calls into Java from any thread: the calling thread's own JNIEnv, a global reference to the
// handler, and every pending exception described and cleared right after the call.
#pragma once

#include <jni.h>

#include <atomic>

// A handler bound by one successful setCallbackObject: a global reference and its two methods, and
// captureStateChanged(int) when the handler has it (else null). Shared by the processor and each
// event loop that captured it; freed with its last reference.
struct JavaBinding {
    jobject handler;
    jmethodID keyPressed;
    jmethodID keyReleased;
    std::atomic<int> references;
    jmethodID stateChanged;
};

namespace javacall {

// Remembers the JVM that `env` belongs to (the library has no JNI_OnLoad).
void rememberVm(JNIEnv *env);

// The calling thread's JNIEnv, or null before any JVM is known. A thread the JVM does not know is
// attached as a daemon and detached when it ends.
JNIEnv *threadEnv();

// A binding with one reference, owning a new global reference to `handler`.
JavaBinding *bind(JNIEnv *env, jobject handler, jmethodID keyPressed, jmethodID keyReleased,
                  jmethodID stateChanged = nullptr);
void retain(JavaBinding *binding);
// Drops one reference; the last deletes the global reference through the calling thread's env.
void release(JavaBinding *binding);

// Describes and clears the pending exception, with a trace line under `prefix`.
void describeAndClear(JNIEnv *env, const char *prefix);

// Calls keyPressed or keyReleased with the two ints. A Java exception thrown by the handler is
// described and cleared, with a trace line under `prefix`, so the next key is delivered as usual.
// Inline and through the function table's CallVoidMethod itself: the C++ wrapper would only pack
// the same two ints into a va_list first, and this runs for every key.
inline void callKey(JNIEnv *env, const JavaBinding &binding, bool pressed, int scanCode, int lockKeyState,
                    const char *prefix) {
    env->functions->CallVoidMethod(env, binding.handler, pressed ? binding.keyPressed : binding.keyReleased,
                                   scanCode, lockKeyState);
    if (env->ExceptionCheck()) {
        describeAndClear(env, prefix);
    }
}

// Calls captureStateChanged(state), if the handler has it; an exception is described and cleared
// as for a key.
void callState(JNIEnv *env, const JavaBinding &binding, int state, const char *prefix);

// Global references to handlers held now, for leak checks.
long liveGlobalRefs();

} // namespace javacall
