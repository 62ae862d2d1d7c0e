#include "keyboard/EventLoop.h"

#include <cstdlib>

#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventFilter.h"
#include "keyboard/KeyEventProcessor.h"
#include "tracing/TraceCall.h"

thread_local EventLoop::Context *EventLoop::t_current __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Key down, key up and flags changed: the CGEventMaskBit values of event types 10, 11 and 12.
constexpr CGEventMask kKeyEventMask =
    CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) | CGEventMaskBit(kCGEventFlagsChanged);
static_assert(kKeyEventMask == 7168, "the tap's event mask");

// How often a loop with focus looks at secure event input, which withholds key-downs and key-ups
// from every tap and says nothing to a tap when it comes on.
constexpr CFTimeInterval kSecureInputCheckInterval = 0.1;
// A fire date this far ahead parks the timer while its loop has no focus.
constexpr CFTimeInterval kParked = 1.0e10;

// Guarded by KeyboardLockMonitor.
EventLoop::Context *g_runningLoops = nullptr;

int batchLockKeyState(const KeyEventProcessor &processor) {
    return 1 + (processor.m_capsLockOn.load(std::memory_order_relaxed) ? 2 : 0);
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

// Focus arrived: a key the remote holds that is up now was released while this loop could not see
// it; every other key's down went to the Mac, or it is up.
void reconcileWithKeyboard(EventLoop::Context &loop, const KeyboardSnapshot &keys) {
    KeyEventProcessor &processor = *loop.processor;
    const int lockKeyState = batchLockKeyState(processor);
    inReleaseOrder([&](unsigned keyCode) {
        const bool down = keys.isDown(keyCode);
        if (loop.sides.get(keyCode) != KeySide::Remote) {
            loop.sides.set(keyCode, down ? KeySide::Local : KeySide::Up);
        } else if (!down) {
            QVEL_TRACE("%s key %u came up unseen: released\n", "EventLoop::reconcileWithKeyboard:", keyCode);
            loop.sides.set(keyCode, KeySide::Released);
            processor.notifyKeyReleased(static_cast<int>(keyCode), lockKeyState);
        }
    });
    EventLoop::publishModifiers(loop);
}

void parkSecureCheck(const EventLoop::Context &loop) {
    if (loop.secureCheck != nullptr) {
        CFRunLoopTimerSetNextFireDate(loop.secureCheck, CFAbsoluteTimeGetCurrent() + kParked);
    }
}

void armSecureCheck(const EventLoop::Context &loop) {
    if (loop.secureCheck != nullptr) {
        CFRunLoopTimerSetNextFireDate(loop.secureCheck,
                                      CFAbsoluteTimeGetCurrent() + kSecureInputCheckInterval);
    }
}

const char kSecurePrefix[] = "EventLoop::checkSecureInput:";

// Focus arrived: the keyboard was just read, so secure input going off needs no recovery here.
void lookAtSecureInputOnFocus(EventLoop::Context &loop) {
    const bool on = IsSecureEventInputEnabled();
    if (on != loop.secureInput) {
        loop.secureInput = on;
        QVEL_TRACE(on ? "%s secure event input is on: no key-down or key-up reaches the tap\n"
                      : "%s secure event input is off\n",
                   kSecurePrefix);
        if (on) {
            EventLoop::releaseHeldKeys(loop, "secure event input");
        }
    }
    armSecureCheck(loop);
}

void serveOne(EventLoop::Context &loop, const LoopRequest &request) {
    const bool mine = request.processor == loop.processor;
    switch (request.kind) {
    case LoopRequest::Kind::FocusGained:
        if (mine) {
            reconcileWithKeyboard(loop, request.keys);
            lookAtSecureInputOnFocus(loop);
        } else {
            EventLoop::releaseHeldKeys(loop, "focus went to another window");
        }
        break;
    case LoopRequest::Kind::FocusLost:
        EventLoop::releaseHeldKeys(loop, "focus left");
        break;
    case LoopRequest::Kind::Detached:
        if (mine) {
            EventLoop::releaseHeldKeys(loop, "the window was unregistered");
        }
        break;
    case LoopRequest::Kind::Superseded:
        if (mine && request.tap != loop.tap) {
            EventLoop::releaseHeldKeys(loop, "a newer loop of the window takes its keys");
        }
        break;
    }
}

// The loop's wake-up source and timer leave its run loop; neither calls back after this.
void discardRunLoopObjects(EventLoop::Context &loop) {
    if (loop.secureCheck != nullptr) {
        CFRunLoopTimerInvalidate(loop.secureCheck);
        CFRelease(loop.secureCheck);
        loop.secureCheck = nullptr;
    }
    if (loop.wakeUp != nullptr) {
        CFRunLoopSourceInvalidate(loop.wakeUp);
        CFRelease(loop.wakeUp);
        loop.wakeUp = nullptr;
    }
}

void performRequests(void *info) {
    EventLoop::serveRequests(*static_cast<EventLoop::Context *>(info));
}

void checkSecureInput(CFRunLoopTimerRef, void *info) {
    EventLoop::Context &loop = *static_cast<EventLoop::Context *>(info);
    EventLoop::serveRequests(loop);
    if (loop.busy) {
        return; // a handler of this loop runs the loop: look next time
    }
    if (!EventLoop::acting(loop)) {
        parkSecureCheck(loop); // focus arriving arms it again
        return;
    }
    const bool on = IsSecureEventInputEnabled();
    if (on == loop.secureInput) {
        return;
    }
    loop.secureInput = on;
    EventLoop::Busy busy(loop);
    if (on) {
        QVEL_TRACE("%s secure event input is on: no key-down or key-up reaches the tap\n", kSecurePrefix);
        EventLoop::releaseHeldKeys(loop, "secure event input");
    } else {
        QVEL_TRACE("%s secure event input is off\n", kSecurePrefix);
        EventLoop::recoverFromGap(loop, "secure event input hid key events");
    }
}

} // namespace

