// What a loop tells the viewer about its capture (CaptureStateHandler.captureStateChanged), each
// value as CaptureState.java numbers it. A loop tells only changes, on its own thread, and never
// while it judges a key: at focus served, secure input seen, a tap disabled, and its end.
#pragma once

#include <cstdint>

enum class CaptureState : std::uint8_t {
    Capturing = 1,     // the window has focus and its tap listens
    NotFocused = 2,    // keys go to the Mac; a loop begins so
    SecureInput = 3,   // paused: another application has secure event input on
    UserInputOff = 4,  // user input disabled the tap three times: off until focus returns
    TimedOut = 5,      // the tap timed out (a slow handler) and is on again
    AccessMissing = 6, // no Accessibility permission: told by the Java side, which sees the refusal
    Ended = 7,         // the loop has ended
};
