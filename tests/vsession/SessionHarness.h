// Test tools for the virtual session: taps that record what they see, threads that run a loop for
// them, and a fixture that cleans up after each case.
#pragma once

#include "ListedTaps.h"
#include "VirtualSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vstest {

constexpr CGEventMask kKeyEvents =
    CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) | CGEventMaskBit(kCGEventFlagsChanged);
constexpr std::int32_t kWaitMs = 20000;
constexpr auto kWait = std::chrono::milliseconds(kWaitMs);

// One callback call as a tap saw it.
struct Seen {
    std::string tap;
    CGEventType type;
    std::int64_t key;
    CGEventFlags flags;
    std::thread::id thread;
};

// Everything the probes of one test saw, in the order they saw it.
class Journal {
public:
    void add(Seen seen) {
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.push_back(std::move(seen));
        changed_.notify_all();
    }
    void mark(const std::string &what) { add({what, kCGEventNull, 0, 0, std::this_thread::get_id()}); }
    std::vector<Seen> all() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_;
    }
    // "tap:key" per call, the shortest way to compare a travel.
    std::vector<std::string> route() const {
        std::vector<std::string> out;
        for (const Seen &s : all()) {
            out.push_back(s.tap + ":" + std::to_string(s.key));
        }
        return out;
    }
    std::size_t count(const std::string &tap, CGEventType type) const {
        std::size_t n = 0;
        for (const Seen &s : all()) {
            n += s.tap == tap && s.type == type ? 1 : 0;
        }
        return n;
    }
    bool waitFor(const std::function<bool(const std::vector<Seen> &)> &ready) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return ready(seen_); });
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// A one-shot gate: wait() blocks until open().
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// What a probe's callback answers, after recording the call. Null: pass the event on.
using Behaviour = std::function<CGEventRef(CGEventType, CGEventRef)>;

struct Probe {
    std::string name;
    Journal *journal;
    Behaviour behaviour;
    CFMachPortRef tap = nullptr;
    std::uint32_t id = 0;
};

inline CGEventRef probeCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void *userInfo) {
    auto *probe = static_cast<Probe *>(userInfo);
    probe->journal->add({probe->name, type, CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode),
                         CGEventGetFlags(event), std::this_thread::get_id()});
    return probe->behaviour ? probe->behaviour(type, event) : event;
}

// Adds the taps' sources to the loop, which then holds the only reference to each.
inline void addSources(CFRunLoopRef loop, const std::vector<CFMachPortRef> &taps) {
    for (CFMachPortRef tap : taps) {
        CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
        CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
        CFRelease(source);
    }
}

// A thread that adds the given taps' sources to its own run loop and runs it until stopped.
class LoopThread {
public:
    explicit LoopThread(std::vector<CFMachPortRef> taps) {
        std::promise<CFRunLoopRef> ready;
        std::future<CFRunLoopRef> started = ready.get_future();
        thread_ = std::thread([taps, ready = std::move(ready)]() mutable {
            CFRunLoopRef loop = CFRunLoopGetCurrent();
            addSources(loop, taps);
            ready.set_value(loop);
            CFRunLoopRun();
        });
        id_ = thread_.get_id();
        loop_ = started.get();
        EXPECT_TRUE(VirtualSessionWaitForRunLoop(loop_, kWaitMs));
    }
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;

    // Stops the loop and waits until its CFRunLoopRun has returned.
    void stop() {
        if (thread_.joinable()) {
            CFRunLoopStop(loop_);
            thread_.join();
        }
    }
    std::thread::id id() const { return id_; }
    CFRunLoopRef loop() const { return loop_; }

private:
    std::thread thread_;
    std::thread::id id_;
    CFRunLoopRef loop_ = nullptr;
};

