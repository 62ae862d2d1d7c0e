// Run loops: one per thread, serving the deliveries queued on the taps whose sources they hold,
// version-0 sources and timers, on that thread in CFRunLoopRun.
#pragma once

#include "Object.h"
#include "Source.h"
#include "VirtualSession.h"

#include <condition_variable>
#include <cstdint>
#include <vector>

namespace vs {
struct Delivery;
}

struct __CFRunLoop : vs::Object {
    __CFRunLoop() : vs::Object(vs::Kind::RunLoop) {}
    // Everything here is guarded by the session mutex.
    std::condition_variable wake;
    // CFRunLoopRun calls in progress on the owning thread.
    int depth = 0;
    // Set only while the loop runs: a stop sent to a loop that is not running is lost.
    bool stopPending = false;
    // A CFRunLoopWakeUp that the loop has not woken for yet; one sent before the loop runs wakes its
    // first sleep at once, as the wake-up message would wait in its port on a Mac.
    bool wakePending = false;
    // What the sleeping loop waits for changed (a timer added or rescheduled, a source or timer
    // taken out): it looks again, without counting that as a wake-up.
    bool rearm = false;
    // Inside CFRunLoopRun with nothing to do.
    bool sleeping = false;
    // The taps' sources in it, and its version-0 sources in order; the loop holds a reference to
    // each, and to each timer.
    std::vector<CFRunLoopSourceRef> tapSources;
    std::vector<CFRunLoopSourceRef> performers;
    std::vector<CFRunLoopTimerRef> timers;
    // The time its timers are due by while the clock is simulated: the clock advances loop by loop,
    // in time order, so that two loops never fire timers of the same instant at once.
    CFAbsoluteTime clockSeen = 0.0;
    // Callbacks in progress on its thread (nested ones included), the number of the outermost, and
    // how many have begun: a clock advance leaves aside the callbacks that ran before it.
    int inCallback = 0;
    std::uint64_t outermostCallback = 0;
    std::uint64_t callbacksBegun = 0;
    // The answer its thread waits for in a post, if it waits for one, and the delivery whose
    // callback it runs, if it runs one.
    vs::Delivery *awaiting = nullptr;
    vs::Delivery *serving = nullptr;
};

namespace vs {

// The calling thread's run loop, or null when it has not asked for one.
CFRunLoopRef currentLoopIfAny();
// The session mutex is held for the rest.
// Inside CFRunLoopRun on its thread.
inline bool running(CFRunLoopRef loop) {
    return loop != nullptr && loop->depth > 0;
}
// Takes a tap's source out of `from`, or out of whichever loop holds it when `from` is null.
void leaveLoop(CFRunLoopSourceRef tapSource, CFRunLoopRef from);
// Every loop ever made.
const std::vector<CFRunLoopRef> &allLoops();
// The loops inside CFRunLoopRun now, in the order they began: what a wait for the session and the
// clock look at, so that their cost follows the loops that run, not every thread that ever ran one.
const std::vector<CFRunLoopRef> &runningLoops();
// The time by which the loop's timers are due: the simulated clock as the loop has seen it, or now.
CFAbsoluteTime loopNow(CFRunLoopRef loop);
// The sleeping loop looks at what it waits for again.
void rearm(CFRunLoopRef loop);
// Sleeping inside CFRunLoopRun with nothing it could serve: no wake-up or stop it has not seen, no
// delivery queued on its taps, no timer due. A signaled source does not count (see
// VirtualSessionSettle).
bool asleepWithNothingDue(CFRunLoopRef loop);
// The session mutex is not held for these two.
// Takes a version-0 source out of whatever loop holds it, for good (CFRunLoopSourceInvalidate).
void leaveLoop(CFRunLoopSourceRef source);
// Takes a timer out of its loop, for good (CFRunLoopTimerInvalidate).
void leaveLoop(CFRunLoopTimerRef timer);

} // namespace vs
