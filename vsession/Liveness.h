// Waiting for the session to reach a state: a run loop inside CFRunLoopRun, a number of live taps.
// Whatever changes what is live (a loop starting or ending, a tap switched on or off, a source
// added) calls stateChanged; a waiter re-checks its condition after each change.
#pragma once

#include <cstdint>
#include <functional>

namespace vs {

// Takes only a mutex of its own, so it may be called with any other lock of the session held.
void stateChanged();
// Calls ready() with no lock of this file held; true when it held within the time.
bool waitUntil(const std::function<bool()> &ready, std::int32_t milliseconds);

} // namespace vs
