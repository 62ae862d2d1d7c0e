// The hands of a user and the viewer's windows, for the tables that check what the remote computer
// and the Mac get: the Mac (what reaches the local applications), viewer windows registered on
// threads of their own as a viewer registers them, and a keyboard that gives each event the flags a
// Mac keyboard gives.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Eventually.h"
#include "KeyboardTestSupport.h"
#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"

namespace hands {

constexpr std::int32_t kWaitMs = 20000;

// ---- Time: the session's simulated clock, so that a table waits for nothing but its work ---------

// The clock is on from the fixture's SetUp (the session settled, no window yet) to its TearDown.
inline void useSimulatedClock(bool on) {
    ASSERT_TRUE(VirtualSessionSettle(kWaitMs));
    VirtualSessionUseSimulatedClock(on);
}

// Until nothing in the session can go on by itself: each step's effect is in before the next.
inline void settle() {
    ASSERT_TRUE(VirtualSessionSettle(kWaitMs));
}

// Two full looks of the acting loop at secure input (it looks every 100 ms) after it was switched:
// by the simulated clock, two periods of it; by real time, until they have happened.
inline void letTheLoopLook() {
    const std::int32_t before = VirtualSessionSecureInputChecks();
    VirtualSessionAdvanceClock(200);
    ASSERT_TRUE(testsupport::eventually([&] { return VirtualSessionSecureInputChecks() >= before + 2; }));
    settle();
}

// ---- What the Mac sees: every event whose travel through the taps ended without deletion ---------

class Mac {
public:
    Mac() { VirtualSessionSetApplications(&Mac::seen, this); }
    ~Mac() { VirtualSessionSetApplications(nullptr, nullptr); }
    Mac(const Mac &) = delete;
    Mac &operator=(const Mac &) = delete;

    // "down 0, up 0, flags 56" since the last call.
    std::string take() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::move(m_seen);
    }

private:
    static void seen(CGEventRef event, void *info) {
        auto *mac = static_cast<Mac *>(info);
        const CGEventType type = CGEventGetType(event);
        const char *what = type == kCGEventKeyDown ? "down " : type == kCGEventKeyUp ? "up " : "flags ";
        std::lock_guard<std::mutex> guard(mac->m_mutex);
        mac->m_seen += (mac->m_seen.empty() ? "" : ", ") + std::string(what) +
                       std::to_string(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    }

    std::mutex m_mutex;
    std::string m_seen;
};

// ---- A viewer window: registerWindowById on a thread of its own ----------------------------------

class Window {
public:
    // `handlerClass`: a BlockingHandler, or one of its subclasses.
    explicit Window(long long id, const char *handlerClass = "com/quorvel/kvm/testsupport/BlockingHandler")
        : m_id(id) {
        JNIEnv *env = jvmtest::env();
        jobject local = jvmtest::newObject(env, handlerClass);
        m_handler = env->NewGlobalRef(local);
        env->DeleteLocalRef(local);
        m_thread = std::thread([this] {
            JNIEnv *own = nullptr;
            jvmtest::vm()->AttachCurrentThread(reinterpret_cast<void **>(&own), nullptr);
            m_javaThreadId = currentJavaThreadId(own);
            m_loop = CFRunLoopGetCurrent(); // the registration runs this thread's loop
            m_result = Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(own, nullptr, m_id,
                                                                                        m_handler);
            jvmtest::vm()->DetachCurrentThread();
        });
        // The registration's loop runs once its thread is inside CFRunLoopRun: its tap is made and
        // listed by then, and on if the window has focus.
        EXPECT_TRUE(testsupport::eventually([this] { return m_loop.load() != nullptr; }));
        EXPECT_TRUE(VirtualSessionWaitForRunLoop(m_loop.load(), kWaitMs));
    }
    ~Window() {
        end();
        jvmtest::env()->DeleteGlobalRef(m_handler);
    }
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    long long id() const { return m_id; }
    jobject handler() const { return m_handler; }
    std::string reports() { return jvmtest::callString(jvmtest::env(), m_handler, "calls"); }
    // The capture states told, with a StateRecordingHandler.
    std::string states() { return jvmtest::callString(jvmtest::env(), m_handler, "states"); }

    // Every report came on the registration's own thread.
    bool reportedOnItsThread() {
        std::stringstream ids(jvmtest::callString(jvmtest::env(), m_handler, "threads"));
        for (std::string id; std::getline(ids, id, ',');) {
            if (std::stoll(id) != m_javaThreadId) {
                return false;
            }
        }
        return true;
    }