bool EventLoop::acting(const Context &loop) {
    const KeyEventProcessor *kep = g_kep.load(std::memory_order_acquire);
    return kep == loop.processor && loop.binding != nullptr &&
           kep->m_hasFocus.load(std::memory_order_relaxed) &&
           kep->m_eventTap.load(std::memory_order_relaxed) == loop.tap;
}

void EventLoop::postLocked(const LoopRequest &request) {
    for (Context *loop = g_runningLoops; loop != nullptr; loop = loop->nextRunning) {
        loop->requests.append(request);
        if (loop->wakeUp != nullptr) {
            CFRunLoopSourceSignal(loop->wakeUp);
            CFRunLoopWakeUp(loop->runLoop);
        }
    }
}

void EventLoop::serveWaiting(Context &loop) {
    Busy busy(loop);
    while (const LoopRequest *request = loop.requests.take()) {
        serveOne(loop, *request);
    }
}

void EventLoop::releaseHeldKeys(Context &loop, const char *why) {
    if (!loop.sides.anyRemote()) {
        return;
    }
    QVEL_TRACE("%s %s: releasing the keys the remote computer holds\n", "EventLoop::releaseHeldKeys:", why);
    KeyEventProcessor &processor = *loop.processor;
    const int lockKeyState = batchLockKeyState(processor);
    inReleaseOrder([&](unsigned keyCode) {
        if (loop.sides.get(keyCode) == KeySide::Remote) {
            // Recorded first: the handler may post an event that reaches this loop again.
            loop.sides.set(keyCode, KeySide::Released);
            processor.notifyKeyReleased(static_cast<int>(keyCode), lockKeyState);
        }
    });
}

void EventLoop::recoverFromGap(Context &loop, const char *why) {
    releaseHeldKeys(loop, why);
    // The loop cannot tell a key held through the gap from one pressed again in it, whose new down
    // went to the Mac: whatever is down now is the Mac's.
    const KeyboardSnapshot keys = KeyboardSnapshot::read();
    for (unsigned keyCode = 0; keyCode < KeySides::kTracked; ++keyCode) {
        loop.sides.set(keyCode, keys.isDown(keyCode) ? KeySide::Local : KeySide::Up);
    }
    loop.processor->m_capsLockOn.store(capsLockNow(), std::memory_order_relaxed);
    publishModifiers(loop);
}

void EventLoop::publishModifiers(const Context &loop) {
    if (loop.processor->m_eventTap.load(std::memory_order_relaxed) == loop.tap) {
        loop.processor->setModifierKeys(loop.sides.modifiersNotUp());
    }
}

