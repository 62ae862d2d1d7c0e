#include "keyboard/KeyEventFilter.h"

#include "keyboard/EventLoop.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/KeyPolicy.h"
#include "tracing/TraceCall.h"

namespace {

const char kPrefix[] = "cgEventCallback:";

// What a loop of the focused window leaves in a fresh press it gave the Mac (a Command shortcut, a
// local-only key, Command itself), when an older loop of the window waits further down the event's
// way: that loop leaves a marked event alone, so each press is decided once. A key-up, an autorepeat
// or a modifier's release is never marked: the older loop may hold that key (a press on its way
// before the newer tap was on), and it decides it by its own table.
constexpr std::int64_t kDecidedMark = 0x71766C4B564D4A44; // "qvlKVMJD"

void markDecided(const KeyEventProcessor &kep, CGEventRef event) {
    if (kep.m_runningLoops.load(std::memory_order_relaxed) > 1) {
        CGEventSetIntegerValueField(event, kCGEventSourceUserData, kDecidedMark);
    }
}

bool decidedAlready(CGEventRef event) {
    return CGEventGetIntegerValueField(event, kCGEventSourceUserData) == kDecidedMark;
}

// A pair of modifier keys (left and right): their trace lines and the class bit either key sets.
struct ModifierPair {
    const char *pressedLine;
    const char *releasedLine;
    CGEventFlags classBit;
};
const ModifierPair kCommandPair{"%s COMMAND key pressed\n", "%s COMMAND key released\n",
                                kCGEventFlagMaskCommand};
const ModifierPair kShiftPair{"%s SHIFT key pressed\n", "%s SHIFT key released\n", kCGEventFlagMaskShift};
const ModifierPair kOptionPair{"%s OPTION key pressed\n", "%s OPTION key released\n",
                               kCGEventFlagMaskAlternate};
const ModifierPair kControlPair{"%s CONTROL key pressed\n", "%s CONTROL key released\n",
                                kCGEventFlagMaskControl};

// The eight modifier keys, Right Command to Right Control but Caps Lock. A modifier's event carries
// the device bit of each modifier key held and the class bit of each pair with a key held; the key's
// direction is read from them.
struct ModifierKey {
    const ModifierPair *pair;
    CGEventFlags ownBit;   // this key is down
    CGEventFlags otherBit; // the other key of the pair is down
};
const ModifierKey kModifierKeys[keycode::kRightControl - keycode::kRightCommand + 1] = {
    /* kRightCommand */ {&kCommandPair, 0x10, 0x8},
    /* kCommand      */ {&kCommandPair, 0x8, 0x10},
    /* kShift        */ {&kShiftPair, 0x2, 0x4},
    /* kCapsLock     */ {nullptr, 0, 0},
    /* kOption       */ {&kOptionPair, 0x20, 0x40},
    /* kControl      */ {&kControlPair, 0x1, 0x2000},
    /* kRightShift   */ {&kShiftPair, 0x4, 0x2},
    /* kRightOption  */ {&kOptionPair, 0x40, 0x20},
    /* kRightControl */ {&kControlPair, 0x2000, 0x1},
};

bool isTapNotification(CGEventType type) {
    static_assert(kCGEventTapDisabledByTimeout + 1 == kCGEventTapDisabledByUserInput, "the last two types");
    return type >= kCGEventTapDisabledByTimeout;
}

// On an ISO keyboard macOS delivers the key left of 1 as key code 10 and the key between left Shift
// and Z as 50, each under the other's code: the remote gets them where they are printed. Only these
// two key codes ask which keyboard the event came from.
unsigned asPrinted(unsigned keyCode, CGEventRef event) {
    if (keyCode != keycode::kIsoSection && keyCode != keycode::kGrave) {
        return keyCode;
    }
    const auto keyboardType =
        static_cast<std::int16_t>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeyboardType));
    if (KBGetLayoutType(keyboardType) != kKeyboardISO) {
        return keyCode;
    }
    return keyCode == keycode::kIsoSection ? keycode::kGrave : keycode::kIsoSection;
}

