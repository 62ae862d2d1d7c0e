// The session's settings that other parts of the session read.
#pragma once

#include <chrono>

namespace vs {

// How long a post waits for a tap on another thread to answer.
std::chrono::milliseconds tapTimeout();
// Whether secure event input is on: key-down and key-up events then reach no tap.
bool secureInput();

} // namespace vs
