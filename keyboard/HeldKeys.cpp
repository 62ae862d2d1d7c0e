#include "keyboard/HeldKeys.h"

KeySides::KeySides() {
    for (KeySide &side : m_sides) {
        side = KeySide::Up;
    }
}

bool KeySides::anyRemote() const {
    for (KeySide side : m_sides) {
        if (side == KeySide::Remote) {
            return true;
        }
    }
    return false;
}

std::uint32_t KeySides::modifiersNotUp() const {
    std::uint32_t bits = 0;
    for (unsigned keyCode = keycode::kRightCommand; keyCode <= keycode::kRightControl; ++keyCode) {
        // Released counts as well, since that key is still physically down; Shift alone, two codes
        // above kRightCommand, gives bit 2, value 4.
        if (isModifierKeyCode(keyCode) && m_sides[keyCode] != KeySide::Up) {
            bits |= 1u << (keyCode - keycode::kRightCommand);
        }
    }
    return bits;
}

KeyboardSnapshot KeyboardSnapshot::read() {
    KeyboardSnapshot snapshot{};
    for (unsigned keyCode = 0; keyCode < KeySides::kTracked; ++keyCode) {
        if (CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, static_cast<CGKeyCode>(keyCode))) {
            snapshot.setDown(keyCode);
        }
    }
    return snapshot;
}

bool capsLockNow() {
    return (CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState) & kCGEventFlagMaskAlphaShift) != 0;
}
