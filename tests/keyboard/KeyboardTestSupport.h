// Shared pieces of the keyboard tests: a fresh processor bound to a recording Java handler, and
// events made through the virtual session as a Mac program would make them.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "JvmHarness.h"
#include "StdoutCapture.h"
#include "keyboard/KeyEventFilter.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/Registration.h"
#include "keyboard/WindowRegistry.h"
#include "tracing/VMCTrace.h"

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

// A tap on the filter that no run loop serves, for a loop that the test runs by hand. Never
// released: the test ends with the process.
inline CFMachPortRef makeFilterTap() {
    return CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                            CGEventMaskBit(kCGEventKeyDown), cgEventCallback, nullptr);
}

// Makes the calling thread the event loop thread of `kep`, with a tap of its own, as
// startProcessingEvents does around its run loop, but without running the loop: the test calls the
// filter itself. Requests from other threads wait for the next event.
class LoopOnThisThread {
public:
    LoopOnThisThread(KeyEventProcessor &kep, JNIEnv *env) : m_registration(kep, makeFilterTap(), env) {}

    // Serves what other threads asked, as a running loop's wake-up does before the next key.
    void serve() { m_registration.loop().serveRequests(); }
    EventLoop &eventLoop() { return m_registration.loop(); }

private:
    LoopRegistration m_registration;
};

// What the filter did with one event: 'D' deleted (null), 'P' passed on (the event itself).
inline char filterOnce(CGEventType type, int keyCode, CGEventFlags flags) {
    CGEventRef event = makeEvent(type, keyCode, flags);
    CGEventRef result = cgEventCallback(nullptr, type, event, nullptr);
    char outcome = result == nullptr ? 'D' : (result == event ? 'P' : '?');
    CFRelease(event);
    return outcome;
}

// The standard-output trace that `action` writes at level 4, without the "(qvelKVMIO) TID[n]:: "
// that opens each record (a record may start in the middle of a line: some lines have no line
// feed). With `maskAddresses`, whatever follows "0x" on a line becomes "ADDR", so that lines with
// pointers compare.
inline std::string traced(const std::function<void()> &action, bool maskAddresses = false) {
    VMCTrace::m_nTrace = 4;
    testsupport::StdoutCapture capture;
    action();
    const std::string out = capture.finish();
    VMCTrace::m_nTrace = 0;
    std::string text;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t header = out.find("(qvelKVMIO) TID[", at);
        text += out.substr(at, header - at);
        if (header == std::string::npos) {
            break;
        }
        at = out.find(":: ", header) + 3;
    }
    if (!maskAddresses) {
        return text;
    }
    for (std::size_t hex = 0; (hex = text.find("0x", hex)) != std::string::npos;) {
        text.replace(hex, text.find('\n', hex) - hex, "ADDR");
        hex += 4;
    }
    return text;
}

// The lines of `text` that start with one of `prefixes`.
inline std::string linesStartingWith(const std::string &text, std::initializer_list<const char *> prefixes) {
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        for (const char *prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0) {
                kept += line;
            }
        }
        at = end;
    }
    return kept;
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
        WindowRegistry::detachListener(*WindowRegistry::getInstanceForWindow(id, &pin));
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
        kep = WindowRegistry::getInstanceForWindow(0x5150);
        ASSERT_NE(kep, nullptr);
        ASSERT_EQ(WindowRegistry::setCallbackObject(*kep, handler, env), 0);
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

// A BoundProcessor whose test thread is the processor's event loop thread, as the platform's
// delivery always is: the test calls the filter itself. The loop takes the handler bound when it
// begins; a test that binds another makes its loop again (remakeLoop).
class BoundLoop : public BoundProcessor {
protected:
    void SetUp() override {
        BoundProcessor::SetUp();
        remakeLoop();
    }
    void TearDown() override {
        loop.reset();
        BoundProcessor::TearDown();
    }
    void remakeLoop() {
        loop.reset();
        loop = std::make_unique<LoopOnThisThread>(*kep, env);
    }

    std::unique_ptr<LoopOnThisThread> loop;
};

} // namespace keytest
