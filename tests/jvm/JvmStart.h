// Starting a JVM inside this process through the invocation API: shared by the GoogleTest harness
// and the benchmarks, so that both run the library in the same kind of JVM.
#pragma once

#include <jni.h>

#include <cstdio>
#include <string>

namespace jvmstart {

// Starts the JVM with `classPath` and -Xrs (SIGINT, SIGTERM and SIGQUIT stay the host program's),
// with -Xcheck:jni when `checkJni`, and `extraOption` when given. Returns the calling thread's env
// and sets `*vm`, or returns null after saying why on standard error.
inline JNIEnv *create(const std::string &classPath, bool checkJni, JavaVM **vm,
                      const char *extraOption = nullptr) {
    std::string classPathOption = "-Djava.class.path=" + classPath;
    JavaVMOption options[4] = {
        {const_cast<char *>(classPathOption.c_str()), nullptr},
        {const_cast<char *>("-Xrs"), nullptr},
    };
    jint count = 2;
    if (checkJni) {
        options[count++] = {const_cast<char *>("-Xcheck:jni"), nullptr};
    }
    if (extraOption != nullptr) {
        options[count++] = {const_cast<char *>(extraOption), nullptr};
    }
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = count;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    void *env = nullptr;
    const jint rc = JNI_CreateJavaVM(vm, &env, &args);
    if (rc != JNI_OK) {
        std::fprintf(stderr, "JNI_CreateJavaVM failed: %d\n", rc);
        return nullptr;
    }
    return static_cast<JNIEnv *>(env);
}

// Describes, clears and reports a pending Java exception; true when there was one.
inline bool takeException(JNIEnv *env) {
    if (!env->ExceptionCheck()) {
        return false;
    }
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

} // namespace jvmstart