// The filter is built twice: with its trace lines, and without even their tests of the trace level,
// for the event path's sake. The level is read once per event.
#define FILTER_TRACE(...)                                                                                    \
    do {                                                                                                     \
        if constexpr (kTraced) {                                                                             \
            QVEL_TRACE(__VA_ARGS__);                                                                         \
        }                                                                                                    \
    } while (0)

// Records the Caps Lock state the event's flags carry; returns the lock-key state to report.
template <bool kTraced> int recordCapsLock(KeyEventProcessor &kep, CGEventFlags flags) {
    const bool on = (flags & kCGEventFlagMaskAlphaShift) != 0;
    FILTER_TRACE(on ? "%s capsLock on" : "%s capsLock off", kPrefix);
    kep.m_capsLockOn.store(on, std::memory_order_relaxed);
    const int lockKeyState = keypolicy::lockKeyState(on);
    FILTER_TRACE("%s caps lock status...%i lockkeystate::%i\n", kPrefix, on ? 2 : 0, lockKeyState);
    return lockKeyState;
}

using keypolicy::Ruling;
using keypolicy::Verdict;

// A key down or key up judged by the plain rules alone: a key code beyond the loop's table.
// `commandHeld` is what the processor's modifier state says.
template <bool kTraced>
CGEventRef plainKey(KeyEventProcessor &kep, const EventLoop &loop, bool down, unsigned keyCode,
                    unsigned deliveredKeyCode, bool passThru, bool commandHeld, CGEventRef event) {
    const Verdict verdict = keypolicy::plainVerdict(keyCode, passThru, commandHeld);
    if (verdict == Verdict::LocalKey) {
        if (down) {
            markDecided(kep, event);
        }
        return event;
    }
    const int lockKeyState = recordCapsLock<kTraced>(kep, CGEventGetFlags(event));
    if (verdict == Verdict::Shortcut) {
        if (down) {
            markDecided(kep, event);
        }
        return event; // a Command shortcut: the local system's
    }
    FILTER_TRACE(down ? "%s Type: key down\n" : "%s Type: key up\n", kPrefix);
    loop.report(down, keyCode, lockKeyState, deliveredKeyCode);
    FILTER_TRACE("%s End***********\n", kPrefix);
    return nullptr;
}

// The rules on an acting loop: each key event is judged by where the key's down went, as the
// loop's table says, and the table follows.
struct OnLoop {
    EventLoop &loop;

    // A key-up (an autorepeat, a modifier's release) whose press this loop did not see: whether a
    // newer loop of the window reported the press and released it as it ended, so that it goes
    // nowhere. Asked only where no older loop is left to hold the key: on the window's only loop,
    // or on an older one standing by.
    bool reportedByAnEndedLoop(KeyEventProcessor &kep, unsigned keyCode) const {
        return (kep.m_runningLoops.load(std::memory_order_relaxed) == 1 || loop.standingBy()) &&
               kep.takeReleasedByEnding(keyCode);
    }
    // The same for an autorepeat or key-up of a key in the table: when an ended loop reported its
    // press it goes nowhere, and so do the key's next autorepeats and its key-up.
    bool goesNowhereAfterAnEndedLoop(KeyEventProcessor &kep, bool down, unsigned keyCode) const {
        if (!reportedByAnEndedLoop(kep, keyCode)) {
            return false;
        }
        if (down) {
            loop.sides.set(keyCode, KeySide::Released);
        }
        return true;
    }

