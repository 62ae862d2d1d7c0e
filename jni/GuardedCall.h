// The frame every native method that names a window runs in: no C++ exception leaves it, window 0
// does nothing, and the window's processor is looked up (created when the window has none) and
// pinned for the length of the call, so that an unregistration on another thread cannot free it.
#pragma once

#include <jni.h>

#include <new>

#include "keyboard/KeyEventProcessor.h"
#include "tracing/TraceCall.h"

namespace jnicall {

// Leaves `className` pending with `message`, unless an exception is pending already.
inline void throwPending(JNIEnv *env, const char *className, const char *message) {
    if (env->ExceptionCheck()) {
        return;
    }
    jclass type = env->FindClass(className);
    if (type != nullptr) {
        env->ThrowNew(type, message);
        env->DeleteLocalRef(type);
    }
}

// Runs a method's body; whatever it throws ends the method with `failure` and a trace line. An
// allocation failure leaves an OutOfMemoryError pending, anything else an InternalError.
template <typename Result, typename Body>
Result guarded(JNIEnv *env, const char *prefix, Result failure, Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        QVEL_TRACE("%s out of memory\n", prefix);
        throwPending(env, "java/lang/OutOfMemoryError", "qvelKVMIO: out of native memory");
    } catch (...) {
        QVEL_TRACE("%s unexpected failure\n", prefix);
        throwPending(env, "java/lang/InternalError", "qvelKVMIO: unexpected native failure");
    }
    return failure;
}

// A window method: `trace()` writes its first line, then, for a window other than 0, `body(kep,
// pin)` runs with the window's processor (null when the look-up finds none) and its pin. Window 0
// ends the method with `failure`.
template <typename Result, typename Trace, typename Body>
Result windowCall(JNIEnv *env, const char *prefix, jlong windowId, Result failure, Trace trace,
                  Body body) noexcept {
    return guarded<Result>(env, prefix, failure, [&]() -> Result {
        trace();
        if (windowId == 0) {
            return failure;
        }
        ProcessorPin pin;
        KeyEventProcessor *kep = KeyEventProcessor::getInstanceForWindow(windowId, &pin);
        return body(kep, pin);
    });
}

// A void window method: `body(kep)` runs only when the look-up finds the window's processor.
template <typename Trace, typename Body>
void windowAction(JNIEnv *env, const char *prefix, jlong windowId, Trace trace, Body body) noexcept {
    windowCall(env, prefix, windowId, 0, trace, [&](KeyEventProcessor *kep, ProcessorPin &) {
        if (kep != nullptr) {
            body(*kep);
        }
        return 0;
    });
}

} // namespace jnicall
