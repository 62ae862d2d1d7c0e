#include "keyboard/JavaCallback.h"

#include "tracing/TraceCall.h"

namespace javacall {
namespace {

std::atomic<JavaVM *> g_vm{nullptr};
std::atomic<long> g_liveGlobalRefs{0};

// A thread this library attached itself is detached again when it ends.
struct Attachment {
    JavaVM *vm = nullptr;
    JNIEnv *env = nullptr;
    // vm is set only after threadEnv attached the thread, so a thread attached by others is left
    // attached.
    ~Attachment() {
        if (vm != nullptr) {
            vm->DetachCurrentThread();
        }
    }
};
thread_local Attachment tl_attachment;

} // namespace

void rememberVm(JNIEnv *env) {
    if (env == nullptr || g_vm.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    JavaVM *vm = nullptr;
    if (env->GetJavaVM(&vm) == JNI_OK) {
        g_vm.store(vm, std::memory_order_release);
    }
}

JNIEnv *threadEnv() {
    if (tl_attachment.env != nullptr) {
        return tl_attachment.env;
    }
    JavaVM *vm = g_vm.load(std::memory_order_acquire);
    if (vm == nullptr) {
        return nullptr;
    }
    JNIEnv *env = nullptr;
    const jint rc = vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6);
    if (rc == JNI_OK) {
        // Attached by the JVM or by its caller, who may detach it again: not cached.
        return env;
    }
    // Only a detached thread is attached; any other error gives null. A daemon thread does not
    // hold up the JVM's exit.
    if (rc == JNI_EDETACHED &&
        vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), nullptr) == JNI_OK) {
        tl_attachment.vm = vm;
        tl_attachment.env = env;
        return env;
    }
    return nullptr;
}

JavaBinding *bind(JNIEnv *env, jobject handler, jmethodID keyPressed, jmethodID keyReleased,
                  jmethodID stateChanged) {
    auto *binding = new JavaBinding{nullptr, keyPressed, keyReleased, {1}, stateChanged};
    binding->handler = env->NewGlobalRef(handler);
    if (binding->handler == nullptr) {
        delete binding;
        return nullptr;
    }
    g_liveGlobalRefs.fetch_add(1, std::memory_order_relaxed);
    return binding;
}

void retain(JavaBinding *binding) {
    binding->references.fetch_add(1, std::memory_order_relaxed);
}

void release(JavaBinding *binding) {
    // fetch_sub returns the count before the drop, so 1 marks the last holder; acq_rel makes the
    // other holders' uses finish before the delete.
    if (binding == nullptr || binding->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    if (JNIEnv *env = threadEnv()) {
        env->DeleteGlobalRef(binding->handler);
        g_liveGlobalRefs.fetch_sub(1, std::memory_order_relaxed);
    }
    delete binding;
}

void describeAndClear(JNIEnv *env, const char *prefix) {
    // Describing needs the exception still pending, so it comes before the clear.
    env->ExceptionDescribe();
    env->ExceptionClear();
    QVEL_TRACE("%s the handler threw; the exception was described and cleared\n", prefix);
}

void callState(JNIEnv *env, const JavaBinding &binding, int state, const char *prefix) {
    if (binding.stateChanged == nullptr || env == nullptr) {
        return;
    }
    env->CallVoidMethod(binding.handler, binding.stateChanged, static_cast<jint>(state));
    if (env->ExceptionCheck()) {
        describeAndClear(env, prefix);
    }
}

long liveGlobalRefs() {
    return g_liveGlobalRefs.load(std::memory_order_relaxed);
}

} // namespace javacall
