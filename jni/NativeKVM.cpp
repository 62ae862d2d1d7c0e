// The native methods of com.quorvel.kvm.nativekeyboard.NativeKVM: the ten a viewer has always
// called, endEventLoop and isEventLoopRunning, and registerWindow and requestKeyboardAccess, which
// ask for the permission and report a refused tap instead of ending the process.
//
// Each method that names a window runs in jnicall::windowCall (GuardedCall.h): window 0 does
// nothing, and the window's processor is pinned for the length of the call. No C++ exception leaves
// a method: it ends with its failure result, a trace line and a pending OutOfMemoryError for an
// allocation failure, a pending InternalError for anything else.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "jni/GuardedCall.h"
#include "keyboard/EventLoop.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/Registration.h"
#include "keyboard/WindowRegistry.h"
#include "platform/Platform.h"
#include "tracing/TraceCall.h"

using jnicall::windowAction;
using jnicall::windowCall;

namespace {

const char kVersion[] = "5.05.00 (Build 417)";
const char *VersionLabel = "$Version: 5.05.00 (Build 417) $";
char VersionLabelVariable[80];
// Concurrent calls of getKVMIOVersion write the same text; this keeps the writes apart.
std::mutex VersionLabelMutex;
constexpr jint kLibraryId = 3;

static_assert(com_quorvel_kvm_nativekeyboard_NativeKVM_REGISTRATION_REFUSED == kRegistrationRefused &&
                  com_quorvel_kvm_nativekeyboard_NativeKVM_REGISTRATION_ENDED == kLoopEnded &&
                  com_quorvel_kvm_nativekeyboard_NativeKVM_REGISTRATION_TAP_REFUSED == kTapRefused,
              "registerWindow's results, as NativeKVM names them");

// The steps both registrations take: a processor for the window, no loop nested in a handler, the
// handler bound, then the window's loop on this thread, a refused tap as `onRefused` says. Empty
// when refused before the loop; else the loop's result.
std::optional<int> registerAndRun(JNIEnv *env, const char *prefix, KeyEventProcessor *kep, ProcessorPin &pin,
                                  jobject handler, OnTapRefused onRefused) {
    if (kep == nullptr) {
        QVEL_TRACE("%s KeyEventProcessor NULL\n", prefix);
        return std::nullopt;
    }
    if (EventLoop::current() != nullptr) {
        // A handler called from a loop: a loop nested in it would hold the key being reported until
        // the tap's time-out, and that key would reach the Mac as well.
        QVEL_TRACE("%s refused: this thread runs an event loop of the library (a handler called it); "
                   "register from a thread of its own\n",
                   prefix);
        return std::nullopt;
    }
    if (WindowRegistry::setCallbackObject(*kep, handler, env) != 0) {
        QVEL_TRACE("%s KeyEventProcessor setCallbackObject failed\n", prefix);
        return std::nullopt;
    }
    QVEL_TRACE("%s back from setCallback\n", prefix);
    const int result = BoundRegistration(*kep).run(onRefused);
    // The processor left the registry when its last loop ended; dropping the pin frees it, unless
    // another registration of the window still runs its loop.
    pin.reset();
    QVEL_TRACE("%s %s\n", prefix, result == kTapRefused ? "the event tap was refused" : "all Done!");
    return result;
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindow(JNIEnv *env, jclass,
                                                                                    jlong windowId,
                                                                                    jobject handler) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindow:";
    return windowCall<jint>(
        env, prefix, windowId, kRegistrationRefused,
        [&] { QVEL_TRACE("%s %d  *****\n", prefix, static_cast<int>(windowId)); },
        [&](KeyEventProcessor *kep, ProcessorPin &pin) {
            return registerAndRun(env, prefix, kep, pin, handler, OnTapRefused::Report)
                .value_or(kRegistrationRefused);
        });
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_requestKeyboardAccess(JNIEnv *env,
                                                                                               jclass) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_requestKeyboardAccess:";
    return jnicall::guarded<jboolean>(env, prefix, JNI_FALSE, [&] {
        const bool trusted = platform::requestKeyboardAccess();
        QVEL_TRACE("%s trusted: %d (event posting access: %d)%s\n", prefix, trusted ? 1 : 0,
                   platform::postEventAccess(), trusted ? "" : "; the system's dialog was asked for");
        return trusted ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(JNIEnv *env,
                                                                                            jclass,
                                                                                            jlong windowId,
                                                                                            jobject handler) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById:";
    return windowCall<jboolean>(
        env, prefix, windowId, JNI_FALSE,
        [&] { QVEL_TRACE("%s %d  *****\n", prefix, static_cast<int>(windowId)); },
        [&](KeyEventProcessor *kep, ProcessorPin &pin) -> jboolean {
            // The tap refused ends the process; a loop that ran, whatever it returned, is true.
            const bool ran =
                registerAndRun(env, prefix, kep, pin, handler, OnTapRefused::EndProcess).has_value();
            return ran ? JNI_TRUE : JNI_FALSE;
        });
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(JNIEnv *env, jclass,
                                                                                  jlong windowId) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop:";
    // Not a window call: it names the window's loops, and makes no processor for a window without.
    jnicall::guarded(env, prefix, 0, [&] {
        QVEL_TRACE("%s %d\n", prefix, static_cast<int>(windowId));
        if (windowId != 0) {
            WindowRegistry::endLoops(windowId);
        }
        return 0;
    });
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_isEventLoopRunning(JNIEnv *env,
                                                                                            jclass,
                                                                                            jlong windowId) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_isEventLoopRunning:";
    return jnicall::guarded<jboolean>(env, prefix, JNI_FALSE, [&] {
        return windowId != 0 && WindowRegistry::loopRunning(windowId) ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(JNIEnv *env, jclass,
                                                                                          jlong windowId) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById:";
    // Dropping the pin frees the detached processor, unless a registration's loop uses it.
    windowAction(
        env, prefix, windowId, [&] { QVEL_TRACE("%s %d\n", prefix, static_cast<int>(windowId)); },
        [](KeyEventProcessor &kep) { WindowRegistry::detachListener(kep); });
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(JNIEnv *env,
                                                                                           jclass,
                                                                                           jlong windowId,
                                                                                           jboolean process) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages:";
    windowAction(
        env, prefix, windowId,
        [&] {
            QVEL_TRACE("%s window: %d process: %i\n", prefix, static_cast<int>(windowId),
                       static_cast<int>(process));
        },
        [&](KeyEventProcessor &kep) { WindowRegistry::setFocus(kep, static_cast<int>(process)); });
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(JNIEnv *env,
                                                                                           jclass,
                                                                                           jlong windowId,
                                                                                           jboolean enabled) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled:";
    windowCall(
        env, prefix, windowId, 0,
        [&] {
            QVEL_TRACE("%s for window %d enabled: %i\n", prefix, static_cast<int>(windowId),
                       static_cast<int>(enabled));
        },
        [&](KeyEventProcessor *kep, ProcessorPin &) {
            if (kep != nullptr) {
                WindowRegistry::KeyboardPassThru(*kep, enabled != 0);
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
    windowAction(
        env, prefix, windowId,
        [&] { QVEL_TRACE("%s ( %d, %d )\n", prefix, static_cast<int>(x), static_cast<int>(y)); },
        [&](KeyEventProcessor &kep) { kep.setCursorLocation(x, y); });
}

JNIEXPORT jint JNICALL Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLEDKeyStatus(JNIEnv *env, jclass,
                                                                                     jlong windowId, jint) {
    static const char prefix[] = "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLEDKeyStatus:";
    return windowCall<jint>(
        env, prefix, windowId, -1, [&] { QVEL_TRACE("%s %d  *****\n", prefix, static_cast<int>(windowId)); },
        [&](KeyEventProcessor *kep, ProcessorPin &) -> jint {
            if (kep == nullptr) {
                QVEL_TRACE("%s KeyEventProcessor NULL\n", prefix);
                return -1;
            }
            const jint state = WindowRegistry::getCapLocksKey() ? 1 : 0;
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
        std::lock_guard<std::mutex> lock(VersionLabelMutex);
        std::snprintf(VersionLabelVariable, sizeof VersionLabelVariable, "VersionLabel=%s\n", VersionLabel);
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

#if !defined(__APPLE__)
// The test kit's look at the library that carries the virtual session: how many windows the
// registry lists (a capture that closed leaves none behind).
VS_EXPORT int32_t VirtualSessionRegisteredWindows(void) {
    MonitorLock lock = WindowRegistry::KeyboardLockMonitor.acquireLock();
    const auto windows = static_cast<int32_t>(WindowRegistry::registry.size());
    lock.releaseLock();
    return windows;
}
#endif

} // extern "C"