    // A key down or key up of `keyCode` (as printed; `deliveredKeyCode` is the event's own).
    template <bool kTraced>
    CGEventRef key(KeyEventProcessor &kep, bool down, unsigned keyCode, unsigned deliveredKeyCode,
                   bool passThru, CGEventRef event) const {
        if (keyCode >= KeySides::kTracked) {
            return plainKey<kTraced>(kep, loop, down, keyCode, deliveredKeyCode, passThru,
                                     kep.m_commandDown.load(std::memory_order_relaxed), event);
        }
        KeySides &sides = loop.sides;
        const Ruling ruling = keypolicy::keyEvent(
            sides.get(keyCode), down, keyCode, passThru,
            [event] { return CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) != 0; },
            [&sides] { return sides.commandNotUp(); });
        if (ruling.verdict == Verdict::LocalKey) {
            sides.set(keyCode, ruling.after);
            if (down && CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) == 0) {
                markDecided(kep, event); // a fresh press
                return event;
            }
            // An autorepeat or key-up follows its press, which an older loop may hold, or a loop that
            // ended reported (with pass-through on then).
            return goesNowhereAfterAnEndedLoop(kep, down, keyCode) ? nullptr : event;
        }
        const int lockKeyState = recordCapsLock<kTraced>(kep, CGEventGetFlags(event));
        sides.set(keyCode, ruling.after); // first: the handler may post an event that comes back here
        switch (ruling.verdict) {
        case Verdict::Shortcut:
            markDecided(kep, event);
            return event; // a Command shortcut: the local system's
        case Verdict::Report:
            FILTER_TRACE(down ? "%s Type: key down\n" : "%s Type: key up\n", kPrefix);
            loop.report(down, keyCode, lockKeyState, deliveredKeyCode);
            event = nullptr;
            break;
        case Verdict::Unseen:
        case Verdict::Pass: // an older loop of the window may hold the key: left unmarked
            if (goesNowhereAfterAnEndedLoop(kep, down, keyCode)) {
                event = nullptr; // its press was a loop's that ended, which sent the release
                break;
            }
            FILTER_TRACE(down ? "%s Type: key down (repeat), passed: its press was not reported\n"
                              : "%s Type: key up, passed: its press was not reported\n",
                         kPrefix);
            break;
        default:
            FILTER_TRACE(down ? "%s Type: key down (repeat), deleted: its release was sent already\n"
                              : "%s Type: key up, deleted: its release was sent already\n",
                         kPrefix);
            event = nullptr;
            break;
        }
        FILTER_TRACE("%s End***********\n", kPrefix);
        return event;
    }

    // A modifier key's flags-changed event. Returns null when the event is the remote computer's.
    template <bool kTraced>
    CGEventRef modifier(KeyEventProcessor &kep, unsigned keyCode, CGEventFlags flags, bool passThru,
                        int lockKeyState, CGEventRef event) const {
        const ModifierKey &key = kModifierKeys[keyCode - keycode::kRightCommand];
        KeySides &sides = loop.sides;
        const KeySide side = sides.get(keyCode);
        const bool pressed = keypolicy::modifierPressed(flags, key.ownBit, key.otherBit, key.pair->classBit,
                                                        side != KeySide::Up);
        FILTER_TRACE(pressed ? key.pair->pressedLine : key.pair->releasedLine, kPrefix);
        const Ruling ruling =
            keypolicy::modifierEvent(side, pressed, keypolicy::reportedPlainly(keyCode, passThru));
        sides.set(keyCode, ruling.after);
        loop.publishModifiers();
        switch (ruling.verdict) {
        case Verdict::Report:
            loop.report(pressed, keyCode, lockKeyState, keyCode);
            return nullptr;
        case Verdict::Pass:
            if (pressed) {
                markDecided(kep, event); // Command without pass-through: the Mac's
                return event;
            }
            [[fallthrough]];
        case Verdict::Unseen:
            // A release: an older loop of the window may hold the key, so it is left unmarked;
            // nowhere if a loop that ended reported its press.
            return reportedByAnEndedLoop(kep, keyCode) ? nullptr : event;
        default:
            return nullptr;
        }
    }

    // After any flags-changed event: with no modifier held, the remote is told of every one it
    // still holds.
    void flagsChanged(CGEventFlags flags, int lockKeyState) const {
        if (keypolicy::noModifierHeld(flags)) {
            keypolicy::releaseModifiers(
                loop.sides, [&](unsigned keyCode) { loop.report(false, keyCode, lockKeyState, keyCode); });
            loop.publishModifiers();
        }
    }
};

