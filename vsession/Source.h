// Run loop sources and timers. A tap's source lives as long as its tap; a version-0 source and a
// timer are counted (Object.h) and hold the context they were made with.
#pragma once

#include "Object.h"
#include "VirtualSession.h"

#include <atomic>

struct __CFRunLoopSource : vs::Counted {
    // A tap's source.
    explicit __CFRunLoopSource(CFMachPortRef owner) : vs::Counted(vs::Kind::Source), tap(owner) {}
    // A version-0 source.
    __CFRunLoopSource(CFIndex rank, const CFRunLoopSourceContext &c)
        : vs::Counted(vs::Kind::PerformSource), tap(nullptr), order(rank), context(c) {}
    // Null for a version-0 source.
    const CFMachPortRef tap;
    // The run loop that serves the source; null while it is in none. Changed under the session's
    // membership mutex and the loop's mutex.
    std::atomic<CFRunLoopRef> loop{nullptr};
    // The mode it was added in, for its cancel callback (membership mutex).
    CFStringRef mode = nullptr;
    // Version 0 only.
    const CFIndex order = 0;
    const CFRunLoopSourceContext context{};
    std::atomic<bool> signaled{false};
    std::atomic<bool> valid{true};
};

struct __CFRunLoopTimer : vs::Counted {
    __CFRunLoopTimer(CFAbsoluteTime date, CFTimeInterval every, CFIndex rank, CFRunLoopTimerCallBack call,
                     const CFRunLoopTimerContext &c)
        : vs::Counted(vs::Kind::Timer), interval(every), order(rank), callout(call), context(c),
          fireDate(date) {}
    const CFTimeInterval interval;
    const CFIndex order;
    const CFRunLoopTimerCallBack callout;
    const CFRunLoopTimerContext context;
    // Read by its loop under the loop's mutex; set from any thread, which then wakes the loop so
    // that it sleeps until the new date.
    std::atomic<CFAbsoluteTime> fireDate;
    std::atomic<bool> valid{true};
    // Set once, when the timer is added; a timer never moves to another loop.
    std::atomic<CFRunLoopRef> loop{nullptr};
    // Its callout runs (guarded by its loop's mutex): a run nested in the callout does not fire it.
    bool firing = false;
};

namespace vs {

// Calls an application's callback; an exception from it is logged and taken as a return.
template <typename Call> void callOut(Call &&call) noexcept {
    try {
        call();
    } catch (...) {
        VirtualSessionLog("virtual session: a run loop callback threw; it counts as returned");
    }
}

} // namespace vs
