#include "keyboard/EventLoop.h"

#include "keyboard/KeyEventProcessor.h"
#include "keyboard/KeyPolicy.h"
#include "tracing/TraceCall.h"

thread_local EventLoop *EventLoop::t_current __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// How often a loop with focus looks at secure event input, which withholds key-downs and key-ups
// from every tap and says nothing to a tap when it comes on.
constexpr CFTimeInterval kSecureInputCheckInterval = 0.1;
// A fire date this far ahead parks the timer while its loop has no focus.
constexpr CFTimeInterval kParked = 1.0e10;

const char kSecurePrefix[] = "EventLoop::checkSecureInput:";

int batchLockKeyState(const KeyEventProcessor &processor) {
    return 1 + (processor.m_capsLockOn.load(std::memory_order_relaxed) ? 2 : 0);
}

void performRequests(void *info) {
    static_cast<EventLoop *>(info)->serveRequests();
}

} // namespace

EventLoop::EventLoop(KeyEventProcessor &processor, CFMachPortRef tap, JNIEnv *env)
    : processor(&processor), tap(tap), env(env), m_runLoop(CFRunLoopGetCurrent()), m_wakeUp(nullptr),
      m_secureCheck(nullptr), m_outer(t_current) {
    // Without the source (no memory) requests still wait for the next event; without the timer
    // secure input goes unseen until focus arrives again.
    CFRunLoopSourceContext sourceContext{};
    sourceContext.info = this;
    sourceContext.perform = performRequests;
    m_wakeUp = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &sourceContext);
    if (m_wakeUp != nullptr) {
        CFRunLoopAddSource(m_runLoop, m_wakeUp, kCFRunLoopCommonModes);
    }
    CFRunLoopTimerContext timerContext{};
    timerContext.info = this;
    m_secureCheck =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + kSecureInputCheckInterval,
                             kSecureInputCheckInterval, 0, 0, checkSecureInput, &timerContext);
    if (m_secureCheck != nullptr) {
        CFRunLoopAddTimer(m_runLoop, m_secureCheck, kCFRunLoopCommonModes);
    }
    t_current = this;
}

EventLoop::~EventLoop() {
    // Neither calls back after this.
    if (m_secureCheck != nullptr) {
        CFRunLoopTimerInvalidate(m_secureCheck);
        CFRelease(m_secureCheck);
    }
    if (m_wakeUp != nullptr) {
        CFRunLoopSourceInvalidate(m_wakeUp);
        CFRelease(m_wakeUp);
    }
    t_current = m_outer;
}

bool EventLoop::acting() const {
    const KeyEventProcessor *kep = g_kep.load(std::memory_order_acquire);
    return kep == processor && binding != nullptr && kep->m_hasFocus.load(std::memory_order_relaxed) &&
           kep->m_eventTap.load(std::memory_order_relaxed) == tap;
}

void EventLoop::wake() {
    if (m_wakeUp != nullptr) {
        CFRunLoopSourceSignal(m_wakeUp);
        CFRunLoopWakeUp(m_runLoop);
    }
}

void EventLoop::report(bool pressed, unsigned keyCode, int lockKeyState, unsigned tracedKeyCode) const {
    processor->notifyKey(pressed, static_cast<int>(keyCode), lockKeyState, env, binding,
                         static_cast<int>(tracedKeyCode));
}

void EventLoop::releaseHeldKeys(const char *why) {
    if (!sides.anyRemote()) {
        return;
    }
    QVEL_TRACE("%s %s: releasing the keys the remote computer holds\n", "EventLoop::releaseHeldKeys:", why);
    const int lockKeyState = batchLockKeyState(*processor);
    keypolicy::releaseHeld(sides, [&](unsigned keyCode) { report(false, keyCode, lockKeyState, keyCode); });
}

void EventLoop::recoverFromGap(const char *why) {
    releaseHeldKeys(why);
    keypolicy::takeFromKeyboard(sides, KeyboardSnapshot::read());
    processor->m_capsLockOn.store(capsLockNow(), std::memory_order_relaxed);
    publishModifiers();
}

void EventLoop::publishModifiers() const {
    if (processor->m_eventTap.load(std::memory_order_relaxed) == tap) {
        processor->setModifierKeys(sides.modifiersNotUp());
    }
}

void EventLoop::finish() {
    serveRequests();
    releaseHeldKeys("the event loop ends");
}

void EventLoop::reconcileWithKeyboard(const KeyboardSnapshot &keys) {
    const int lockKeyState = batchLockKeyState(*processor);
    keypolicy::reconcile(sides, keys, [&](unsigned keyCode) {
        QVEL_TRACE("%s key %u came up unseen: released\n", "EventLoop::reconcileWithKeyboard:", keyCode);
        report(false, keyCode, lockKeyState, keyCode);
    });
    publishModifiers();
}

void EventLoop::parkSecureCheck() const {
    if (m_secureCheck != nullptr) {
        CFRunLoopTimerSetNextFireDate(m_secureCheck, CFAbsoluteTimeGetCurrent() + kParked);
    }
}

void EventLoop::armSecureCheck() const {
    if (m_secureCheck != nullptr) {
        CFRunLoopTimerSetNextFireDate(m_secureCheck, CFAbsoluteTimeGetCurrent() + kSecureInputCheckInterval);
    }
}

// Focus arrived: the keyboard was just read, so secure input going off needs no recovery here.
void EventLoop::lookAtSecureInputOnFocus() {
    const bool on = IsSecureEventInputEnabled();
    if (on != secureInput) {
        secureInput = on;
        QVEL_TRACE(on ? "%s secure event input is on: no key-down or key-up reaches the tap\n"
                      : "%s secure event input is off\n",
                   kSecurePrefix);
        if (on) {
            releaseHeldKeys("secure event input");
        }
    }
    armSecureCheck();
}

void EventLoop::serveWaiting() {
    Busy busyNow(*this);
    while (const LoopRequest *request = requests.take()) {
        serveOne(*request);
    }
}

void EventLoop::serveOne(const LoopRequest &request) {
    const bool mine = request.processor == processor;
    switch (request.kind) {
    case LoopRequest::Kind::FocusGained:
        if (mine) {
            reconcileWithKeyboard(request.keys);
            lookAtSecureInputOnFocus();
        } else {
            releaseHeldKeys("focus went to another window");
        }
        break;
    case LoopRequest::Kind::FocusLost:
        releaseHeldKeys("focus left");
        break;
    case LoopRequest::Kind::Detached:
        if (mine) {
            releaseHeldKeys("the window was unregistered");
        }
        break;
    case LoopRequest::Kind::Superseded:
        if (mine && request.tap != tap) {
            releaseHeldKeys("a newer loop of the window takes its keys");
        }
        break;
    }
}

void EventLoop::checkSecureInput(CFRunLoopTimerRef, void *info) {
    EventLoop &loop = *static_cast<EventLoop *>(info);
    loop.serveRequests();
    if (loop.busy) {
        return; // a handler of this loop runs the loop: look next time
    }
    if (!loop.acting()) {
        loop.parkSecureCheck(); // focus arriving arms it again
        return;
    }
    const bool on = IsSecureEventInputEnabled();
    if (on == loop.secureInput) {
        return;
    }
    loop.secureInput = on;
    Busy busyNow(loop);
    if (on) {
        QVEL_TRACE("%s secure event input is on: no key-down or key-up reaches the tap\n", kSecurePrefix);
        loop.releaseHeldKeys("secure event input");
    } else {
        QVEL_TRACE("%s secure event input is off\n", kSecurePrefix);
        loop.recoverFromGap("secure event input hid key events");
    }
}