// Handles one key event on the acting loop of the focused processor `kep`, which the loop keeps
// alive.
template <bool kTraced>
CGEventRef filterEvent(KeyEventProcessor &kep, EventLoop &loop, CGEventType type, CGEventRef event) {
    const OnLoop rules{loop};
    FILTER_TRACE("%s  Start ***********\n", kPrefix);

    const unsigned keyCode =
        static_cast<std::uint16_t>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    FILTER_TRACE("%s keycode...%lld eventType %i\n", kPrefix, static_cast<long long>(keyCode),
                 static_cast<int>(type));

    const bool passThru = kep.m_passThru.load(std::memory_order_relaxed);
    if (type == kCGEventKeyDown || type == kCGEventKeyUp) {
        return rules.key<kTraced>(kep, type == kCGEventKeyDown, asPrinted(keyCode, event), keyCode, passThru,
                                  event);
    }
    if (!passThru && keypolicy::isLocalOnlyKey(keyCode)) {
        return event;
    }
    const CGEventFlags flags = CGEventGetFlags(event);
    const int lockKeyState = recordCapsLock<kTraced>(kep, flags);

    CGEventRef result = event;
    if (type == kCGEventFlagsChanged) {
        FILTER_TRACE("%s Type: Event Flag changed\n", kPrefix);
        if (keyCode == keycode::kCapsLock) {
            // Caps Lock toggles on the remote side too: a press and a release each time, never held.
            FILTER_TRACE("%s CAPS_LOCK key pressed (send press and release)\n", kPrefix);
            loop.report(true, keycode::kCapsLock, lockKeyState, keycode::kCapsLock);
            loop.report(false, keycode::kCapsLock, lockKeyState, keycode::kCapsLock);
            result = nullptr;
        } else if (isModifierKeyCode(keyCode)) {
            result = rules.modifier<kTraced>(kep, keyCode, flags, passThru, lockKeyState, event);
        }
        rules.flagsChanged(flags, lockKeyState);
    } // any other type is not ours to handle
    FILTER_TRACE("%s End***********\n", kPrefix);
    return result;
}

// A tap-disabled notification carries no key data. The loop handles it for its own tap
// (EventLoop::tapDisabled); a time-out's notification is deleted, a user-input one goes on.
CGEventRef onTapDisabled(EventLoop &loop, CGEventType type, CGEventRef event) {
    QVEL_TRACE("%s  Start ***********\n", kPrefix);
    const bool byTimeout = type == kCGEventTapDisabledByTimeout;
    if (byTimeout) {
        QVEL_TRACE("%s *********** EVENT TAP DISABLED BY TIMEOUT ***********\n", kPrefix);
    } else {
        QVEL_TRACE("%s *********** EVENT TAP DISABLED BY USER INPUT ***********\n", kPrefix);
    }
    loop.tapDisabled(byTimeout);
    QVEL_TRACE("%s End***********\n", kPrefix);
    return byTimeout ? nullptr : event;
}

// A key event's key before and after it, as the keyboard's state counts it.
KeyInHand keyInHand(CGEventType type, CGEventRef event) {
    using State = KeyInHand::State;
    const unsigned keyCode =
        static_cast<std::uint16_t>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    if (type == kCGEventKeyUp) {
        return {keyCode, State::Down, State::Up};
    }
    if (type == kCGEventKeyDown) {
        const bool autorepeat = CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) != 0;
        return {keyCode, autorepeat ? State::Down : State::Up, State::Down};
    }
    if (type == kCGEventFlagsChanged && isModifierKeyCode(keyCode)) {
        // Its direction from its flags, as the filter reads it; with the class bit alone only the
        // keyboard tells, which the event has already moved.
        const ModifierKey &key = kModifierKeys[keyCode - keycode::kRightCommand];
        switch (
            keypolicy::modifierMove(CGEventGetFlags(event), key.ownBit, key.otherBit, key.pair->classBit)) {
        case keypolicy::ModifierMove::Pressed:
            return {keyCode, State::Up, State::Down};
        case keypolicy::ModifierMove::Released:
            return {keyCode, State::Down, State::Up};
        case keypolicy::ModifierMove::Toggled:
            return {keyCode, State::Flipped, State::Flipped};
        }
    }
    return {KeySides::kTracked, State::Down, State::Down}; // no key of the table
}

