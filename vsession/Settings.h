// The session's settings that other parts of the session read.
#pragma once

#include <chrono>

namespace vs {

// How long a post waits for a tap on another thread to answer.
std::chrono::milliseconds tapTimeout();

} // namespace vs
