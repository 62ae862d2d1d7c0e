// The session's clock: real time, or a simulated clock that only VirtualSessionAdvanceClock moves;
// and the bookkeeping of posts that a wait for the whole session looks at.
#pragma once

#include "Session.h"
#include "VirtualSession.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vs {

struct Delivery;

// Dates within a microsecond of the simulated clock count as reached: the same instant reached by
// other steps (ten of 0.1 s, one of 1 s) may differ in its last bits, which for a date of this century
// are a tenth of a microsecond.
constexpr double kClockSlack = 1e-6;

// Whether the clock is simulated (read without the lock).
bool simulated();
// The simulated time (read without the lock).
CFAbsoluteTime simulatedNow();
// Real time, as CFAbsoluteTimeGetCurrent gives it when the clock is not simulated.
CFAbsoluteTime realNow();
// What the wall clock is set apart from the clock the session keeps: fire dates given and read
// through the API are wall-clock dates.
CFTimeInterval wallOffset();
// Order of creation across timers and deliveries: ties in time are taken in this order.
std::uint64_t nextSequence();
// Waits until `ready` holds, at most that long in real time; meanwhile whatever may make the session
// idle (a loop going to sleep, a post ending or beginning to wait) says so.
bool awaitIdleState(const std::function<bool()> &ready, std::int32_t milliseconds);
// The session mutex is held for the rest.
// Says that the session may have become idle, to whoever waits for that, once the mutex is let go:
// woken with it held, the waiter would only wait for it.
void announce();
// A post (or a user-input disable that waits) begins and ends its travel.
void travelBegins();
void travelEnds();
// Waits until the delivery is answered or passed over (true), or its time-out passes (false): by the
// simulated clock when it is on as the wait begins, by real time otherwise.
bool awaitAnswer(Delivery &delivery, Lock &lock, std::chrono::milliseconds timeout);
// A callback begins or ends on the loop's thread.
void callbackBegins(CFRunLoopRef loop);
void callbackEnds(CFRunLoopRef loop);

} // namespace vs
