// The native side of com.quorvel.kvm.vsession.VirtualSession. It links libqvelKVMIO.so, so it
// drives the one session that the library's own native methods use.
#include "com_quorvel_kvm_vsession_VirtualSession.h"

#include "VirtualSession.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

// What the local applications have been sent: (type, key code, flags, autorepeat) per event.
struct Recorded {
    // Held while a whole event is appended and while the list is swapped out, so a reader cannot
    // pick up an event with some of its values still to come.
    std::mutex mutex;
    // Flat, four values to an event in the order given above: event i starts at index 4 * i, so
    // two events make eight values. The reader has to split the array by the same stride, so a
    // field added here changes the layout of what takeApplicationEvents0 returns.
    std::vector<jlong> events;
};

// Neither is ever destroyed: a late call may still reach them while the process exits.
Recorded &recorded() {
    // The language runs this initialiser once even when two threads arrive together, so callers
    // need no lock to reach the object, only to touch its list.
    static Recorded *r = new Recorded;
    return *r;
}

// Copies plain numbers out of the event and keeps no reference to it, so the event need not
// outlive the call. The second argument is the callback's user pointer, which is not used.
void recordApplicationEvent(CGEventRef event, void *) {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.mutex);
    // The lock is taken once for all four pushes, not once for each. With a lock per push, a take
    // in between would split the event and shift every later group of four.
    r.events.push_back(static_cast<jlong>(CGEventGetType(event)));
    // The field is read as a 64-bit integer, and the mask keeps the 16 bits that a CGKeyCode
    // holds. A stored 0x10024 would be recorded as 0x24.
    r.events.push_back(
        static_cast<jlong>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode) & 0xFFFF));
    r.events.push_back(static_cast<jlong>(CGEventGetFlags(event)));
    // Any nonzero field value becomes 1, so the Java side sees just 0 or 1.
    r.events.push_back(CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) != 0 ? 1 : 0);
}

// The applications are given only the key events: other types posted through the binding (a
// notification type, say) never reach an application.
void recordKeyEvent(CGEventRef event, void *info) {
    const CGEventType type = CGEventGetType(event);
    if (type == kCGEventKeyDown || type == kCGEventKeyUp || type == kCGEventFlagsChanged) {
        recordApplicationEvent(event, info);
    }
}

// A Java array of the values, or null (the Java side reports it) when the JVM has no room.
jlongArray longArray(JNIEnv *env, const std::vector<jlong> &values) {
    // An empty vector gives an array of length zero, which is different from the null that stands
    // for a failed allocation.
    jlongArray result = env->NewLongArray(static_cast<jsize>(values.size()));
    if (result != nullptr) {
        env->SetLongArrayRegion(result, 0, static_cast<jsize>(values.size()), values.data());
    } else {
        // The failed allocation leaves an OutOfMemoryError pending. Clearing it lets the null
        // reach the Java caller as a return value; otherwise the error would be thrown as soon as
        // the native method returned.
        env->ExceptionClear();
    }
    return result;
}

// Installs the filter as the applications' callback. It does not empty the record, so events from
// an earlier run stay in front of the new ones until they are taken.
bool startObserver() {
    VirtualSessionSetApplications(recordKeyEvent, nullptr);
    return true;
}