    // Ends this registration's loop (a stop from another thread, as a viewer's own code may send)
    // and waits for it to return.
    void end() {
        if (m_thread.joinable()) {
            CFRunLoopStop(m_loop.load());
            join();
        }
    }
    // Waits for the registration to return, its loop ended some other way.
    void join() {
        if (m_thread.joinable()) {
            m_thread.join();
            EXPECT_EQ(m_result.load(), JNI_TRUE);
        }
    }
    bool returned() const { return m_result.load() != -1; }
    CFRunLoopRef runLoop() const { return m_loop.load(); }

private:
    static jlong currentJavaThreadId(JNIEnv *env) {
        jclass thread = env->FindClass("java/lang/Thread");
        jmethodID currentThread = env->GetStaticMethodID(thread, "currentThread", "()Ljava/lang/Thread;");
        jmethodID getId = env->GetMethodID(thread, "getId", "()J");
        jobject current = env->CallStaticObjectMethod(thread, currentThread);
        EXPECT_FALSE(jvmtest::takeException(env));
        const jlong id = env->CallLongMethod(current, getId);
        EXPECT_FALSE(jvmtest::takeException(env));
        env->DeleteLocalRef(current);
        env->DeleteLocalRef(thread);
        return id;
    }

    const long long m_id;
    jobject m_handler = nullptr;
    std::thread m_thread;
    std::atomic<jlong> m_javaThreadId{0};
    std::atomic<int> m_result{-1};
    std::atomic<CFRunLoopRef> m_loop{nullptr};
};

// ---- The user's keyboard: the flags a Mac keyboard gives each event -------------------------------

struct ModifierBits {
    CGEventFlags classBit;
    CGEventFlags deviceBit;
};
const std::map<int, ModifierBits> kModifiers = {
    {54, {kCGEventFlagMaskCommand, 0x10}},   {55, {kCGEventFlagMaskCommand, 0x8}},
    {56, {kCGEventFlagMaskShift, 0x2}},      {58, {kCGEventFlagMaskAlternate, 0x20}},
    {59, {kCGEventFlagMaskControl, 0x1}},    {60, {kCGEventFlagMaskShift, 0x4}},
    {61, {kCGEventFlagMaskAlternate, 0x40}}, {62, {kCGEventFlagMaskControl, 0x2000}},
};

class Keyboard {
public:
    CGEventFlags flags() const {
        CGEventFlags flags = kCGEventFlagMaskNonCoalesced | (m_capsLock ? kCGEventFlagMaskAlphaShift : 0);
        for (int key : m_modifiersHeld) {
            flags |= kModifiers.at(key).classBit | kModifiers.at(key).deviceBit;
        }
        return flags;
    }
    void key(int keyCode, bool down, bool repeat = false) {
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(keyCode), down);
        CGEventSetFlags(event, flags());
        if (repeat) {
            CGEventSetIntegerValueField(event, kCGKeyboardEventAutorepeat, 1);
        }
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
    }
    // A modifier goes down if it is up, up if it is down.
    void modifier(int keyCode) {
        if (!m_modifiersHeld.erase(keyCode)) {
            m_modifiersHeld.insert(keyCode);
        }
        flagsChanged(keyCode, flags());
    }
    void capsLock() {
        m_capsLock = !m_capsLock;
        flagsChanged(57, flags());
    }
    static void flagsChanged(int keyCode, CGEventFlags flags) {
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(keyCode), true);
        CGEventSetType(event, kCGEventFlagsChanged);
        CGEventSetFlags(event, flags);
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
    }

private:
    std::set<int> m_modifiersHeld;
    bool m_capsLock = false;
};

// Calls step(verb, arg, arg2) for each step of "verb arg arg2; verb arg; ...", each under a trace
// that names it.
template <typename Step> void forEachStep(const char *steps, Step step) {
    std::stringstream all(steps);
    for (std::string one; std::getline(all, one, ';');) {
        std::stringstream words(one);
        std::string verb, arg, arg2;
        words >> verb >> arg >> arg2;
        SCOPED_TRACE(one);
        step(verb, arg, arg2);
    }
}

// The keyboard's steps of a sequence: "down K", "up K", "repeat K", "mod K" (a modifier goes down if
// up, up if down), "caps", "flags K HEX" (a flags-changed event of K with those flags). False for
// any other verb.
inline bool typeStep(Keyboard &keyboard, const std::string &verb, const std::string &arg,
                     const std::string &arg2) {
    if (verb == "down" || verb == "up" || verb == "repeat") {
        keyboard.key(std::stoi(arg), verb != "up", verb == "repeat");
    } else if (verb == "mod") {
        keyboard.modifier(std::stoi(arg));
    } else if (verb == "caps") {
        keyboard.capsLock();
    } else if (verb == "flags") {
        Keyboard::flagsChanged(std::stoi(arg), std::stoull(arg2, nullptr, 16));
    } else {
        return false;
    }
    return true;
}

// The fixture of a table of sequences on real registrations: the simulated clock, a tap time-out
// a sequence can trip, and the session, keyboard and registry left as they were found.
template <typename Sequence> class SequenceTable : public ::testing::TestWithParam<Sequence> {
protected:
    void SetUp() override {
        VirtualSessionSetTapTimeout(300);
        useSimulatedClock(true);
    }
    void TearDown() override {
        VirtualSessionSetSecureInput(false);
        VirtualSessionSetKeyboardType(204);
        VirtualSessionSetWallClockOffset(0);
        keytest::releaseAllProcessors();
        useSimulatedClock(false);
    }
};

} // namespace hands
