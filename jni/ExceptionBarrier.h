// The barrier every native method runs behind: no C++ exception crosses into the JVM. What escapes
// a body ends the method with its failure result, a trace line, and a pending Java exception:
// OutOfMemoryError for an allocation failure, InternalError for anything else.
#pragma once

#include <jni.h>

#include <new>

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

} // namespace jnicall
