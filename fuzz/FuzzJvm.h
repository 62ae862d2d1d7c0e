// The JVM a fuzz target runs its Java handlers in, started once per process as the JVM tests start
// theirs (-Xcheck:jni, -Xrs), with the fuzz handlers' jar on its class path and their Reports.key
// bound to the target's native. A target that cannot start one ends with a message.
#pragma once

#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzjvm {

[[noreturn]] inline void die(const char *what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

// `reportKey` is Reports.key(Object handler, boolean pressed, int scanCode, int lockKeyState);
// `print`, when given, gets everything the JVM prints, so that a target can fail on a JNI complaint.
inline JNIEnv *start(JavaVM **vm, void *reportKey, jint(JNICALL *print)(FILE *, const char *, va_list)) {
    std::string classPath = std::string("-Djava.class.path=") + QVEL_FUZZ_CLASSPATH;
    std::vector<JavaVMOption> options = {
        {const_cast<char *>(classPath.c_str()), nullptr},
        {const_cast<char *>("-Xcheck:jni"), nullptr},
        {const_cast<char *>("-Xrs"), nullptr},
        {const_cast<char *>("-Xmx256m"), nullptr},
        {const_cast<char *>("-XX:+UseSerialGC"), nullptr},
    };
    if (print != nullptr) {
        options.push_back({const_cast<char *>("vfprintf"), reinterpret_cast<void *>(print)});
    }
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_FALSE;
    void *env = nullptr;
    if (JNI_CreateJavaVM(vm, &env, &args) != JNI_OK) {
        die("JNI_CreateJavaVM failed");
    }
    JNIEnv *jni = static_cast<JNIEnv *>(env);
    jclass reports = jni->FindClass("com/quorvel/kvm/fuzz/Reports");
    const JNINativeMethod methods[] = {
        {const_cast<char *>("key"), const_cast<char *>("(Ljava/lang/Object;ZII)V"), reportKey},
    };
    if (reports == nullptr || jni->RegisterNatives(reports, methods, 1) != JNI_OK) {
        jni->ExceptionDescribe();
        die("cannot register Reports.key");
    }
    jni->DeleteLocalRef(reports);
    return jni;
}

} // namespace fuzzjvm
