#include "BenchJvm.h"

#include <cstdio>
#include <string>

namespace qbench {
namespace {

const char kHandlerClass[] = "com/quorvel/kvm/bench/BenchHandler";

JavaVM *g_vm = nullptr;
JNIEnv *g_env = nullptr;

bool takeException(JNIEnv *env) {
    if (!env->ExceptionCheck()) {
        return false;
    }
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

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
    std::string classPath = std::string("-Djava.class.path=") + QVEL_BENCH_CLASSPATH;
    JavaVMOption options[] = {
        {const_cast<char *>(classPath.c_str()), nullptr},
        // SIGINT, SIGTERM and SIGQUIT stay the benchmark's.
        {const_cast<char *>("-Xrs"), nullptr},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof(options) / sizeof(options[0]);
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    void *env = nullptr;
    const jint rc = JNI_CreateJavaVM(&g_vm, &env, &args);
    if (rc != JNI_OK) {
        std::fprintf(stderr, "JNI_CreateJavaVM failed: %d\n", rc);
        return false;
    }
    g_env = static_cast<JNIEnv *>(env);
    return true;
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
    if (pressed == nullptr) {
        return;
    }
    for (int i = 0; i < 200000; ++i) {
        env->CallVoidMethod(handler, pressed, 0x1E, 1);
    }
    takeException(env);
}

} // namespace qbench
