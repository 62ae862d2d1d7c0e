// Run loops: one per thread, serving the deliveries queued on the taps whose sources they hold,
// version-0 sources and timers, on that thread in CFRunLoopRun.
#pragma once

#include "Object.h"
#include "Source.h"
#include "VirtualSession.h"

#include <condition_variable>
#include <vector>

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
// The session mutex is not held for these two.
// Takes a version-0 source out of whatever loop holds it, for good (CFRunLoopSourceInvalidate).
void leaveLoop(CFRunLoopSourceRef source);
// Takes a timer out of its loop, for good (CFRunLoopTimerInvalidate).
void leaveLoop(CFRunLoopTimerRef timer);

} // namespace vs