EventLoop::Scope::Scope(KeyEventProcessor &processor, CFMachPortRef tap, CFMachPortRef previousTap,
                        JNIEnv *env)
    : m_previousTap(previousTap), m_outer(t_current) {
    Context &loop = m_context;
    loop.processor = &processor;
    loop.tap = tap;
    loop.env = env;
    loop.binding = nullptr;
    loop.runLoop = CFRunLoopGetCurrent();
    loop.secureInput = false;
    loop.busy = false;
    loop.nextRunning = nullptr;

    // Without the source (no memory) requests still wait for the next event; without the timer
    // secure input goes unseen until focus arrives again.
    CFRunLoopSourceContext sourceContext{};
    sourceContext.info = &loop;
    sourceContext.perform = performRequests;
    loop.wakeUp = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &sourceContext);
    if (loop.wakeUp != nullptr) {
        CFRunLoopAddSource(loop.runLoop, loop.wakeUp, kCFRunLoopCommonModes);
    }
    CFRunLoopTimerContext timerContext{};
    timerContext.info = &loop;
    loop.secureCheck =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + kSecureInputCheckInterval,
                             kSecureInputCheckInterval, 0, 0, checkSecureInput, &timerContext);
    if (loop.secureCheck != nullptr) {
        CFRunLoopAddTimer(loop.runLoop, loop.secureCheck, kCFRunLoopCommonModes);
    }

    try {
        MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
        // An older loop of the same window stops acting now: it releases what it holds.
        postLocked(LoopRequest{LoopRequest::Kind::Superseded, &processor, tap, {}, {}});
        loop.binding = processor.m_binding.load(std::memory_order_acquire);
        if (loop.binding != nullptr) {
            javacall::retain(loop.binding);
        }
        processor.m_keepers.addLoop();
        loop.nextRunning = g_runningLoops;
        g_runningLoops = &loop;
        lock.releaseLock();
    } catch (...) { // out of memory for a request: the loop does not begin
        discardRunLoopObjects(loop);
        throw;
    }
    t_current = &loop;
}

EventLoop::Scope::~Scope() {
    Context &loop = m_context;
    MonitorLock unlisting = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
    for (Context **link = &g_runningLoops; *link != nullptr; link = &(*link)->nextRunning) {
        if (*link == &loop) {
            *link = loop.nextRunning;
            break;
        }
    }
    unlisting.releaseLock();
    // Nothing is appended any more: serve what was asked, then release what the remote still holds,
    // since no key-up will reach this loop again.
    serveRequests(loop);
    releaseHeldKeys(loop, "the event loop ends");
    discardRunLoopObjects(loop);
    t_current = m_outer;

    KeyEventProcessor &processor = *loop.processor;
    CFMachPortRef mine = loop.tap;
    processor.m_eventTap.compare_exchange_strong(mine, m_previousTap, std::memory_order_acq_rel);
    MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
    const Keepers::AfterLoop after = processor.m_keepers.dropLoop();
    if (after == Keepers::AfterLoop::Unlist) {
        processor.unlistLocked(); // the window leaves the registry with its last loop
    }
    lock.releaseLock();
    javacall::release(loop.binding);
    if (after == Keepers::AfterLoop::LastOut) {
        processor.retireLastOut(); // never for a registration, whose pin outlives its loop
    }
}

int KeyEventProcessor::startProcessingEvents() {
    static const char prefix[] = "KeyEventProcessor::startProcessingEvents:";
    QVEL_TRACE("%s Entered.\n", prefix);
    // A registration of the same window refused on another thread stores its null handler after
    // this one bound its own; the handler this registration bound still counts.
    const bool noHandler = m_callbackObject.load(std::memory_order_relaxed) == nullptr &&
                           m_binding.load(std::memory_order_acquire) == nullptr;
    if (m_windowId == 0 || noHandler) {
        QVEL_TRACE("%s ERROR: Attempting to start native event loop to monitor key events before\n", prefix);
        QVEL_TRACE("%s having specified one or both of the required values:  window and Java\n", prefix);
        QVEL_TRACE("%s side callback object.\n", prefix);
        QVEL_TRACE("%s HANDLER NULL return FALSE\n", prefix);
        return 0;
    }

    CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                                         kKeyEventMask, cgEventCallback, nullptr);
    CFMachPortRef previousTap = m_eventTap.exchange(tap, std::memory_order_acq_rel);
    if (tap == nullptr) {
        QVEL_TRACE("%s failed to create event tap\n", prefix);
        platform::tellUserTapRefused();
        std::exit(1);
    }

    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    QVEL_TRACE("%s created run loop source: %p\n", prefix, static_cast<void *>(source));
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    {
        EventLoop::Scope loop(*this, tap, previousTap, javacall::threadEnv());
        CGEventTapEnable(tap, true);
        CFRunLoopRun();
    }
    QVEL_TRACE("%s Native event loop exited.\n", prefix);
    return 1;
}
