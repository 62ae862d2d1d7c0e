#include "keyboard/EventLoop.h"

#include <atomic>
#include <cstdint>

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
// User input that disables a tap this often means the system wants it off: the third time within
// ten seconds (in nanoseconds of uptime) it stays off until focus arrives again.
constexpr std::uint64_t kUserInputDisableWindow = 10'000'000'000;

// The uptime clock in nanoseconds, which a change of the date leaves alone.
std::uint64_t uptimeNanoseconds() {
    static const mach_timebase_info_data_t timebase = [] {
        mach_timebase_info_data_t info{1, 1};
        if (mach_timebase_info(&info) != 0 || info.denom == 0) {
            info = {1, 1};
        }
        return info;
    }();
    const unsigned __int128 ticks = mach_absolute_time();
    return static_cast<std::uint64_t>(ticks * timebase.numer / timebase.denom);
}

const char kTapPrefix[] = "cgEventCallback:";

const char kSecurePrefix[] = "EventLoop::checkSecureInput:";

int batchLockKeyState(const KeyEventProcessor &processor) {
    return keypolicy::lockKeyState(processor.m_capsLockOn.load(std::memory_order_relaxed));
}

// Every CGEventTapEnable of the library: the switches of one tap are ordered by the system.
void setTap(CFMachPortRef tap, bool on) {
    if (on != CGEventTapIsEnabled(tap)) {
        CGEventTapEnable(tap, on);
    }
}