// A thread whose run loop holds the given taps' sources and runs only while told to. Between two runs
// the loop keeps its sources, as a thread does that is busy elsewhere or has not started its loop.
class PausableLoop {
public:
    explicit PausableLoop(std::vector<CFMachPortRef> taps) {
        std::promise<CFRunLoopRef> ready;
        std::future<CFRunLoopRef> started = ready.get_future();
        thread_ = std::thread([this, taps, ready = std::move(ready)]() mutable {
            CFRunLoopRef loop = CFRunLoopGetCurrent();
            addSources(loop, taps);
            ready.set_value(loop);
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                changed_.wait(lock, [this] { return quit_ || runs_ > ran_; });
                if (quit_) {
                    return;
                }
                lock.unlock();
                CFRunLoopRun();
                lock.lock();
                ++ran_;
                changed_.notify_all();
            }
        });
        id_ = thread_.get_id();
        loop_ = started.get();
    }
    ~PausableLoop() {
        pause();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    PausableLoop(const PausableLoop &) = delete;
    PausableLoop &operator=(const PausableLoop &) = delete;

    // Starts a run of the loop and returns once it is inside CFRunLoopRun.
    void run() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++runs_;
            changed_.notify_all();
        }
        EXPECT_TRUE(VirtualSessionWaitForRunLoop(loop_, kWaitMs));
    }
    // Starts a run and does not wait for it.
    void start() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++runs_;
        changed_.notify_all();
    }
    // Stops the run in progress, if any, and returns once CFRunLoopRun has returned.
    void pause() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (ran_ < runs_) {
            CFRunLoopStop(loop_); // lost while the run has not begun: sent again until it ends
            changed_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
    std::thread::id id() const { return id_; }
    CFRunLoopRef loop() const { return loop_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int runs_ = 0;
    int ran_ = 0;
    bool quit_ = false;
    std::thread thread_;
    std::thread::id id_;
    CFRunLoopRef loop_ = nullptr;
};

using testsupport::listedTaps;

inline std::set<std::uint32_t> listedIds() {
    std::set<std::uint32_t> ids;
    for (const CGEventTapInformation &info : listedTaps()) {
        ids.insert(info.eventTapID);
    }
    return ids;
}

// The ID of the one tap listed now that was not listed `before` (0, failing the test, otherwise): a
// tap's ID is known only from the list, as on a Mac.
inline std::uint32_t newTapId(const std::set<std::uint32_t> &before) {
    std::vector<std::uint32_t> fresh;
    for (std::uint32_t id : listedIds()) {
        if (before.count(id) == 0) {
            fresh.push_back(id);
        }
    }
    EXPECT_EQ(fresh.size(), 1u);
    return fresh.size() == 1 ? fresh[0] : 0;
}

// The listed entry of the tap with that ID; fails the test when it is not listed.
inline CGEventTapInformation listing(std::uint32_t id) {
    for (const CGEventTapInformation &info : listedTaps()) {
        if (info.eventTapID == id) {
            return info;
        }
    }
    ADD_FAILURE() << "tap " << id << " is not listed";
    return {};
}

// A perform or timer callback that records its call in the journal, then does `also`.
struct Callee {
    std::string name;
    Journal *journal;
    std::function<void()> also;
    void called() {
        journal->add({name, kCGEventNull, 0, 0, std::this_thread::get_id()});
        if (also) {
            also();
        }
    }
};

inline void performCallee(void *info) {
    static_cast<Callee *>(info)->called();
}

inline void timerCallee(CFRunLoopTimerRef, void *info) {
    static_cast<Callee *>(info)->called();
}

inline CFRunLoopSourceRef makeSource(Callee &callee, CFIndex order = 0) {
    CFRunLoopSourceContext context{};
    context.info = &callee;
    context.perform = performCallee;
    return CFRunLoopSourceCreate(kCFAllocatorDefault, order, &context);
}

inline CFRunLoopTimerRef makeTimer(Callee &callee, CFAbsoluteTime fireDate, CFTimeInterval interval) {
    CFRunLoopTimerContext context{};
    context.info = &callee;
    return CFRunLoopTimerCreate(kCFAllocatorDefault, fireDate, interval, 0, 0, timerCallee, &context);
}

// Posts a keyboard event and releases it, as a driver of the session does.
inline void postKey(CGEventTapLocation where, CGKeyCode key, bool down = true,
                    CGEventFlags flags = kCGEventFlagMaskNonCoalesced) {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, key, down);
    CGEventSetFlags(event, flags);
    CGEventPost(where, event);
    CFRelease(event);
}

// The taps made by a case's tap() are torn down at its end (switched off, invalidated, released) once
// their loops have stopped, so that nothing a case leaves behind reaches the next one in the same
// process; the settings go back to their defaults.
class SessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        loops_.clear();
        for (const auto &probe : probes_) {
            if (probe->tap != nullptr) {
                CGEventTapEnable(probe->tap, false);
                CFMachPortInvalidate(probe->tap);
                CFRelease(probe->tap);
            }
        }
        VirtualSessionSetTapTimeout(1000);
        VirtualSessionSetAccessibility(true, true);
        VirtualSessionSetSecureInput(false);
    }

    // A probe for a tap that the case makes, and tears down, itself.
    Probe &probe(const std::string &name, Behaviour behaviour = {}) {
        probes_.push_back(std::make_unique<Probe>(Probe{name, &journal, std::move(behaviour)}));
        return *probes_.back();
    }

    CFMachPortRef tap(const std::string &name, CGEventTapLocation where, CGEventTapPlacement place,
                      CGEventTapOptions options = kCGEventTapOptionDefault, CGEventMask mask = kKeyEvents,
                      Behaviour behaviour = {}) {
        Probe &made = probe(name, std::move(behaviour));
        const std::set<std::uint32_t> before = listedIds();
        made.tap = CGEventTapCreate(where, place, options, mask, probeCallback, &made);
        EXPECT_NE(made.tap, nullptr) << name;
        made.id = made.tap == nullptr ? 0 : newTapId(before);
        return made.tap;
    }

    // The listed ID of a tap made by tap().
    std::uint32_t idOf(CFMachPortRef made) const {
        for (const auto &probe : probes_) {
            if (probe->tap == made) {
                return probe->id;
            }
        }
        ADD_FAILURE() << "not made by tap()";
        return 0;
    }

    LoopThread &serve(std::vector<CFMachPortRef> taps) {
        loops_.push_back(std::make_unique<LoopThread>(std::move(taps)));
        return *loops_.back();
    }

    Journal journal;

private:
    std::vector<std::unique_ptr<Probe>> probes_;
    std::vector<std::unique_ptr<LoopThread>> loops_;
};

} // namespace vstest
