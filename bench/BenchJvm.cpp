#include "BenchJvm.h"

#include <cstdio>
#include <string>

#include "JvmStart.h"

namespace qbench {
namespace {

const char kHandlerClass[] = "com/quorvel/kvm/bench/BenchHandler";

JavaVM *g_vm = nullptr;
JNIEnv *g_env = nullptr;

using jvmstart::takeException;

jclass handlerClass(JNIEnv *env) {
    jclass cls = env->FindClass(kHandlerClass);
    if (cls == nullptr) {
        takeException(env);
        std::fprintf(stderr, "class not found: %s\n", kHandlerClass);
    }
    return cls;
}

} // namespace

bool startJvm() {
    // Without -Xcheck:jni: its checks would be part of every measured call. -Xbatch compiles the
    // handler's methods while the warm-up waits, not on a background thread that may still be busy
    // (under callgrind it often is) when the measured calls begin: the counts of the Java side
    // are then the same from run to run and from build to build.
    g_env = jvmstart::create(QVEL_BENCH_CLASSPATH, false, &g_vm, "-Xbatch");
    return g_env != nullptr;
}

JavaVM *vm() {
    return g_vm;
}

JNIEnv *mainEnv() {
    return g_env;
}

jobject newHandler(JNIEnv *env) {
    jclass cls = handlerClass(env);
    if (cls == nullptr) {
        return nullptr;
    }
    jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
    jobject local = ctor != nullptr ? env->NewObject(cls, ctor) : nullptr;
    takeException(env);
    env->DeleteLocalRef(cls);
    if (local == nullptr) {
        return nullptr;
    }
    jobject global = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    return global;
}

jmethodID keyPressedMethod(JNIEnv *env) {
    jclass cls = handlerClass(env);
    if (cls == nullptr) {
        return nullptr;
    }
    jmethodID id = env->GetMethodID(cls, "keyPressed", "(II)V");
    takeException(env);
    env->DeleteLocalRef(cls);
    return id;
}

int pressCount(JNIEnv *env, jobject handler) {
    jclass cls = env->GetObjectClass(handler);
    jfieldID field = env->GetFieldID(cls, "presses", "I");
    env->DeleteLocalRef(cls);
    if (field == nullptr) {
        takeException(env);
        return -1;
    }
    return env->GetIntField(handler, field);
}

void warmUpHandler(JNIEnv *env, jobject handler) {
    jmethodID pressed = keyPressedMethod(env);
    jclass cls = handlerClass(env);
    jmethodID released = cls != nullptr ? env->GetMethodID(cls, "keyReleased", "(II)V") : nullptr;
    takeException(env);
    if (cls != nullptr) {
        env->DeleteLocalRef(cls);
    }
    if (pressed == nullptr || released == nullptr) {
        return;
    }
    // Both compiled before anything is measured: the key up's call must cost what the key down's does.
    for (int i = 0; i < 200000; ++i) {
        env->CallVoidMethod(handler, pressed, 0x1E, 1);
        env->CallVoidMethod(handler, released, 0x1E, 1);
    }
    takeException(env);
}

} // namespace qbench
