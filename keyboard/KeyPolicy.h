// The key rules, as pure functions: where a key event goes (the remote computer, the Mac, or
// nowhere), and what a loop does with its key table when it is about to lose sight of key-ups or
// has just regained it. Facts in, a verdict and the key's side after out; nothing here reads an
// event, traces or calls Java. The filter decodes the event, asks these rules, traces and reports;
// the event loop runs the batches with a reporter of its own.
//
// The rules, in one place:
// - A release goes where its press went: to the handler that got the press, to the Mac when the Mac
//   got the down, nowhere when the library already sent the remote a release.
// - An autorepeat follows its press; a key down of a key the remote holds is the remote's.
// - A key-up (an autorepeat, a modifier's release) whose press the loop did not see goes to the Mac,
//   unless an older loop of the window, whose tap the event meets next, holds the key.
// - Plain rules for a fresh press: with pass-through off, Command shortcuts (a key while either
//   Command key is not Up) and the local-only keys stay on the Mac; everything else is the remote's.
// - A key code beyond the loop's table is judged by the plain rules alone.
#pragma once

#include <cstdint>

#include "keyboard/HeldKeys.h"

namespace keypolicy {

// What becomes of a key event.
enum class Verdict : std::uint8_t {
    Report,   // to the handler; the event is deleted
    Pass,     // to the Mac, because its press went there (traced as such)
    Unseen,   // to the Mac unless an older loop of the window holds the key: its press was not seen
              // here, so the event is left for the window's next tap on its way
    Delete,   // nowhere: its release was sent already
    Shortcut, // to the Mac by the plain rules: a Command shortcut
    LocalKey, // to the Mac by the plain rules: a local-only key (no lock-key state is recorded)
};

struct Ruling {
    Verdict verdict;
    KeySide after; // the key's side once the event is handled
};

// The lock-key state reported with every key: Num Lock always on (1), plus 2 while Caps Lock is.
constexpr int lockKeyState(bool capsLockOn) {
    return 1 + (capsLockOn ? 2 : 0);
}

// Keys that go to the local system unreported while pass-through is off.
constexpr bool isLocalOnlyKey(unsigned keyCode) {
    return keyCode == keycode::kDashboard || keyCode == keycode::kMissionControl;
}

// A fresh event by the plain rules alone: the key's down (or up) with nothing known of its press.
constexpr Verdict plainVerdict(unsigned keyCode, bool passThru, bool commandHeld) {
    if (!passThru && isLocalOnlyKey(keyCode)) {
        return Verdict::LocalKey;
    }
    return !passThru && commandHeld ? Verdict::Shortcut : Verdict::Report;
}

// A key down or key up of a tracked key on the loop whose table gave `side`. The facts that cost a
// read are asked only when the rule needs them: `isAutorepeat()` for a key down the remote does not
// hold, `commandHeld()` for a fresh event.
template <typename IsAutorepeat, typename CommandHeld>
inline Ruling keyEvent(KeySide side, bool down, unsigned keyCode, bool passThru, IsAutorepeat isAutorepeat,
                       CommandHeld commandHeld) {
    if (!down) {
        switch (side) {
        case KeySide::Remote:
            return {Verdict::Report, KeySide::Up};
        case KeySide::Released:
            return {Verdict::Delete, KeySide::Up};
        case KeySide::Local:
            return {!passThru && isLocalOnlyKey(keyCode) ? Verdict::LocalKey : Verdict::Pass, KeySide::Up};
        case KeySide::Up:
            return {!passThru && isLocalOnlyKey(keyCode) ? Verdict::LocalKey : Verdict::Unseen, KeySide::Up};
        }
    } else if (side == KeySide::Remote) {
        return {Verdict::Report, KeySide::Remote}; // an autorepeat, or a key-up that was missed
    } else if (isAutorepeat()) {
        // Its real down went to the Mac, or went by unseen (secure input, a gap, or to an older loop
        // of the window before this one's tap was on).
        if (side == KeySide::Released) {
            return {Verdict::Delete, KeySide::Released};
        }
        if (!passThru && isLocalOnlyKey(keyCode)) {
            return {Verdict::LocalKey, KeySide::Local};
        }
        return side == KeySide::Local ? Ruling{Verdict::Pass, KeySide::Local} : Ruling{Verdict::Unseen, side};
    }
    // A fresh press.
    const Verdict verdict = plainVerdict(keyCode, passThru, commandHeld());
    return {verdict, verdict == Verdict::Report ? KeySide::Remote : KeySide::Local};
}

// The modifier pairs: Command's shortcuts stay on the Mac while pass-through is off, so a Command
// key itself is reported only with pass-through on.
constexpr bool reportedPlainly(unsigned modifierKeyCode, bool passThru) {
    return passThru || (modifierKeyCode != keycode::kCommand && modifierKeyCode != keycode::kRightCommand);
}

// Which way a modifier key moved, from the flags its flags-changed event carries: the device bit of
// each modifier key held and the class bit of each pair with a key held. A posted event with the
// class bit alone does not say: the key moved away from where it was.
enum class ModifierMove : std::uint8_t { Pressed, Released, Toggled };
constexpr ModifierMove modifierMove(CGEventFlags flags, CGEventFlags ownBit, CGEventFlags otherBit,
                                    CGEventFlags classBit) {
    if ((flags & ownBit) != 0) {
        return ModifierMove::Pressed;
    }
    if ((flags & classBit) == 0 || (flags & otherBit) != 0) {
        return ModifierMove::Released;
    }
    return ModifierMove::Toggled;
}
// `notUp`: what the key's side says, for a toggle.
constexpr bool modifierPressed(CGEventFlags flags, CGEventFlags ownBit, CGEventFlags otherBit,
                               CGEventFlags classBit, bool notUp) {
    const ModifierMove move = modifierMove(flags, ownBit, otherBit, classBit);
    return move == ModifierMove::Toggled ? !notUp : move == ModifierMove::Pressed;
}

// A modifier key's move on the loop whose table gave `side`.
constexpr Ruling modifierEvent(KeySide side, bool pressed, bool plainly) {
    if (pressed) {
        return side == KeySide::Remote || plainly ? Ruling{Verdict::Report, KeySide::Remote}
                                                  : Ruling{Verdict::Pass, KeySide::Local};
    }
    switch (side) {
    case KeySide::Remote:
        return {Verdict::Report, KeySide::Up};
    case KeySide::Released:
        return {Verdict::Delete, KeySide::Up};
    case KeySide::Local:
        return {Verdict::Pass, KeySide::Up};
    case KeySide::Up:
        break;
    }
    return {Verdict::Unseen, KeySide::Up};
}

// A flags-changed event that carries none of the four modifier class bits says that no modifier is
// held, whatever Caps Lock, Fn, keypad or non-coalesced bits it has: the modifiers the remote still
// holds are released (a net for key-ups that went astray).
constexpr bool noModifierHeld(CGEventFlags flags) {
    return (flags & (kCGEventFlagMaskShift | kCGEventFlagMaskControl | kCGEventFlagMaskAlternate |
                     kCGEventFlagMaskCommand)) == 0;
}

// Calls visit(keyCode) for every tracked key in the order releases are sent: keys other than the
// modifiers in ascending key code, then the modifiers, so that the remote never sees a key come up
// without the modifiers it was pressed with.
template <typename Visit> void inReleaseOrder(Visit visit) {
    for (unsigned keyCode = 0; keyCode < KeySides::kTracked; ++keyCode) {
        if (!isModifierKeyCode(keyCode)) {
            visit(keyCode);
        }
    }
    for (unsigned keyCode = keycode::kRightCommand; keyCode <= keycode::kRightControl; ++keyCode) {
        if (isModifierKeyCode(keyCode)) {
            visit(keyCode);
        }
    }
}

// ---- Batches over a loop's key table. `release(keyCode)` tells the remote a key came up; each key
// is marked before its release is reported, since the handler may post an event that comes back. ----

// Every key the remote holds becomes Released and is released.
template <typename Release> void releaseHeld(KeySides &sides, Release release) {
    if (!sides.anyRemote()) {
        return;
    }
    inReleaseOrder([&](unsigned keyCode) {
        if (sides.get(keyCode) == KeySide::Remote) {
            sides.set(keyCode, KeySide::Released);
            release(keyCode);
        }
    });
}

// Focus arrived: a key the remote holds that is up now was released while the loop could not see
// it (`cameUpUnseen(keyCode)` releases it); every other key's down went to the Mac, or it is up, but
// for those a newer loop of the window reported and released as it ended (`releasedElsewhere`):
// their key-ups, which may still be on their way though the keyboard has them up, go nowhere.
template <typename Release>
void reconcile(KeySides &sides, const KeyboardSnapshot &keys, const KeyboardSnapshot &releasedElsewhere,
               Release cameUpUnseen) {
    inReleaseOrder([&](unsigned keyCode) {
        const bool down = keys.isDown(keyCode);
        if (sides.get(keyCode) != KeySide::Remote) {
            const KeySide otherwise = down ? KeySide::Local : KeySide::Up;
            sides.set(keyCode, releasedElsewhere.isDown(keyCode) ? KeySide::Released : otherwise);
        } else if (!down) {
            sides.set(keyCode, KeySide::Released);
            cameUpUnseen(keyCode);
        }
    });
}

// After a gap (the remote was given back what it held): a key held through the gap cannot be told
// from one pressed again in it, whose new down went to the Mac, so whatever is down is the Mac's.
inline void takeFromKeyboard(KeySides &sides, const KeyboardSnapshot &keys) {
    for (unsigned keyCode = 0; keyCode < KeySides::kTracked; ++keyCode) {
        sides.set(keyCode, keys.isDown(keyCode) ? KeySide::Local : KeySide::Up);
    }
}

// No modifier is held (noModifierHeld): every modifier becomes Up, and those the remote held are
// released.
template <typename Release> void releaseModifiers(KeySides &sides, Release release) {
    for (unsigned keyCode = keycode::kRightCommand; keyCode <= keycode::kRightControl; ++keyCode) {
        if (isModifierKeyCode(keyCode)) {
            const bool held = sides.get(keyCode) == KeySide::Remote;
            sides.set(keyCode, KeySide::Up);
            if (held) {
                release(keyCode);
            }
        }
    }
}

} // namespace keypolicy
