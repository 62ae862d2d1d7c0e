/*
 * Checks that the harness can create a Java object, call it and read back what it recorded, and
 * that a second thread can join the JVM.
 */
#include "JvmHarness.h"

#include <gtest/gtest.h>

#include <thread>

TEST(JvmHarness, StartsAJvmAndCallsIntoJava) {
    JNIEnv *env = jvmtest::env();
    ASSERT_NE(env, nullptr);
    jvmtest::LocalRef<> handler(env, jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler"));
    ASSERT_NE(handler.get(), nullptr);
    jvmtest::LocalRef<jclass> cls(env, env->GetObjectClass(handler));
    jmethodID pressed = env->GetMethodID(cls, "keyPressed", "(II)V");
    ASSERT_NE(pressed, nullptr);
    env->CallVoidMethod(handler, pressed, 0x1E, 1);
    EXPECT_FALSE(jvmtest::takeException(env));
    EXPECT_EQ(jvmtest::callInt(env, handler, "count"), 1);
    // The handler records the key code in decimal: 0x1E is 30.
    EXPECT_EQ(jvmtest::callString(env, handler, "calls"), "P 30 1");
}

TEST(JvmHarness, AnotherThreadCanAttach) {
    JavaVM *vm = jvmtest::vm();
    bool attached = false;
    std::thread t([&] {
        // A JNIEnv belongs to one thread, so this one obtains its own and detaches before it ends.
        JNIEnv *env = nullptr;
        attached = vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) == JNI_OK;
        if (attached) {
            vm->DetachCurrentThread();
        }
    });
    // Joining first makes the read of attached free of a race.
    t.join();
    EXPECT_TRUE(attached);
}
