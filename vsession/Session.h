// The one mutex of the session's run loops, taps, sources, timers and deliveries. One lock for all of
// them lets a wait for the whole session (VirtualSessionSettle) see every loop, tap and post at one
// instant, and lets a delivery stay with its tap when the tap's source moves between loops. No
// callback of an application is ever called with it held.
#pragma once

#include <mutex>

namespace vs {

std::mutex &sessionMutex();
using Lock = std::unique_lock<std::mutex>;

} // namespace vs
