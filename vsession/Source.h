// Run loop sources and timers, all counted (Object.h). A tap's source holds a reference to its tap;
// a version-0 source and a timer hold the context they were made with.
#pragma once

#include "Object.h"
#include "VirtualSession.h"

#include <atomic>
#include <cstdint>

struct __CFRunLoopSource : vs::Counted {
    // A tap's source. The caller has taken the reference it holds to the tap.
    explicit __CFRunLoopSource(CFMachPortRef owner) : vs::Counted(vs::Kind::Source), tap(owner) {}
    // A version-0 source.
    __CFRunLoopSource(CFIndex rank, const CFRunLoopSourceContext &c)
        : vs::Counted(vs::Kind::PerformSource), tap(nullptr), order(rank), context(c) {}
    // Null for a version-0 source.
    const CFMachPortRef tap;
    // The run loop that serves the source, null while it is in none, and the mode it was added in
    // (for its cancel callback). Session mutex.
    CFRunLoopRef loop = nullptr;
    CFStringRef mode = nullptr;
    // Version 0 only.
    const CFIndex order = 0;
    const CFRunLoopSourceContext context{};
    // Set by CFRunLoopSourceSignal without the lock, so that a signal never waits.
    std::atomic<bool> signaled{false};
    std::atomic<bool> valid{true};
};

struct __CFRunLoopTimer : vs::Counted {
    __CFRunLoopTimer(CFAbsoluteTime date, CFTimeInterval every, CFIndex rank, CFRunLoopTimerCallBack call,
                     const CFRunLoopTimerContext &c)
        : vs::Counted(vs::Kind::Timer), interval(every), order(rank), callout(call), context(c),
          fireDate(date) {}
    const CFTimeInterval interval;
    // Order of creation, for timers due at the same instant on different loops.
    std::uint64_t sequence = 0;
    const CFIndex order;
    const CFRunLoopTimerCallBack callout;
    const CFRunLoopTimerContext context;
    // Session mutex, as are the fields below; whoever changes the date wakes the loop so that it
    // sleeps until the new one.
    CFAbsoluteTime fireDate;
    std::atomic<bool> valid{true};
    // Set once, when the timer is added; a timer never moves to another loop.
    CFRunLoopRef loop = nullptr;
    // Its callout runs: a run nested in the callout does not fire it.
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
