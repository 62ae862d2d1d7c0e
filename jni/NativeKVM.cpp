// The ten native methods of com.quorvel.kvm.nativekeyboard.NativeKVM.
//
// Each method that names a window looks its processor up (creating it when the window has none)
// and pins it for the length of the call, so that an unregistration on another thread cannot free
// it underneath. No C++ exception leaves a method: an allocation failure ends it with its failure
// result, a trace line and a pending OutOfMemoryError.
#include <cmath>
#include <cstdio>
#include <new>

#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/Platform.h"
#include "tracing/TraceCall.h"

namespace {

const char kVersion[] = "5.05.00 (Build 417)";
const char *VersionLabel = "$Version: 5.05.00 (Build 417) $";
char VersionLabelVariable[80];
constexpr jint kLibraryId = 3;

void throwOutOfMemory(JNIEnv *env) {
    if (env->ExceptionCheck()) {
        return;
    }
    jclass oom = env->FindClass("java/lang/OutOfMemoryError");
    if (oom != nullptr) {
        env->ThrowNew(oom, "qvelKVMIO: out of native memory");
        env->DeleteLocalRef(oom);
    }
}

// Runs a method's body; whatever it throws ends the method with `failure`.
template <typename Result, typename Body>
Result guarded(JNIEnv *env, const char *prefix, Result failure, Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        QVEL_TRACE("%s out of memory\n", prefix);
        throwOutOfMemory(env);
    } catch (...) {
        QVEL_TRACE("%s unexpected failure\n", prefix);
        throwOutOfMemory(env);
    }
    return failure;
}

} // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(JNIEnv *env,
                                                                                            jclass,
                                                                                            jlong windowId,
                                                                                            jobject handler) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById:";
    return guarded<jboolean>(env, prefix, JNI_FALSE, [&]() -> jboolean {
        QVEL_TRACE("%s %d  *****\n", prefix, static_cast<int>(windowId));
        if (windowId == 0) {
            return JNI_FALSE;
        }
        ProcessorPin pin;
        KeyEventProcessor *kep = KeyEventProcessor::getInstanceForWindow(windowId, &pin);
        if (kep == nullptr) {
            QVEL_TRACE("%s KeyEventProcessor NULL\n", prefix);
            return JNI_FALSE;
        }
        if (kep->setCallbackObject(handler, env) != 0) {
            QVEL_TRACE("%s KeyEventProcessor setCallbackObject failed\n", prefix);
            return JNI_FALSE;
        }
        QVEL_TRACE("%s back from setCallback\n", prefix);
        kep->startProcessingEvents();
        // The processor left the registry when its last loop ended; dropping the pin frees it,
        // unless another registration of the window still runs its loop.
        pin.reset();
        QVEL_TRACE("%s all Done!\n", prefix);
        return JNI_TRUE;
    });
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(JNIEnv *env, jclass,
                                                                                          jlong windowId) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById:";
    guarded<int>(env, prefix, 0, [&] {
        QVEL_TRACE("%s %d\n", prefix, static_cast<int>(windowId));
        if (windowId == 0) {
            return 0;
        }
        ProcessorPin pin;
        if (KeyEventProcessor *kep = KeyEventProcessor::getInstanceForWindow(windowId, &pin)) {
            kep->detachListener();
        }
        // Dropping the pin frees the detached processor, unless a registration's loop uses it.
        return 0;
    });
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(JNIEnv *env,
                                                                                           jclass,
                                                                                           jlong windowId,
                                                                                           jboolean process) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages:";
    guarded<int>(env, prefix, 0, [&] {
        QVEL_TRACE("%s window: %d process: %i\n", prefix, static_cast<int>(windowId),
                   static_cast<int>(process));
        if (windowId == 0) {
            return 0;
        }
        ProcessorPin pin;
        if (KeyEventProcessor *kep = KeyEventProcessor::getInstanceForWindow(windowId, &pin)) {
            kep->setFocus(static_cast<int>(process));
        }
        return 0;
    });
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(JNIEnv *env,
                                                                                           jclass,
                                                                                           jlong windowId,
                                                                                           jboolean enabled) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled:";
    guarded<int>(env, prefix, 0, [&] {
        QVEL_TRACE("%s for window %d enabled: %i\n", prefix, static_cast<int>(windowId),
                   static_cast<int>(enabled));
        if (windowId == 0) {
            return 0;
        }
        ProcessorPin pin;
        if (KeyEventProcessor *kep = KeyEventProcessor::getInstanceForWindow(windowId, &pin)) {
            kep->KeyboardPassThru(enabled != 0);
        } else {
            QVEL_TRACE("%s kep is NULL - unable to locate window instance\n", prefix);
        }
        return 0;
    });
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setCursorLocation(JNIEnv *env, jclass,
                                                                                       jlong windowId, jint x,
                                                                                       jint y) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setCursorLocation:";
    guarded<int>(env, prefix, 0, [&] {
        QVEL_TRACE("%s ( %d, %d )\n", prefix, static_cast<int>(x), static_cast<int>(y));
        if (windowId == 0) {
            return 0;
        }
        ProcessorPin pin;
        if (KeyEventProcessor *kep = KeyEventProcessor::getInstanceForWindow(windowId, &pin)) {
            kep->setCursorLocation(x, y);
        }
        return 0;
    });
}

