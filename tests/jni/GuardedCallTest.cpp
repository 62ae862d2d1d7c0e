// The frame of the window methods: what escapes a body becomes the failure result and a pending
// Java exception, OutOfMemoryError for an allocation failure and InternalError for anything else.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "JvmHarness.h"
#include "jni/GuardedCall.h"

namespace {

// Differs from 0 and from the 5 of the successful case, so a zeroed or ordinary result cannot pass
// for the failure result.
constexpr jint kFailure = -7;
const char kPrefix[] = "GuardedCallTest:";

// Whether exactly an instance of `className` (none for nullptr) is pending; clears it.
bool takePending(JNIEnv *env, const char *className) {
    jthrowable pending = env->ExceptionOccurred();
    if (pending == nullptr) {
        return className == nullptr;
    }
    // Cleared before FindClass, which must not be called while an exception is pending; the local
    // reference keeps the throwable usable for the comparison.
    env->ExceptionClear();
    // When no exception was expected but one is pending, type stays null and the answer is false,
    // yet the next case still starts with nothing pending.
    jclass type = className != nullptr ? env->FindClass(className) : nullptr;
    const bool matches = type != nullptr && env->IsInstanceOf(pending, type);
    env->DeleteLocalRef(type);
    env->DeleteLocalRef(pending);
    return matches;
}

} // namespace

TEST(GuardedCall, WhatEscapesABodyEndsTheCallWithItsFailureAndAPendingException) {
    JNIEnv *env = jvmtest::env();
    struct Case {
        const char *name;
        std::function<jint()> call;
        jint result;
        const char *pending;
    };
    // Returns a body that holds a copy of the exception and throws it only when called, so the
    // table is built without throwing. The return type is spelled out because a lambda that only
    // throws would be deduced as void.
    const auto throwing = [](auto thrown) { return [thrown]() -> jint { throw thrown; }; };
    const auto windowBody = [](auto thrown) {
        return [thrown](KeyEventProcessor *, ProcessorPin &) -> jint { throw thrown; };
    };
    // Each row gives the call, its expected result and the class expected to be pending, null for
    // none. The int 42 checks that the frame also catches what does not derive from
    // std::exception.
    const Case cases[] = {
        {"a result", [&] { return jnicall::guarded<jint>(env, kPrefix, kFailure, [] { return 5; }); }, 5,
         nullptr},
        {"bad_alloc",
         [&] { return jnicall::guarded<jint>(env, kPrefix, kFailure, throwing(std::bad_alloc())); }, kFailure,
         "java/lang/OutOfMemoryError"},
        {"runtime_error",
         [&] { return jnicall::guarded<jint>(env, kPrefix, kFailure, throwing(std::runtime_error("x"))); },
         kFailure, "java/lang/InternalError"},
        {"not a std::exception", [&] { return jnicall::guarded<jint>(env, kPrefix, kFailure, throwing(42)); },
         kFailure, "java/lang/InternalError"},
        {"window body throwing logic_error",
         [&] {
             return jnicall::windowCall<jint>(
                 env, kPrefix, 301, kFailure, [] {}, windowBody(std::logic_error("x")));
         },
         kFailure, "java/lang/InternalError"},
        {"window body throwing bad_alloc",
         [&] {
             return jnicall::windowCall<jint>(
                 env, kPrefix, 302, kFailure, [] {}, windowBody(std::bad_alloc()));
         },
         kFailure, "java/lang/OutOfMemoryError"},
        {"window 0 runs no body",
         [&] {
             // Window 0 has no processor, so the failure result comes back with nothing pending;
             // had the body run, its logic_error would have left an InternalError.
             return jnicall::windowCall<jint>(
                 env, kPrefix, 0, kFailure, [] {}, windowBody(std::logic_error("x")));
         },
         kFailure, nullptr},
    };
    for (const Case &c : cases) {
        // The call comes first because it leaves the exception that takePending then inspects and
        // clears.
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_TRUE(takePending(env, c.pending)) << c.name;
    }
}
