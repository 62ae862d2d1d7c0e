#include "keyboard/KeyEventFilter.h"

#include "keyboard/EventLoop.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/ProcessorRetirement.h"
#include "tracing/TraceCall.h"

namespace {

const char kPrefix[] = "cgEventCallback:";

// The eight modifier keys, key codes 54 to 62 but for Caps Lock (57). Each has its own down state
// (bit key code - 54 of m_modifierKeys); the pair's trace lines are chosen by that key's state.
struct ModifierKey {
    const char *pressedLine;
    const char *releasedLine;
    bool command; // reported only while pass-through is on
};

const ModifierKey kCommandKey{"%s COMMAND key pressed\n", "%s COMMAND key released\n", true};
const ModifierKey kShiftKey{"%s SHIFT key pressed\n", "%s SHIFT key released\n", false};
const ModifierKey kOptionKey{"%s OPTION key pressed\n", "%s OPTION key released\n", false};
const ModifierKey kControlKey{"%s CONTROL key pressed\n", "%s CONTROL key released\n", false};

const ModifierKey *const kModifierKeys[9] = {
    /* 54 Right Command */ &kCommandKey,
    /* 55 Command       */ &kCommandKey,
    /* 56 Shift         */ &kShiftKey,
    /* 57 Caps Lock     */ nullptr,
    /* 58 Option        */ &kOptionKey,
    /* 59 Control       */ &kControlKey,
    /* 60 Right Shift   */ &kShiftKey,
    /* 61 Right Option  */ &kOptionKey,
    /* 62 Right Control */ &kControlKey,
};
constexpr int kFirstModifier = 54;
constexpr int kLastModifier = 62;
constexpr int kCapsLock = 57;

// Keys that go to the local system unreported while pass-through is off.
bool isLocalOnlyKey(unsigned keyCode) {
    return keyCode == 130 || keyCode == 160;
}

// Handles one event for the focused processor `kep`, which stays alive for the call. `ownTap` is
// the tap of the calling thread's loop (null on a thread that runs none); `binding` is the handler
// that reports would reach, null when there is none.
CGEventRef filterEvent(KeyEventProcessor &kep, CFMachPortRef ownTap, const JavaBinding *binding,
                       CGEventType type, CGEventRef event) {
    if (!kep.m_hasFocus.load(std::memory_order_relaxed)) {
        if (type == kCGEventTapDisabledByTimeout && ownTap != nullptr) {
            CGEventTapEnable(ownTap, true);
        }
        return event;
    }
    if (binding == nullptr) {
        return event; // no handler to report to: the event is none of ours
    }
    QVEL_TRACE("%s  Start ***********\n", kPrefix);

    const unsigned keyCode =
        static_cast<std::uint16_t>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    QVEL_TRACE("%s keycode...%lld eventType %i\n", kPrefix, static_cast<long long>(keyCode),
               static_cast<int>(type));

    const bool passThru = kep.m_passThru.load(std::memory_order_relaxed);
    if (!passThru && isLocalOnlyKey(keyCode)) {
        return event;
    }

    const CGEventFlags flags = CGEventGetFlags(event);
    int capsLockValue;
    if ((flags & kCGEventFlagMaskAlphaShift) != 0) {
        QVEL_TRACE("%s capsLock on", kPrefix);
        kep.m_capsLockOn.store(true, std::memory_order_relaxed);
        capsLockValue = 2;
    } else {
        QVEL_TRACE("%s capsLock off", kPrefix);
        kep.m_capsLockOn.store(false, std::memory_order_relaxed);
        capsLockValue = 0;
    }
    const int lockKeyState = 1 + capsLockValue; // Num Lock is always reported on
    QVEL_TRACE("%s caps lock status...%i lockkeystate::%i\n", kPrefix, capsLockValue, lockKeyState);

    CGEventRef result = event;
    switch (type) {
    case kCGEventKeyDown:
        if (!passThru && kep.m_commandDown.load(std::memory_order_relaxed)) {
            return event; // a Command shortcut: the local system's
        }
        QVEL_TRACE("%s Type: key down\n", kPrefix);
        kep.notifyKeyPressed(static_cast<int>(keyCode), lockKeyState);
        result = nullptr;
        break;

    case kCGEventKeyUp:
        if (!passThru && kep.m_commandDown.load(std::memory_order_relaxed)) {
            return event;
        }
        QVEL_TRACE("%s Type: key up\n", kPrefix);
        kep.notifyKeyReleased(static_cast<int>(keyCode), lockKeyState);
        result = nullptr;
        break;

    case kCGEventFlagsChanged: {
        QVEL_TRACE("%s Type: Event Flag changed\n", kPrefix);
        if (keyCode < kFirstModifier || keyCode > kLastModifier) {
            break;
        }
        if (keyCode == kCapsLock) {
            // Caps Lock toggles on the remote side too: a press and a release each time.
            QVEL_TRACE("%s CAPS_LOCK key pressed (send press and release)\n", kPrefix);
            kep.notifyKeyPressed(kCapsLock, lockKeyState);
            kep.notifyKeyReleased(kCapsLock, lockKeyState);
            result = nullptr;
            break;
        }
        const ModifierKey &key = *kModifierKeys[keyCode - kFirstModifier];
        const bool reported = passThru || !key.command;
        const std::uint32_t bit = 1u << (keyCode - kFirstModifier);
        std::uint32_t keys = kep.m_modifierKeys.load(std::memory_order_relaxed);
        if ((keys & bit) == 0) {
            QVEL_TRACE(key.pressedLine, kPrefix);
            if (reported) {
                kep.notifyKeyPressed(static_cast<int>(keyCode), lockKeyState);
            }
            keys |= bit;
        } else {
            QVEL_TRACE(key.releasedLine, kPrefix);
            if (reported) {
                kep.notifyKeyReleased(static_cast<int>(keyCode), lockKeyState);
            }
            keys &= ~bit;
        }
        if (flags == kCGEventFlagMaskNonCoalesced) {
            keys = 0; // no modifier is down at all: clear whatever went stale
        }
        kep.setModifierKeys(keys);
        result = reported ? nullptr : event;
        break;
    }

    case kCGEventTapDisabledByTimeout: {
        QVEL_TRACE("%s *********** EVENT TAP DISABLED BY TIMEOUT ***********\n", kPrefix);
        CFMachPortRef tap = ownTap != nullptr ? ownTap : kep.m_eventTap.load(std::memory_order_acquire);
        if (tap != nullptr) {
            CGEventTapEnable(tap, true);
        }
        result = nullptr;
        break;
    }

    default: // kCGEventTapDisabledByUserInput and anything else: not ours to handle
        break;
    }
    QVEL_TRACE("%s End***********\n", kPrefix);
    return result;
}

} // namespace

CGEventRef cgEventCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void *) try {
    // On a loop thread only the focused processor's current loop acts, so each event is handled
    // once, on the thread whose env its report uses. That processor is this loop's own, alive for
    // the loop's life, so nothing here can be freed under the filter's feet.
    if (const EventLoop::Context *loop = EventLoop::current()) {
        KeyEventProcessor *kep = g_kep.load(std::memory_order_acquire);
        if (kep != loop->processor || kep->m_eventTap.load(std::memory_order_relaxed) != loop->tap) {
            if (type == kCGEventTapDisabledByTimeout) {
                CGEventTapEnable(loop->tap, true); // capture must not end for good
            }
            return event;
        }
        return filterEvent(*kep, loop->tap, loop->binding, type, event);
    }

    // Any other thread: the focused processor may be retired meanwhile, so it is held as a reader.
    retirement::FocusedReader reader;
    KeyEventProcessor *kep = reader.get();
    if (kep == nullptr) {
        return event;
    }
    return filterEvent(*kep, nullptr, kep->m_binding.load(std::memory_order_acquire), type, event);
} catch (...) {
    return event; // nothing may unwind into the platform's delivery; the event goes on untouched
}
