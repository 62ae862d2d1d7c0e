// Taps, the deliveries queued on them, the table of listed taps and the order in which events meet
// them.
#pragma once

#include "Object.h"
#include "Source.h"
#include "VirtualSession.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace vs {

// One callback call asked of a tap: an event for its callback, or a tap-disabled notification. It
// waits on its tap, as a message waits in a port, until a running loop that holds the tap's source
// takes it; so it stays with the tap when the source moves to another loop or to none. Every field
// but the constants is guarded by the session mutex.
struct Delivery {
    enum class State { Queued, Running, Answered, PassedOver };
    // Holds a reference to the tap for its own life.
    Delivery(CFMachPortRef t, CGEventType ty, CGEventRef ev, bool wait);
    ~Delivery();
    Delivery(const Delivery &) = delete;
    Delivery &operator=(const Delivery &) = delete;
    const CFMachPortRef tap;
    CGEventType type;
    // Owned by the delivery: a copy of the travelling event, or a notification.
    CGEventRef event;
    State state = State::Queued;
    // The callback's answer, once Answered; then the waiter owns it and `event`.
    CGEventRef answer = nullptr;
    // False once nobody waits for the answer: the loop then disposes of answer and event itself.
    bool waited;
    // A time-out notification to send the tap once its late callback has returned.
    CGEventRef lateNotice = nullptr;
    // Arrival order, across every tap: a loop serves the oldest delivery of its taps first.
    std::uint64_t sequence = 0;
    std::chrono::steady_clock::time_point queuedAt;
    std::condition_variable done;
    // While a waiter waits by the simulated clock: when its time-out falls due, and whether a clock
    // advance has passed it.
    bool simulatedWait = false;
    CFAbsoluteTime deadline = 0.0;
    bool expired = false;
};

} // namespace vs

struct __CFMachPort : vs::Counted {
    __CFMachPort(std::uint32_t number, CGEventTapLocation where, bool listen, CGEventMask interest,
                 CGEventTapCallBack call, void *info);
    ~__CFMachPort();
    __CFMachPort(const __CFMachPort &) = delete;
    __CFMachPort &operator=(const __CFMachPort &) = delete;
    const std::uint32_t id;
    const CGEventTapLocation location;
    const bool listenOnly;
    const CGEventMask mask;
    const CGEventTapCallBack callback;
    void *const userInfo;
    // A new tap is on, as on macOS; it still sees nothing until its source is in a running loop.
    // Changed under the session mutex; read without it where a stale answer only costs a look.
    std::atomic<bool> enabled{true};
    // Session mutex, as are the fields below. Listed in the window server's table until invalidated.
    bool valid = true;
    // Its source while both are valid; the tap holds a reference to it, as the source holds one to
    // the tap. Every CFMachPortCreateRunLoopSource gives this one.
    CFRunLoopSourceRef source = nullptr;
    // Deliveries not yet taken by a loop, oldest first.
    std::deque<std::shared_ptr<vs::Delivery>> pending;
    // How long its answers took, from the delivery's arrival to the callback's return (microseconds).
    double minLatency = 0.0;
    double maxLatency = 0.0;
    double totalLatency = 0.0;
    std::uint64_t answers = 0;
};

namespace vs {

// The listed taps an event posted at `from` travels through, in order, each with a reference that the
// caller releases.
std::vector<CFMachPortRef> tapsOnRoute(CGEventTapLocation from);
// Whether the tap's mask takes posted events of that type. (The session's own notifications do not
// ask: they go to the tap whatever its mask.)
bool takesType(CFMachPortRef tap, CGEventType type);
bool isNotification(CGEventType type);
// Calls the tap's callback. An exception from it is logged and counts as passing the event on.
CGEventRef invokeTap(CFMachPortRef tap, CGEventType type, CGEventRef event);

// The rest are called with the session mutex held.
// The loop that holds the tap's source, or null.
CFRunLoopRef servingLoop(CFMachPortRef tap);
// Queues the delivery on its tap and wakes the loop that serves it.
void enqueue(const std::shared_ptr<Delivery> &delivery);
// Takes the tap's queued deliveries out without making them (their waiters go on without them):
// those of events only, or notifications too.
void passOverQueued(CFMachPortRef tap, bool notificationsToo);
// The delivery is not made: its waiter goes on without it, or nobody waits and it is dropped.
void passOver(Delivery &delivery);
// Wakes whoever waits on the tap's queued deliveries, so that they look again.
void wakeWaiters(CFMachPortRef tap);
// Notes how long an answer took.
void noteLatency(CFMachPortRef tap, std::chrono::steady_clock::duration took);

} // namespace vs
