// Where each key's down went, as one event loop saw it, and what the loop does when it is about to
// lose sight of key-ups: it releases to the remote computer every key it told it was pressed.
//
// A release must go where its press went: to the handler that got the press, or to the Mac when the
// Mac got the down. Each event loop keeps its own table because it made its presses with its own
// env and handler. Everything here runs on that loop's thread only; nothing here allocates, locks
// or waits.
#pragma once

#include <cstdint>
#include <cstring>

#include "keyboard/ScanCodeTable.h"
#include "platform/Platform.h"

// Where a key's down went.
enum class KeySide : std::uint8_t {
    Up = 0,   // unknown, or up: the filter's plain rules apply
    Remote,   // reported pressed to the handler, not yet released
    Local,    // its down went to the Mac
    Released, // the library sent the remote a release; the physical key-up is still to come
};

// One side for each key code 0 to 255; key codes from 256 up are not tracked.
class KeySides {
public:
    static constexpr unsigned kTracked = 256;

    KeySides();

    KeySide get(unsigned keyCode) const { return m_sides[keyCode]; }
    void set(unsigned keyCode, KeySide side) { m_sides[keyCode] = side; }

    // Looks at every key: asked only when a batch may be due, never per event.
    bool anyRemote() const;
    // Either Command key is not Up: its shortcuts go to the Mac while pass-through is off.
    bool commandNotUp() const {
        static_assert(keycode::kCommand == keycode::kRightCommand + 1, "the pair is adjacent");
        std::uint16_t both;
        std::memcpy(&both, &m_sides[keycode::kRightCommand], sizeof both); // one load for the pair; Up is 0
        return both != 0;
    }
    // The modifier keys (key codes kRightCommand to kRightControl but Caps Lock) that are not Up, as
    // bits key code - kRightCommand.
    std::uint32_t modifiersNotUp() const;

private:
    KeySide m_sides[kTracked];
};

// Which keys the keyboard holds now, key codes 0 to 255, as the HID system state tells.
struct KeyboardSnapshot {
    std::uint64_t down[4];

    static KeyboardSnapshot read();
    bool isDown(unsigned keyCode) const { return (down[keyCode / 64] >> (keyCode % 64) & 1) != 0; }
    void setDown(unsigned keyCode) { down[keyCode / 64] |= std::uint64_t{1} << (keyCode % 64); }
};

// The HID system state's Caps Lock.
bool capsLockNow();

// The modifier keys whose sides KeySides::modifiersNotUp reports: all but Caps Lock in their range.
constexpr bool isModifierKeyCode(unsigned keyCode) {
    return keyCode >= keycode::kRightCommand && keyCode <= keycode::kRightControl &&
           keyCode != keycode::kCapsLock;
}