// Whether a loop standing by leaves this event to the acting loop: a fresh press (a key's down that
// is not an autorepeat, a modifier's press, Caps Lock) of a key this loop does not hold, made once
// the acting loop's tap was on. Such a press went by the acting tap only because that tap was held
// up (a slow handler's time-out): the acting loop has it already. One made before was on its way
// before the newer tap was on, and is this loop's.
bool leftToTheActingLoop(const EventLoop &loop, CGEventType type, CGEventRef event) {
    if (CGEventGetTimestamp(event) < loop.processor->m_currentJudgesFrom.load(std::memory_order_relaxed)) {
        return false;
    }
    if (type == kCGEventFlagsChanged &&
        CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode) == keycode::kCapsLock) {
        return true;
    }
    const KeyInHand key = keyInHand(type, event);
    const bool press = key.before == KeyInHand::State::Up && key.after == KeyInHand::State::Down;
    if (type == kCGEventKeyDown && key.keyCode >= KeySides::kTracked) {
        return CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) == 0;
    }
    return press && key.keyCode < KeySides::kTracked && loop.sides.get(key.keyCode) != KeySide::Remote;
}

#undef FILTER_TRACE

} // namespace

CGEventRef cgEventCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void *) try {
    // The platform calls every tap's callback on the thread whose run loop holds the tap's source:
    // a loop thread. A thread that runs no loop of this library has no tap of ours, and its event
    // is none of ours.
    EventLoop *loop = EventLoop::current();
    if (loop == nullptr) {
        return event;
    }
    // What this loop does for its window, looked at first: a request appended before the window's
    // current tap changed (a loop taking over) is seen with the change. No event overtakes a
    // request made before it, and serving it may change the role.
    EventLoop::Role role = loop->role();
    if (__builtin_expect(loop->requests.pending(), 0)) {
        if (isTapNotification(type) || event == nullptr) {
            loop->serveRequests();
        } else {
            loop->serveRequestsAt(keyInHand(type, event));
        }
        role = loop->role();
    }
    if (isTapNotification(type)) {
        return onTapDisabled(*loop, type, event);
    }
    // Only the acting loop (the focused window's current loop, with a handler) judges, so each event
    // is handled once, on the thread whose env its report uses, for the processor this loop keeps
    // alive; an older loop standing by judges what went by the acting loop's tap. Any other loop
    // lets the event go to the Mac; a focus reading it made waits, moved by the event.
    if (role != EventLoop::Role::Acting) {
        if (__builtin_expect(role == EventLoop::Role::StandingBy, 0) && event != nullptr &&
            !decidedAlready(event) && !leftToTheActingLoop(*loop, type, event)) {
            // An older loop of the focused window: the event went by the newer loop's tap (on its way
            // before that tap was on, or after it went off), or was left for this one (its press was
            // not seen there). It is judged here, by this loop's own table.
            EventLoop::Busy busy(*loop);
            if (loop->focusReadingDue()) {
                const KeyInHand key = keyInHand(type, event);
                loop->takeFocusReading(&key, false);
            }
            return VMCTrace::m_nTrace != 0 ? filterEvent<true>(*loop->processor, *loop, type, event)
                                           : filterEvent<false>(*loop->processor, *loop, type, event);
        }
        if (__builtin_expect(loop->focusReadingDue(), 0) && event != nullptr) {
            loop->eventToTheMac(keyInHand(type, event));
        }
        return event;
    }
    EventLoop::Busy busy(*loop);
    if (__builtin_expect(loop->focusReadingDue(), 0)) {
        const KeyInHand key = keyInHand(type, event);
        loop->takeFocusReading(&key);
    }
    return VMCTrace::m_nTrace != 0 ? filterEvent<true>(*loop->processor, *loop, type, event)
                                   : filterEvent<false>(*loop->processor, *loop, type, event);
} catch (...) {
    return event; // nothing may unwind into the platform's delivery; the event goes on untouched
}
