// Run loops: one per thread, with a queue of deliveries, version-0 sources and timers, served by
// CFRunLoopRun on that thread.
#pragma once

#include "Object.h"
#include "Source.h"
#include "VirtualSession.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace vs {

// One callback call that a thread asks of a tap on another thread's loop. The fields below `event`
// are guarded by the mutex of the loop it is queued on.
struct Delivery {
    enum class State { Queued, Running, Answered, PassedOver };
    Delivery(CFMachPortRef t, CGEventType ty, CGEventRef ev) : tap(t), type(ty), event(ev) {}
    const CFMachPortRef tap;
    CGEventType type;
    // Owned by the delivery: a copy of the travelling event, or a notification.
    CGEventRef event;
    State state = State::Queued;
    // The callback's answer, once Answered; then the waiter owns it and `event`.
    CGEventRef answer = nullptr;
    // False once nobody waits for the answer: the loop then disposes of answer and event itself.
    bool waited = true;
    // A time-out notification to send the tap once its late callback has returned.
    CGEventRef lateNotice = nullptr;
    std::condition_variable done;
};

// The calling thread's run loop, or null when it has not asked for one.
CFRunLoopRef currentLoopIfAny();
bool isRunning(CFRunLoopRef loop);
// Takes a version-0 source out of whatever loop holds it, for good (CFRunLoopSourceInvalidate).
void leaveLoop(CFRunLoopSourceRef source);
// Takes a timer out of its loop, for good (CFRunLoopTimerInvalidate).
void leaveLoop(CFRunLoopTimerRef timer);
// Tells the timer's loop, if any, that its fire date changed, so that it sleeps until the new one.
void rearm(CFRunLoopTimerRef timer);

} // namespace vs

struct __CFRunLoop : vs::Object {
    __CFRunLoop() : vs::Object(vs::Kind::RunLoop) {}
    std::mutex mutex; // guards the fields below and the deliveries queued here
    std::condition_variable wake;
    // CFRunLoopRun calls in progress on the owning thread. Changed under `mutex`; a post reads it
    // without the lock first, so that the taps of the many loops that have ended cost it nothing.
    std::atomic<int> depth{0};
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
    int tapSources = 0;
    // Version-0 sources in order; the loop holds a reference to each, and to each timer.
    std::vector<CFRunLoopSourceRef> performers;
    std::vector<CFRunLoopTimerRef> timers;
    std::deque<std::shared_ptr<vs::Delivery>> queue;
};
