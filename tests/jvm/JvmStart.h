// Starting a JVM inside this process through the invocation API: shared by the GoogleTest harness
// and the benchmarks, so that both run the library in the same kind of JVM.
#pragma once

#include <jni.h>

#include <cstdio>
#include <string>

namespace jvmstart {

// Starts the JVM with `classPath` and -Xrs (SIGINT, SIGTERM and SIGQUIT stay the host program's),
// and with -Xcheck:jni when `checkJni`. Returns the calling thread's env and sets `*vm`, or returns
// null after saying why on standard error.
inline JNIEnv *create(const std::string &classPath, bool checkJni, JavaVM **vm) {
    std::string classPathOption = "-Djava.class.path=" + classPath;
    JavaVMOption options[] = {
        {const_cast<char *>(classPathOption.c_str()), nullptr},
        {const_cast<char *>("-Xrs"), nullptr},
        {const_cast<char *>("-Xcheck:jni"), nullptr},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = checkJni ? 3 : 2;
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
