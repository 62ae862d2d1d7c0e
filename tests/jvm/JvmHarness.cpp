/*
 * Keeps the one JVM of the test process and the JNIEnv of the thread that runs the tests. main
 * registers JvmEnvironment before RUN_ALL_TESTS, whose set-up fills g_vm and g_env; until then
 * vm() and env() return null. The helpers look up classes and methods by name and clear the Java
 * exceptions they meet. A failed look-up marks the current test as failed without ending it, so
 * callers must expect null, -1 or an empty string.
 */
#include "JvmHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "JvmStart.h"

namespace jvmtest {
namespace {

JavaVM *g_vm = nullptr;
JNIEnv *g_env = nullptr;

class JvmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_env = jvmstart::create(QVEL_TEST_CLASSPATH, true, &g_vm);
        // No test can run without a JVM, and create has already printed the reason.
        if (g_env == nullptr) {
            std::abort();
        }
    }
    // The JVM is not destroyed: it cannot be created again in this process, and its own threads
    // end with the process.
};

} // namespace

JavaVM *vm() {
    return g_vm;
}
JNIEnv *env() {
    return g_env;
}

bool takeException(JNIEnv *env) {
    return jvmstart::takeException(env);
}

jobject newObject(JNIEnv *env, const char *className) {
    jclass cls = env->FindClass(className);
    if (cls == nullptr) {
        takeException(env);
        ADD_FAILURE() << "class not found: " << className;
        return nullptr;
    }
    jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
    if (ctor == nullptr) {
        takeException(env);
        env->DeleteLocalRef(cls);
        ADD_FAILURE() << "no default constructor: " << className;
        return nullptr;
    }
    // If the constructor throws, the object is null and the exception is described and cleared,
    // but no test failure is recorded here; the caller checks for null.
    jobject object = env->NewObject(cls, ctor);
    takeException(env);
    env->DeleteLocalRef(cls);
    return object;
}

int callInt(JNIEnv *env, jobject object, const char *method) {
    jclass cls = env->GetObjectClass(object);
    jmethodID id = env->GetMethodID(cls, method, "()I");
    // The method ID does not depend on this reference: it stays valid while the class is loaded,
    // and the object keeps it loaded.
    env->DeleteLocalRef(cls);
    if (id == nullptr) {
        takeException(env);
        ADD_FAILURE() << "no method int " << method << "()";
        return -1;
    }
    const int value = env->CallIntMethod(object, id);
    takeException(env);
    return value;
}

std::string callString(JNIEnv *env, jobject object, const char *method) {
    jclass cls = env->GetObjectClass(object);
    jmethodID id = env->GetMethodID(cls, method, "()Ljava/lang/String;");
    env->DeleteLocalRef(cls);
    if (id == nullptr) {
        takeException(env);
        ADD_FAILURE() << "no method String " << method << "()";
        return {};
    }
    auto text = static_cast<jstring>(env->CallObjectMethod(object, id));
    takeException(env);
    // Null when the method returned null or threw; both give an empty string.
    if (text == nullptr) {
        return {};
    }
    const char *chars = env->GetStringUTFChars(text, nullptr);
    // Copied before the release, after which chars is no longer valid.
    std::string result(chars);
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
    return result;
}

} // namespace jvmtest

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new jvmtest::JvmEnvironment);
    return RUN_ALL_TESTS();
}
