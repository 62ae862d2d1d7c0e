// The session's settings that other parts of the session read.
#pragma once

#include <chrono>

#include "VirtualSession.h"

namespace vs {

// How long a post waits for a tap on another thread to answer.
std::chrono::milliseconds tapTimeout();
// Whether secure event input is on: key-down and key-up events then reach no tap.
bool secureInput();

// The gestalt type of the virtual keyboard, carried by every key event posted without one.
int16_t keyboardType();
// Key down, key up and flags changed.
inline bool isKeyEvent(CGEventType type) {
    return type == kCGEventKeyDown || type == kCGEventKeyUp || type == kCGEventFlagsChanged;
}

} // namespace vs
