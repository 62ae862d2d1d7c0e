// Shared pieces of the keyboard tests: a fresh processor bound to a recording Java handler, and
// events made through the virtual session as a Mac program would make them.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <vector>

#include "JvmHarness.h"
#include "keyboard/KeyEventFilter.h"
#include "keyboard/KeyEventProcessor.h"

namespace keytest {

constexpr CGEventFlags kNoModifiers = kCGEventFlagMaskNonCoalesced; // 0x100
constexpr CGEventFlags kCaps = kCGEventFlagMaskAlphaShift;          // 0x10000

// An event of any type with the given key code and flags; the caller releases it.
inline CGEventRef makeEvent(CGEventType type, int keyCode, CGEventFlags flags) {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(keyCode), true);
    CGEventSetType(event, type);
    CGEventSetIntegerValueField(event, kCGKeyboardEventKeycode, keyCode);
    CGEventSetFlags(event, flags);
    return event;
}

// What the filter did with one event: 'D' deleted (null), 'P' passed on (the event itself).
inline char filterOnce(CGEventType type, int keyCode, CGEventFlags flags) {
    CGEventRef event = makeEvent(type, keyCode, flags);
    CGEventRef result = cgEventCallback(nullptr, type, event, nullptr);
    char outcome = result == nullptr ? 'D' : (result == event ? 'P' : '?');
    CFRelease(event);
    return outcome;
}

// Detaches every listed processor through a pin, which frees it: a test leaves nothing behind
// (the library never frees listed processors itself, not even at exit).
inline void releaseAllProcessors() {
    std::vector<long long> ids;
    MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
    for (KeyEventProcessor *p : KeyEventProcessor::m_instanceList) {
        ids.push_back(p->m_windowId);
    }
    lock.releaseLock();
    for (long long id : ids) {
        ProcessorPin pin;
        KeyEventProcessor::getInstanceForWindow(id, &pin)->detachListener();
    }
}

// Every test of a suite built on this leaves no processor behind.
class ReleasesProcessors : public ::testing::Test {
protected:
    void TearDown() override { releaseAllProcessors(); }
};

// A processor for its own window number with a RecordingHandler bound through the test thread's
// env. The JVM and the library's globals live for the whole process; each test runs in a process
// of its own.
class BoundProcessor : public ::testing::Test {
protected:
    void SetUp() override {
        env = jvmtest::env();
        handler = jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler");
        ASSERT_NE(handler, nullptr);
        kep = KeyEventProcessor::getInstanceForWindow(0x5150);
        ASSERT_NE(kep, nullptr);
        ASSERT_EQ(kep->setCallbackObject(handler, env), 0);
    }
    void TearDown() override {
        releaseAllProcessors();
        env->DeleteLocalRef(handler);
    }

    std::string calls() { return jvmtest::callString(env, handler, "calls"); }

    JNIEnv *env = nullptr;
    jobject handler = nullptr;
    KeyEventProcessor *kep = nullptr;
};

} // namespace keytest