void performRequests(void *info) {
    static_cast<EventLoop *>(info)->performWakeUp();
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
    wake(); // its first perform marks the loop entered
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

void EventLoop::moveKey(KeyboardSnapshot &keys, const KeyInHand &key, KeyInHand::State to) {
    if (key.keyCode >= KeySides::kTracked) {
        return;
    }
    std::uint64_t &word = keys.down[key.keyCode / 64];
    const std::uint64_t bit = std::uint64_t{1} << (key.keyCode % 64);
    switch (to) {
    case KeyInHand::State::Up:
        word &= ~bit;
        break;
    case KeyInHand::State::Down:
        word |= bit;
        break;
    case KeyInHand::State::Flipped:
        word ^= bit;
        break;
    }
}

bool EventLoop::wantsTap() const {
    if (m_ending.load(std::memory_order_relaxed)) {
        return false;
    }
    if (m_focusArriving.load(std::memory_order_relaxed)) {
        return true; // focus arriving clears what user input left off
    }
    return (role() != Role::None || focusReadingDue()) && !tapLeftOff();
}

void EventLoop::switchTap() {
    const bool on = wantsTap();
    setTap(tap, on);
    // Another thread (a focus gain, a loop's end) may have switched it on after wantsTap was read
    // here: it publishes what it changed before it switches, and the switches of one tap are ordered
    // by the system, so a second look after ours sees that change.
    if (!on && wantsTap()) {
        setTap(tap, true);
    }
}

void EventLoop::switchOff(CFMachPortRef tap) {
    setTap(tap, false);
}

void EventLoop::focusArriving() {
    m_focusArriving.store(true, std::memory_order_relaxed);
    switchTap();
}

void EventLoop::beginEnding() {
    if (!m_ending.exchange(true, std::memory_order_relaxed)) {
        if (processor->m_eventTap.load(std::memory_order_relaxed) == tap) {
            // The current loop stops judging: the older loops standing by judge every event now.
            processor->m_currentJudgesFrom.store(UINT64_MAX, std::memory_order_relaxed);
        }
        // The keys whose presses the remote got (its end releases those it still holds): their
        // autorepeats and key-ups, which reach the other loops of the window now, go nowhere.
        processor->publishReleasedByEnding(reportedKeys());
    }
    switchTap();
}

void EventLoop::tapDisabled(bool byTimeout) {
    Busy busyNow(*this);
    const char *why = byTimeout ? "the tap timed out" : "the tap was disabled by user input";
    if (!acting()) {
        releaseHeldKeys(why);
        switchTap(); // off, unless focus is arriving
        return;
    }
    if (!byTimeout) {
        const std::uint64_t now = uptimeNanoseconds();
        const bool thirdWithin =
            m_userInputDisables[0] != kNoDisable && now - m_userInputDisables[0] <= kUserInputDisableWindow;
        m_userInputDisables[0] = m_userInputDisables[1];
        m_userInputDisables[1] = now;
        if (thirdWithin) {
            releaseHeldKeys(why);
            QVEL_TRACE("%s the tap was disabled by user input three times within ten seconds: it stays off "
                       "until the window has focus again\n",
                       kTapPrefix);
            m_tapLeftOff.store(true, std::memory_order_relaxed);
            tellState(CaptureState::UserInputOff);
            return;
        }
    }
    recoverFromGap(why); // releases what the remote holds first
    armSecureCheck();
    switchTap();
    if (!byTimeout) {
        QVEL_TRACE("%s the tap is on again after user input disabled it\n", kTapPrefix);
    }
    tellState(secureInput ? CaptureState::SecureInput
              : byTimeout ? CaptureState::TimedOut
                          : CaptureState::Capturing);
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
    processor->takeAllReleasedByEnding(); // key-ups went by unseen in the gap: what was published is past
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
    tellState(CaptureState::Ended);
}

KeyboardSnapshot EventLoop::reportedKeys() const {
    KeyboardSnapshot keys{};
    const bool sawKeyUps = !tapLeftOff();
    for (unsigned keyCode = 0; keyCode < KeySides::kTracked; ++keyCode) {
        const KeySide side = sides.get(keyCode);
        if (side == KeySide::Remote || (side == KeySide::Released && sawKeyUps)) {
            keys.setDown(keyCode);
        }
    }
    return keys;
}

void EventLoop::reconcileWithKeyboard(const KeyboardSnapshot &keys) {
    const int lockKeyState = batchLockKeyState(*processor);
    // Taking the window over from a newer loop that ended, the keys it published are this loop's
    // to drop the key-ups of, and so are those this loop released as a newer loop began (the window
    // kept its focus: they are the remote's released keys, not the Mac's). After a focus gain what
    // was published is nobody's (focus leaving released them, and a key held now went to the Mac);
    // a loop that begins leaves it to the older loops.
    KeyboardSnapshot releasedElsewhere{};
    if (m_reading == Reading::TakingOver) {
        releasedElsewhere = processor->takeAllReleasedByEnding();
        for (unsigned keyCode = 0; keyCode < KeySides::kTracked; ++keyCode) {
            if (sides.get(keyCode) == KeySide::Released) {
                releasedElsewhere.setDown(keyCode);
            }
        }
    } else if (m_reading == Reading::FocusGain) {
        processor->takeAllReleasedByEnding();
    }
    keypolicy::reconcile(sides, keys, releasedElsewhere, [&](unsigned keyCode) {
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

// Focus arrived: the keyboard was just read, so secure input going off needs no recovery here. A
// loop standing by looks too (what it saw last may have changed while its window had no focus, or
// while it served a hand-over before it was published), but only the acting loop tells its handler.
void EventLoop::lookAtSecureInputOnFocus(bool actingLoop) {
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
    if (actingLoop) {
        tellState(secureInput ? CaptureState::SecureInput : CaptureState::Capturing);
    }
}

void EventLoop::performWakeUp() {
    // The first perform (the constructor signals the source) comes once the loop runs its run loop.
    m_entered.store(true, std::memory_order_release);
    serveRequests();
}

void EventLoop::serveWaiting(const KeyInHand *key) {
    Busy busyNow(*this);
    while (const LoopRequest *request = requests.take()) {
        serveOne(*request);
    }
    // With the state the requests left: a loop that acts for the focused window now (or stands by
    // for it) takes the reading made for it, and its tap follows.
    if (focusReadingDue()) {
        const Role now = role();
        if (now != Role::None) {
            takeFocusReading(key, now == Role::Acting);
        }
    }
    switchTap();
}

void EventLoop::takeFocusReading(const KeyInHand *key, bool actingLoop) {
    m_focusReadingDue.store(false, std::memory_order_relaxed);
    // The event in hand as it was before it, whether or not the reading already counts it (a key
    // that went down or up is then as before it either way). A toggle with no direction of its own
    // is left as read.
    if (key != nullptr && key->before != KeyInHand::State::Flipped) {
        moveKey(m_focusReading, *key, key->before);
    }
    reconcileWithKeyboard(m_focusReading);
    // A loop taking the window over may read before the hand-over is published: it acts next, and
    // its handler, told last that the window had no focus (or nothing), learns the state now.
    lookAtSecureInputOnFocus(actingLoop || m_reading == Reading::TakingOver);
}

void EventLoop::readKeyboardForFocus() {
    // On first, then read: an event that skipped the tap before is in the reading, and every one
    // after it meets the tap. A tap left off for user input stays off until focus arrives (a loop
    // taking over its window reads too).
    m_focusReadingDue.store(true, std::memory_order_relaxed);
    switchTap();
    m_focusReading = KeyboardSnapshot::read();
    processor->m_capsLockOn.store(capsLockNow(), std::memory_order_relaxed);
}

void EventLoop::serveOne(const LoopRequest &request) {
    const bool mine = request.processor == processor;
    switch (request.kind) {
    case LoopRequest::Kind::FocusGained:
        // Appended before g_kep changed: read now, an event the old focus judged is in the reading.
        // A loop of another window still acts until the change, and releases at its settling what
        // it holds then: released here, a modifier the user holds would come up before a key the
        // loop still judges with it.
        if (!mine) {
            m_focusReadingDue.store(false, std::memory_order_relaxed);
        } else {
            // Focus arriving starts the user-input count afresh.
            m_tapLeftOff.store(false, std::memory_order_relaxed);
            m_userInputDisables[0] = m_userInputDisables[1] = kNoDisable;
            readKeyboardForFocus();
            m_reading = Reading::FocusGain;
        }
        break;
    case LoopRequest::Kind::FocusSettled:
        // Appended after g_kep changed. A loop of the window losing focus may have reported a key
        // between the gain's request and the change, while it still acted: that key is released
        // now. The loop gaining focus reads the keyboard again: a key the old focus's tap took
        // (and deleted) after the first reading never met this tap. The end of the serving looks
        // at the new state, in which focus has arrived (or gone elsewhere): the tap follows it.
        if (mine) {
            m_focusArriving.store(false, std::memory_order_relaxed);
        }
        // A loop standing by reads too: it judges what the acting loop's tap leaves to it, by a table
        // that must know what went to the Mac while the window had no focus.
        if (role() == Role::None) {
            m_focusReadingDue.store(false, std::memory_order_relaxed);
            releaseHeldKeys("focus went to another window");
            tellState(CaptureState::NotFocused);
        } else if (mine && focusReadingDue()) {
            readKeyboardForFocus();
        }
        break;
    case LoopRequest::Kind::Acting:
    case LoopRequest::Kind::TakingOver:
        // A loop taking over may serve this before the hand-over is published: it reads while its
        // window has focus, acting or about to.
        if (role() != Role::None) {
            readKeyboardForFocus();
            m_reading = request.kind == LoopRequest::Kind::TakingOver ? Reading::TakingOver : Reading::Began;
        }
        break;
    case LoopRequest::Kind::End:
        QVEL_TRACE("%s endEventLoop: the event loop ends\n", "EventLoop::serveRequests:");
        beginEnding();
        CFRunLoopStop(m_runLoop);
        break;
    case LoopRequest::Kind::FocusLost:
        m_focusReadingDue.store(false, std::memory_order_relaxed);
        releaseHeldKeys("focus left");
        tellState(CaptureState::NotFocused);
        break;
    case LoopRequest::Kind::Detached:
        if (mine) {
            releaseHeldKeys("the window was unregistered");
        }
        break;
    case LoopRequest::Kind::Superseded:
        if (mine && request.tap != tap) {
            releaseHeldKeys("a newer loop of the window takes its keys");
            armSecureCheck(); // it stands by while its window has focus, and looks at secure input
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
    // A loop standing by looks too: its table must learn of the keys that went by unseen.
    const Role role = loop.role();
    if (role == Role::None) {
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
    if (role == Role::Acting) {
        loop.tellState(on ? CaptureState::SecureInput : CaptureState::Capturing);
    }
}

void EventLoop::tellState(CaptureState state) {
    if (state == m_toldState) {
        return;
    }
    m_toldState = state;
    Busy busyNow(*this);
    processor->notifyState(static_cast<int>(state), env, binding);
}