JNIEXPORT jint JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLEDKeyStatus(JNIEnv *env, jclass,
                                                                                     jlong windowId, jint) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLEDKeyStatus:";
    return guarded<jint>(env, prefix, -1, [&]() -> jint {
        QVEL_TRACE("%s %d  *****\n", prefix, static_cast<int>(windowId));
        if (windowId == 0) {
            return -1;
        }
        ProcessorPin pin;
        KeyEventProcessor *kep = KeyEventProcessor::getInstanceForWindow(windowId, &pin);
        if (kep == nullptr) {
            QVEL_TRACE("%s KeyEventProcessor NULL\n", prefix);
            return -1;
        }
        const jint state = kep->getCapLocksKey() ? 1 : 0;
        QVEL_TRACE("%s keyLockState=%d  *****\n", prefix, state);
        return state;
    });
}

JNIEXPORT jlong JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getWindowId(JNIEnv *, jclass, jlong) {
    return static_cast<jlong>(platform::mainWindowNumber());
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_isKeyboardAccessible(JNIEnv *,
                                                                                              jclass) {
    if (std::floor(NSAppKitVersionNumber) > 1299) {
        QVEL_TRACE("later than kCFCoreFoundationVersionNumber10_11_Max \n");
        // Current systems answer through the trust check alone; without asking, a viewer would be
        // told yes and then end the process when the tap is refused.
        return AXIsProcessTrusted() ? JNI_TRUE : JNI_FALSE;
    }
    platform::systemLog("kCFCoreFoundationVersionNumber10_11_Max");
    QVEL_TRACE("kCFCoreFoundationVersionNumber10_11_Max or earlier\n");
    const bool trusted = AXIsProcessTrusted();
    // Deprecated since 10.9 but still the answer on the 10.11-and-earlier AppKits this branch is for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const bool apiEnabled = AXAPIEnabled();
#pragma GCC diagnostic pop
    const bool trustedAgain = apiEnabled ? false : AXIsProcessTrusted();
    return trusted && (apiEnabled || trustedAgain) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getKVMIOVersion(JNIEnv *env, jclass) {
    {
        // Concurrent calls write the same text; the monitor keeps the writes apart.
        MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
        std::snprintf(VersionLabelVariable, sizeof VersionLabelVariable, "VersionLabel=%s\n", VersionLabel);
        lock.releaseLock();
    }
    return env->NewStringUTF(kVersion);
}

JNIEXPORT jint JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLibraryId(JNIEnv *, jclass) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLibraryId:";
    QVEL_TRACE_A("%s \n", prefix);
    QVEL_TRACE_A("%s KVM IO Log, Library Version:%s\n", prefix, kVersion);
    QVEL_TRACE_A("%s \n", prefix);
    return kLibraryId;
}

} // extern "C"
