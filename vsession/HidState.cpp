// The HID system state. Posters on many threads change it and any thread reads it, one key at a
// time: each key and the flags are atomics of their own, so a reader sees every key either before or
// after an event, never half-way.
#include "HidState.h"

#include "Event.h"

#include <atomic>
#include <cstddef>
#include <iterator>

namespace {

constexpr std::size_t kKeys = 256;
constexpr CGKeyCode kCapsLock = 57;

std::atomic<bool> g_down[kKeys];
std::atomic<CGEventFlags> g_flags{0};

// A modifier key: the device bit of its own side, the device bits of both sides, its class bit.
struct Modifier {
    CGEventFlags own;
    CGEventFlags pair;
    CGEventFlags group;
};

constexpr CGEventFlags kControlBits = 0x1 | 0x2000;
constexpr CGEventFlags kShiftBits = 0x2 | 0x4;
constexpr CGEventFlags kCommandBits = 0x8 | 0x10;
constexpr CGEventFlags kOptionBits = 0x20 | 0x40;

// Key codes 54 to 62; Caps Lock (57) has no device bit and is never down.
constexpr CGKeyCode kFirstModifier = 54;
constexpr Modifier kModifiers[] = {
    {0x10, kCommandBits, kCGEventFlagMaskCommand},   // 54 right Command
    {0x8, kCommandBits, kCGEventFlagMaskCommand},    // 55 Command
    {0x2, kShiftBits, kCGEventFlagMaskShift},        // 56 Shift
    {0, 0, 0},                                       // 57 Caps Lock
    {0x20, kOptionBits, kCGEventFlagMaskAlternate},  // 58 Option
    {0x1, kControlBits, kCGEventFlagMaskControl},    // 59 Control
    {0x4, kShiftBits, kCGEventFlagMaskShift},        // 60 right Shift
    {0x40, kOptionBits, kCGEventFlagMaskAlternate},  // 61 right Option
    {0x2000, kControlBits, kCGEventFlagMaskControl}, // 62 right Control
};

void setKey(std::int64_t key, bool down) {
    if (key >= 0 && static_cast<std::size_t>(key) < kKeys && key != kCapsLock) {
        g_down[key].store(down, std::memory_order_relaxed);
    }
}

// The combined-session state is the HID state here: the session has no other source of events.
bool knows(CGEventSourceStateID stateID) {
    return stateID == kCGEventSourceStateHIDSystemState || stateID == kCGEventSourceStateCombinedSessionState;
}

} // namespace

namespace vs {

void enterHidState(CGEventRef event) {
    const std::int64_t key = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
    const CGEventFlags flags = event->flags;
    switch (event->type) {
    case kCGEventKeyDown:
        setKey(key, true);
        break;
    case kCGEventKeyUp:
        setKey(key, false);
        break;
    case kCGEventFlagsChanged:
        if (key >= kFirstModifier &&
            key < kFirstModifier + static_cast<std::int64_t>(std::size(kModifiers))) {
            const Modifier &m = kModifiers[key - kFirstModifier];
            // Its own device bit tells when the event carries either side's; else the class bit.
            setKey(key, (flags & m.pair) != 0 ? (flags & m.own) != 0 : (flags & m.group) != 0);
        }
        break;
    default:
        break;
    }
    g_flags.store(flags, std::memory_order_relaxed);
}

} // namespace vs

extern "C" {

bool CGEventSourceKeyState(CGEventSourceStateID stateID, CGKeyCode key) {
    return knows(stateID) && key < kKeys && g_down[key].load(std::memory_order_relaxed);
}

CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID) {
    return knows(stateID) ? g_flags.load(std::memory_order_relaxed) : 0;
}

} // extern "C"
