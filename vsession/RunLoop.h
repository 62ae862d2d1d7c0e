// Run loops: one per thread, a queue of deliveries served by CFRunLoopRun on that thread.
#pragma once

#include "Object.h"
#include "VirtualSession.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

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

} // namespace vs

struct __CFRunLoop : vs::Object {
    __CFRunLoop() : vs::Object(vs::Kind::RunLoop) {}
    std::mutex mutex; // guards the fields below and the deliveries queued here
    std::condition_variable wake;
    // CFRunLoopRun calls in progress on the owning thread. Changed under `mutex`; a post reads it
    // without the lock first, so that the taps of the many loops that have ended cost it nothing.
    std::atomic<int> depth{0};
    bool stopPending = false;
    int sources = 0;
    std::deque<std::shared_ptr<vs::Delivery>> queue;
};
