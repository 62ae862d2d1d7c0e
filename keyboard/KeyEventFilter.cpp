#include "keyboard/KeyEventFilter.h"

#include "keyboard/EventLoop.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/ProcessorRetirement.h"
#include "tracing/TraceCall.h"

namespace {

const char kPrefix[] = "cgEventCallback:";

// A pair of modifier keys (left and right): their trace lines and the class bit either key sets.
struct ModifierPair {
    const char *pressedLine;
    const char *releasedLine;
    bool command; // reported only while pass-through is on
    CGEventFlags classBit;
};
const ModifierPair kCommandPair{"%s COMMAND key pressed\n", "%s COMMAND key released\n", true,
                                kCGEventFlagMaskCommand};
const ModifierPair kShiftPair{"%s SHIFT key pressed\n", "%s SHIFT key released\n", false,
                              kCGEventFlagMaskShift};
const ModifierPair kOptionPair{"%s OPTION key pressed\n", "%s OPTION key released\n", false,
                               kCGEventFlagMaskAlternate};
const ModifierPair kControlPair{"%s CONTROL key pressed\n", "%s CONTROL key released\n", false,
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

// Keys that go to the local system unreported while pass-through is off.
bool isLocalOnlyKey(unsigned keyCode) {
    return keyCode == keycode::kDashboard || keyCode == keycode::kMissionControl;
}

bool isTapNotification(CGEventType type) {
    static_assert(kCGEventTapDisabledByTimeout + 1 == kCGEventTapDisabledByUserInput, "the last two types");
    return type >= kCGEventTapDisabledByTimeout;
}

// What becomes of a key event. Plain: the rules of focus, Command and pass-through decide. The
// others are decided by where the key's down went, whatever Command and pass-through say now.
enum class Verdict { Plain, Report, Pass, Delete };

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
    int capsLockValue;
    if ((flags & kCGEventFlagMaskAlphaShift) != 0) {
        FILTER_TRACE("%s capsLock on", kPrefix);
        kep.m_capsLockOn.store(true, std::memory_order_relaxed);
        capsLockValue = 2;
    } else {
        FILTER_TRACE("%s capsLock off", kPrefix);
        kep.m_capsLockOn.store(false, std::memory_order_relaxed);
        capsLockValue = 0;
    }
    const int lockKeyState = 1 + capsLockValue; // Num Lock is always reported on
    FILTER_TRACE("%s caps lock status...%i lockkeystate::%i\n", kPrefix, capsLockValue, lockKeyState);
    return lockKeyState;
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

// Reports a key: through the acting loop's env and handler, or, on a thread that runs no loop, as
// notifyKeyPressed and notifyKeyReleased find them. The trace shows `tracedKeyCode`, the key code as
// the event delivered it.
void report(KeyEventProcessor &kep, const EventLoop::Context *loop, bool pressed, unsigned keyCode,
            int lockKeyState, unsigned tracedKeyCode) {
    if (__builtin_expect(loop != nullptr, 1)) {
        kep.notifyKey(pressed, static_cast<int>(keyCode), lockKeyState, loop->env, loop->binding,
                      static_cast<int>(tracedKeyCode));
    } else {
        kep.notifyKeyOnThisThread(pressed, static_cast<int>(keyCode), lockKeyState,
                                  static_cast<int>(tracedKeyCode));
    }
}

void report(KeyEventProcessor &kep, const EventLoop::Context *loop, bool pressed, unsigned keyCode,
            int lockKeyState) {
    report(kep, loop, pressed, keyCode, lockKeyState, keyCode);
}

// A key down or key up of `keyCode` (as printed; `deliveredKeyCode` is the event's own). `sides` is
// the acting loop's table when the key code is tracked, else null.
template <bool kTraced>
CGEventRef filterKey(KeyEventProcessor &kep, const EventLoop::Context *loop, KeySides *sides,
                     CGEventType type, unsigned keyCode, unsigned deliveredKeyCode, bool passThru,
                     CGEventRef event) {
    const bool down = type == kCGEventKeyDown;
    Verdict verdict = Verdict::Plain;
    KeySide after = KeySide::Up;
    if (sides != nullptr) {
        const KeySide side = sides->get(keyCode);
        if (!down) {
            // A release goes where its press went.
            verdict = side == KeySide::Remote     ? Verdict::Report
                      : side == KeySide::Released ? Verdict::Delete
                                                  : Verdict::Pass;
        } else if (side == KeySide::Remote) {
            verdict = Verdict::Report; // an autorepeat, or a key-up that was missed
            after = KeySide::Remote;
        } else if (CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) != 0) {
            // Its real down went to the Mac, or went by unseen (secure input, a gap).
            verdict = side == KeySide::Released ? Verdict::Delete : Verdict::Pass;
            after = side == KeySide::Released ? KeySide::Released : KeySide::Local;
        }
    }

    if (!passThru && isLocalOnlyKey(keyCode) && (verdict == Verdict::Plain || verdict == Verdict::Pass)) {
        if (sides != nullptr) {
            sides->set(keyCode, verdict == Verdict::Pass ? after : KeySide::Local);
        }
        return event;
    }
    const int lockKeyState = recordCapsLock<kTraced>(kep, CGEventGetFlags(event));

    if (verdict == Verdict::Plain) {
        const bool commandDown =
            sides != nullptr ? sides->commandNotUp() : kep.m_commandDown.load(std::memory_order_relaxed);
        if (!passThru && commandDown) {
            if (sides != nullptr) {
                sides->set(keyCode, KeySide::Local);
            }
            return event; // a Command shortcut: the local system's
        }
        verdict = Verdict::Report;
        after = down ? KeySide::Remote : KeySide::Up;
    }

    if (sides != nullptr) {
        sides->set(keyCode, after); // first: the handler may post an event that comes back here
    }
    switch (verdict) {
    case Verdict::Report:
        FILTER_TRACE(down ? "%s Type: key down\n" : "%s Type: key up\n", kPrefix);
        report(kep, loop, down, keyCode, lockKeyState, deliveredKeyCode);
        event = nullptr;
        break;
    case Verdict::Pass:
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
CGEventRef filterModifier(KeyEventProcessor &kep, const EventLoop::Context *loop, KeySides *sides,
                          unsigned keyCode, CGEventFlags flags, bool passThru, int lockKeyState,
                          CGEventRef event) {
    const ModifierKey &key = kModifierKeys[keyCode - keycode::kRightCommand];
    const std::uint32_t bit = 1u << (keyCode - keycode::kRightCommand);
    // The key's state: its side in a loop, its modifier bit elsewhere.
    const KeySide side = sides != nullptr ? sides->get(keyCode) : KeySide::Up;
    std::uint32_t keys = kep.m_modifierKeys.load(std::memory_order_relaxed);
    const bool notUp = sides != nullptr ? side != KeySide::Up : (keys & bit) != 0;
    bool pressed;
    if ((flags & key.ownBit) != 0) {
        pressed = true;
    } else if ((flags & key.pair->classBit) == 0 || (flags & key.otherBit) != 0) {
        pressed = false;
    } else {
        pressed = !notUp; // a posted event with the class bit alone: only the key's side can tell
    }
    FILTER_TRACE(pressed ? key.pair->pressedLine : key.pair->releasedLine, kPrefix);
    const bool reportedPlainly = passThru || !key.pair->command;

    if (sides == nullptr) { // no loop keeps sides: every move is reported as it comes
        if (reportedPlainly) {
            report(kep, loop, pressed, keyCode, lockKeyState);
        }
        keys = pressed ? keys | bit : keys & ~bit;
        if (flags == kCGEventFlagMaskNonCoalesced) {
            keys = 0; // no modifier is down at all: clear whatever went stale
        }
        kep.setModifierKeys(keys);
        return reportedPlainly ? nullptr : event;
    }

    Verdict verdict;
    KeySide after;
    if (pressed) {
        verdict = side == KeySide::Remote || reportedPlainly ? Verdict::Report : Verdict::Pass;
        after = verdict == Verdict::Report ? KeySide::Remote : KeySide::Local;
    } else {
        verdict = side == KeySide::Remote     ? Verdict::Report
                  : side == KeySide::Released ? Verdict::Delete
                                              : Verdict::Pass;
        after = KeySide::Up;
    }
    sides->set(keyCode, after);
    kep.setModifierKeys(sides->modifiersNotUp());
    if (verdict == Verdict::Report) {
        report(kep, loop, pressed, keyCode, lockKeyState);
    }
    return verdict == Verdict::Pass ? event : nullptr;
}

// Flags exactly 0x100: no modifier is down, so the remote is told of every one it still holds.
void releaseAllModifiers(KeyEventProcessor &kep, const EventLoop::Context *loop, KeySides &sides,
                         int lockKeyState) {
    for (unsigned keyCode = keycode::kRightCommand; keyCode <= keycode::kRightControl; ++keyCode) {
        if (isModifierKeyCode(keyCode)) {
            const bool held = sides.get(keyCode) == KeySide::Remote;
            sides.set(keyCode, KeySide::Up); // first: the handler may post an event that comes back here
            if (held) {
                report(kep, loop, false, keyCode, lockKeyState);
            }
        }
    }
    kep.setModifierKeys(0);
}

// Handles one key event for the focused processor `kep`, which stays alive for the call. `loop` is
// the acting loop, null on a thread that runs no loop; `binding` is the handler that reports would
// reach, null when there is none.
template <bool kTraced>
CGEventRef filterEvent(KeyEventProcessor &kep, EventLoop::Context *loop, const JavaBinding *binding,
                       CGEventType type, CGEventRef event) {
    KeySides *sides = loop != nullptr ? &loop->sides : nullptr;
    if (!kep.m_hasFocus.load(std::memory_order_relaxed) || binding == nullptr) {
        return event; // no focus, or no handler to report to: the event is none of ours
    }
    FILTER_TRACE("%s  Start ***********\n", kPrefix);

    const unsigned keyCode =
        static_cast<std::uint16_t>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    FILTER_TRACE("%s keycode...%lld eventType %i\n", kPrefix, static_cast<long long>(keyCode),
                 static_cast<int>(type));

    const bool passThru = kep.m_passThru.load(std::memory_order_relaxed);
    if (type == kCGEventKeyDown || type == kCGEventKeyUp) {
        const unsigned printed = asPrinted(keyCode, event);
        return filterKey<kTraced>(kep, loop, printed < KeySides::kTracked ? sides : nullptr, type, printed,
                                  keyCode, passThru, event);
    }
    if (!passThru && isLocalOnlyKey(keyCode)) {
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
            report(kep, loop, true, keycode::kCapsLock, lockKeyState);
            report(kep, loop, false, keycode::kCapsLock, lockKeyState);
            result = nullptr;
        } else if (isModifierKeyCode(keyCode)) {
            result = filterModifier<kTraced>(kep, loop, sides, keyCode, flags, passThru, lockKeyState, event);
        }
        if (sides != nullptr && flags == kCGEventFlagMaskNonCoalesced) {
            releaseAllModifiers(kep, loop, *sides, lockKeyState);
        }
    } // any other type is not ours to handle
    FILTER_TRACE("%s End***********\n", kPrefix);
    return result;
}

// A tap-disabled notification carries no key data. On a loop thread the loop's own tap is switched
// back on after a time-out, focus or not; the loop with focus then makes up for the key events it
// missed. After a user-input disable the tap stays off, so the remote is given back what it holds.
CGEventRef onTapDisabled(EventLoop::Context *loop, CFMachPortRef tap, CGEventType type, CGEventRef event) {
    QVEL_TRACE("%s  Start ***********\n", kPrefix);
    if (type == kCGEventTapDisabledByTimeout) {
        QVEL_TRACE("%s *********** EVENT TAP DISABLED BY TIMEOUT ***********\n", kPrefix);
        if (tap != nullptr) {
            CGEventTapEnable(tap, true);
        }
        if (loop != nullptr) {
            EventLoop::Busy busy(*loop);
            if (EventLoop::acting(*loop)) {
                EventLoop::recoverFromGap(*loop, "the tap timed out");
            } else {
                EventLoop::releaseHeldKeys(*loop, "the tap timed out");
            }
        }
        event = nullptr;
    } else {
        QVEL_TRACE("%s *********** EVENT TAP DISABLED BY USER INPUT ***********\n", kPrefix);
        if (loop != nullptr) {
            EventLoop::Busy busy(*loop);
            EventLoop::releaseHeldKeys(*loop, "the tap was disabled by user input");
        }
    }
    QVEL_TRACE("%s End***********\n", kPrefix);
    return event;
}

#undef FILTER_TRACE

} // namespace

CGEventRef cgEventCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void *) try {
    // On a loop thread only the focused processor's current loop acts, so each event is handled
    // once, on the thread whose env its report uses. That processor is this loop's own, alive for
    // the loop's life, so nothing here can be freed under the filter's feet.
    if (EventLoop::Context *loop = EventLoop::current()) {
        EventLoop::serveRequests(*loop); // no event overtakes a request made before it
        if (isTapNotification(type)) {
            return onTapDisabled(loop, loop->tap, type, event);
        }
        KeyEventProcessor *kep = g_kep.load(std::memory_order_acquire);
        if (kep != loop->processor || kep->m_eventTap.load(std::memory_order_relaxed) != loop->tap) {
            return event;
        }
        EventLoop::Busy busy(*loop);
        return VMCTrace::m_nTrace != 0 ? filterEvent<true>(*kep, loop, loop->binding, type, event)
                                       : filterEvent<false>(*kep, loop, loop->binding, type, event);
    }

    // A thread that runs no loop of this library: only a direct call of cgEventCallback gets here
    // (tests, fuzz targets and benchmarks make such calls), never the platform's delivery, which
    // comes on the thread of a tap's loop. The focused processor may be retired meanwhile, so it is
    // held as a reader, across the handler's calls too (Lifetimes.h), and no sides are kept: each
    // key event is judged by the plain rules alone.
    retirement::HazardReader<KeyEventProcessor> reader(g_kep);
    KeyEventProcessor *kep = reader.get();
    if (kep == nullptr) {
        return event;
    }
    const JavaBinding *binding = kep->m_binding.load(std::memory_order_acquire);
    if (isTapNotification(type)) {
        if (!kep->m_hasFocus.load(std::memory_order_relaxed) || binding == nullptr) {
            return event;
        }
        return onTapDisabled(nullptr, kep->m_eventTap.load(std::memory_order_acquire), type, event);
    }
    return filterEvent<true>(*kep, nullptr, binding, type, event);
} catch (...) {
    return event; // nothing may unwind into the platform's delivery; the event goes on untouched
}