// Removes the callback but leaves the record alone, so what was gathered can still be taken after
// the stop.
void stopObserver() {
    VirtualSessionSetApplications(nullptr, nullptr);
}

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_post0(JNIEnv *, jclass, jint location,
                                                                          jint type, jint keyCode,
                                                                          jlong flags, jboolean autorepeat) {
    // The key-down argument is just a starting value, because the type is replaced on the next
    // line.
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(keyCode), true);
    // Setting the type by hand lets one method post key downs, key ups, flag changes and the tap
    // notifications. The number is passed as its 32 bits, so -2 from Java becomes 0xFFFFFFFE, the
    // type for a tap disabled by timeout.
    CGEventSetType(event, static_cast<CGEventType>(type));
    // Replaces whatever flags the event was created with, so the event carries the caller's
    // modifiers and not those of the moment.
    CGEventSetFlags(event, static_cast<CGEventFlags>(flags));
    CGEventSetIntegerValueField(event, kCGKeyboardEventAutorepeat, autorepeat == JNI_TRUE ? 1 : 0);
    CGEventPost(static_cast<CGEventTapLocation>(location), event);
    // The Create call gave this method a reference, and posting does not consume it, so it is
    // released here.
    CFRelease(event);
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_startApplications0(JNIEnv *, jclass) {
    try {
        // startObserver returns nothing but true, so a false result comes from the catch below.
        // The catch is needed because a C++ exception must not unwind into the JVM.
        return startObserver() ? JNI_TRUE : JNI_FALSE;
    } catch (...) {
        return JNI_FALSE; // no thread could be made
    }
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_stopApplications(JNIEnv *, jclass) {
    try {
        stopObserver();
    } catch (...) {
    }
}

JNIEXPORT jlongArray JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_takeApplicationEvents0(JNIEnv *env,
                                                                                                 jclass) {
    // Filled by a swap, so the lock is held for a moment only and the record is left empty. Each
    // event is therefore handed out once, and the Java array is built after the lock is released,
    // without holding up the recording callback.
    std::vector<jlong> taken;
    {
        Recorded &r = recorded();
        std::lock_guard<std::mutex> guard(r.mutex);
        taken.swap(r.events);
    }
    return longArray(env, taken);
}

JNIEXPORT jdoubleArray JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_cursor0(JNIEnv *env, jclass) {
    // An event created without a source carries the current cursor position, which is how the
    // position is read. The point is copied by value, so the event can be released before the
    // array is built.
    CGEventRef event = CGEventCreate(nullptr);
    const CGPoint at = CGEventGetLocation(event);
    CFRelease(event);
    const jdouble xy[2] = {at.x, at.y};
    jdoubleArray result = env->NewDoubleArray(2);
    if (result != nullptr) {
        env->SetDoubleArrayRegion(result, 0, 2, xy);
    } else {
        env->ExceptionClear();
    }
    return result;
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_warpCursor(JNIEnv *, jclass, jdouble x,
                                                                               jdouble y) {
    CGWarpMouseCursorPosition(CGPoint{x, y});
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_setAccessibility(JNIEnv *, jclass,
                                                                                     jboolean processTrusted,
                                                                                     jboolean apiEnabled) {
    VirtualSessionSetAccessibility(processTrusted == JNI_TRUE, apiEnabled == JNI_TRUE);
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_setAppKitVersion(JNIEnv *, jclass,
                                                                                     jdouble version) {
    VirtualSessionSetAppKitVersion(version);
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_setMainWindowNumber(JNIEnv *, jclass,
                                                                                        jlong windowNumber) {
    VirtualSessionSetMainWindowNumber(windowNumber);
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_setTapTimeout(JNIEnv *, jclass,
                                                                                  jint milliseconds) {
    VirtualSessionSetTapTimeout(milliseconds);
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_keyState0(JNIEnv *, jclass,
                                                                                  jint keyCode) {
    // Asks for the hardware state table, the same one flagsState reads, so the two answers can be
    // compared.
    return CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, static_cast<CGKeyCode>(keyCode))
               ? JNI_TRUE
               : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_flagsState(JNIEnv *, jclass) {
    return static_cast<jlong>(CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState));
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_setKeyboardType(JNIEnv *, jclass,
                                                                                    jint keyboardType) {
    // Narrowed to 16 bits: 40 passes unchanged, but a value beyond the int16_t range does not
    // arrive as given.
    VirtualSessionSetKeyboardType(static_cast<int16_t>(keyboardType));
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_setSecureInput(JNIEnv *, jclass,
                                                                                   jboolean on) {
    VirtualSessionSetSecureInput(on == JNI_TRUE);
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_awaitIdle(JNIEnv *, jclass,
                                                                                  jint timeoutMillis) {
    return VirtualSessionWaitForIdle(timeoutMillis) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_currentRunLoop(JNIEnv *, jclass) {
    // The handle is the address of the calling thread's run loop, so this has to be called on the
    // thread whose loop is meant. No reference is taken, so the number is of use only while that
    // run loop exists.
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(CFRunLoopGetCurrent()));
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_stopRunLoop(JNIEnv *, jclass,
                                                                                jlong runLoop) {
    // Turns the number back into the pointer, so it must be one that currentRunLoop returned. The
    // call is made from another thread, since the loop's own thread is busy running it.
    CFRunLoopStop(reinterpret_cast<CFRunLoopRef>(static_cast<std::intptr_t>(runLoop)));
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_awaitRunLoop(JNIEnv *, jclass,
                                                                                     jlong runLoop,
                                                                                     jint timeoutMillis) {
    return VirtualSessionWaitForRunLoop(reinterpret_cast<CFRunLoopRef>(static_cast<std::intptr_t>(runLoop)),
                                        timeoutMillis)
               ? JNI_TRUE
               : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_liveTapCount(JNIEnv *, jclass,
                                                                                 jboolean listenOnly) {
    return VirtualSessionLiveTapCount(listenOnly == JNI_TRUE ? kCGEventTapOptionListenOnly
                                                             : kCGEventTapOptionDefault);
}

JNIEXPORT jint JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_registeredWindows(JNIEnv *, jclass) {
    return VirtualSessionRegisteredWindows();
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_awaitLiveTaps(JNIEnv *, jclass,
                                                                                      jboolean listenOnly,
                                                                                      jint count,
                                                                                      jint timeoutMillis) {
    // The same mapping as in liveTapCount, so both methods speak of the same kind of tap for the
    // same argument.
    const CGEventTapOptions options =
        listenOnly == JNI_TRUE ? kCGEventTapOptionListenOnly : kCGEventTapOptionDefault;
    return VirtualSessionWaitForLiveTaps(options, count, timeoutMillis) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlongArray JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_taps0(JNIEnv *env, jclass) {
    // Flat, six values to a tap: tap i starts at index 6 * i, so three taps make eighteen values.
    std::vector<jlong> fields;
    try {
        uint32_t count = 0;
        // With no buffer the call just reports how many taps there are, which sizes the vector
        // below.
        CGGetEventTapList(0, nullptr, &count);
        std::vector<CGEventTapInformation> taps(count);
        // The second call overwrites count with the number of entries it filled. If five taps were
        // counted and one went away in between, count becomes 4 and the loop leaves out the unused
        // fifth entry.
        CGGetEventTapList(count, taps.data(), &count);
        for (uint32_t i = 0; i < count; ++i) {
            const CGEventTapInformation &tap = taps[i];
            fields.insert(fields.end(),
                          {static_cast<jlong>(tap.eventTapID), static_cast<jlong>(tap.tapPoint),
                           static_cast<jlong>(tap.options), static_cast<jlong>(tap.eventsOfInterest),
                           static_cast<jlong>(tap.tappingProcess), tap.enabled ? 1 : 0});
        }
    } catch (...) {
        return nullptr; // no memory: the Java side reports the null
    }
    return longArray(env, fields);
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_disableTap(JNIEnv *, jclass, jint id,
                                                                                   jint why) {
    // Both numbers keep their 32 bits, so a why of -2 means disabled by timeout and -1 disabled by
    // user input. taps0 reports the id widened to a long without a sign, so an id above 0x7FFFFFFF
    // has to be narrowed to a negative int to be passed here.
    return VirtualSessionDisableTap(static_cast<uint32_t>(id), static_cast<CGEventType>(why)) ? JNI_TRUE
                                                                                              : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_settle(JNIEnv *, jclass,
                                                                               jint timeoutMillis) {
    return VirtualSessionSettle(timeoutMillis) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_useSimulatedClock(JNIEnv *, jclass,
                                                                                      jboolean on) {
    VirtualSessionUseSimulatedClock(on == JNI_TRUE);
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_advanceClock(JNIEnv *, jclass,
                                                                                 jint millis) {
    VirtualSessionAdvanceClock(millis);
}

JNIEXPORT jdouble JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_currentTime(JNIEnv *, jclass) {
    // Counted in seconds with a fraction, while advanceClock takes milliseconds: a difference of
    // 0.25 between two readings is 250 milliseconds.
    return CFAbsoluteTimeGetCurrent();
}

JNIEXPORT jint JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_secureInputChecks(JNIEnv *, jclass) {
    return VirtualSessionSecureInputChecks();
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_setRefuseTaps(JNIEnv *, jclass,
                                                                                  jboolean refuse) {
    VirtualSessionSetRefuseTaps(refuse == JNI_TRUE);
}

JNIEXPORT void JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_userSetsAccessibility(JNIEnv *, jclass,
                                                                                          jboolean granted) {
    VirtualSessionUserSetsAccessibility(granted == JNI_TRUE);
}

JNIEXPORT void JNICALL
Java_com_quorvel_kvm_vsession_VirtualSession_setUntrustedTapKeysCleared(JNIEnv *, jclass, jboolean cleared) {
    VirtualSessionSetUntrustedTapKeysCleared(cleared == JNI_TRUE);
}

JNIEXPORT jint JNICALL Java_com_quorvel_kvm_vsession_VirtualSession_takeAccessibilityPrompts(JNIEnv *,
                                                                                             jclass) {
    return VirtualSessionTakeAccessibilityPrompts();
}

} // extern "C"
