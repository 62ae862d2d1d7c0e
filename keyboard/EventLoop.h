// The thread that runs a window's event loop, and what it knows about that loop: the loop's own
// tap, env and handler, where each key's down went, the work other threads hand to it, its wake-up
// source and its secure-input timer. The filter uses the loop to act only in the tap of the focused
// processor's current loop, to call Java through the loop's own env and handler, and to send each
// release where its press went.
//
// Lifecycle: a registration makes the loop on its own thread's stack (LoopRegistration,
// Registration.h), which makes it the thread's current loop and puts its wake-up source and timer on
// the thread's run loop; the registry (WindowRegistry) lists it among the running loops while it
// runs; when it ends, the registration has the registry unlist it (its tap goes off then), calls
// finish(), and the loop's destructor takes its sources off the run loop.
//
// Threads: everything here runs on the loop's own thread, but for the request queue (appended to by
// Java threads, under KeyboardLockMonitor, through the registry), wake(), which the registry calls
// after appending, and the tap switch, which the registry also works under the monitor. Java threads never
// call the handler: they append a request, wake the loop and return; the loop serves it on its thread before
// its next event. Nothing here takes a lock or waits.
#pragma once

#include <jni.h>

#include <atomic>

#include "keyboard/CaptureState.h"
#include "keyboard/HeldKeys.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/LoopRequests.h"
#include "platform/Platform.h"

class KeyEventProcessor;
struct JavaBinding;

// A key event as the keyboard's state sees it: its key as it was before the event and as it is
// after it. The filter serves requests before the event it holds, and a reading of the keyboard
// taken then already counts that event's own key, which is put back as it was before; an event that
// goes to the Mac while a focus reading waits moves the key in that reading.
struct KeyInHand {
    enum class State : std::uint8_t { Up, Down, Flipped }; // Flipped: the other way than it reads
    unsigned keyCode;                                      // KeySides::kTracked or above: no key of the table
    State before;
    State after;
};

class EventLoop {
public:
    // On the loop's thread: made current, with its wake-up source and secure-input timer on the
    // thread's run loop. `tap` is this loop's own.
    EventLoop(KeyEventProcessor &processor, CFMachPortRef tap, JNIEnv *env);
    // The sources leave the run loop, and the thread's previous loop (if any) is current again.
    // Touches neither the processor nor the binding, which may be gone by then.
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // The loop the calling thread runs, or null on a thread that runs none.
    static EventLoop *current() { return t_current; }

    // What this loop does for its window now, the one test of it. Acting: its processor is the
    // focused one and has focus, this is the processor's current tap, and a handler was bound when
    // the loop began; it judges the window's key events. StandingBy: the same, but a newer loop of
    // the window is the current one and this one is not ending; it judges what the acting loop's
    // tap did not see (on its way before that tap was on, or after it went off) or left to it.
    enum class Role : std::uint8_t { None, Acting, StandingBy };
    Role role() const {
        const KeyEventProcessor *kep = g_kep.load(std::memory_order_acquire);
        if (kep != processor || binding == nullptr || !kep->m_hasFocus.load(std::memory_order_relaxed)) {
            return Role::None;
        }
        // One load of the current tap decides both, so that a hand-over between two looks never
        // finds the loop neither acting nor standing by; acquire, so that a request appended before
        // the tap changed is seen with it.
        if (kep->m_eventTap.load(std::memory_order_acquire) == tap) {
            return Role::Acting;
        }
        return m_ending.load(std::memory_order_relaxed) ? Role::None : Role::StandingBy;
    }
    bool acting() const { return role() == Role::Acting; }
    bool standingBy() const { return role() == Role::StandingBy; }

    // Serves the requests that wait, in order, unless a callback of this loop is already running.
    void serveRequests() {
        if (!busy && requests.pending()) {
            serveWaiting(nullptr);
        }
    }
    // The same, at an event: `key` is the event in hand.
    void serveRequestsAt(const KeyInHand &key) {
        if (!busy) {
            serveWaiting(&key);
        }
    }
    // Releases every key the remote holds through this loop: non-modifiers in ascending key code,
    // then modifiers, each with lock-key state 1 + 2 x the recorded Caps Lock; each becomes Released.
    void releaseHeldKeys(const char *why);
    // After the tap missed events (a time-out, secure input): releases what the remote holds, then
    // asks the keyboard which keys are down (Local) and up (Up), and records its Caps Lock.
    void recoverFromGap(const char *why);
    // The processor's four pair flags and modifier bits from this loop's sides, if its tap is current.
    void publishModifiers() const;
    // A key to the handler through this loop's env and handler; the trace shows `tracedKeyCode`.
    void report(bool pressed, unsigned keyCode, int lockKeyState, unsigned tracedKeyCode) const;
    // Nothing more is appended (the owner has unlisted the loop): serves what was asked, then releases
    // what the remote still holds, since no key-up will reach this loop again.
    void finish();
    // The keys whose presses this loop reported and that are still down: those the remote holds
    // (its end releases them) and those released already, unless user input left the tap off (a key
    // released then may have come up and gone down again to the Mac unseen).
    KeyboardSnapshot reportedKeys() const;

    // Whether this loop's tap should listen, the one rule of it: while the loop acts, or focus is
    // arriving at it (the focus call is not served yet, or a reading of the keyboard waits for the
    // loop to act, since every event after the reading must pass this loop), unless user input left
    // the tap off or the loop is ending. Any thread may ask.
    bool wantsTap() const;
    // The one switch of the library's taps: this loop's tap on or off as wantsTap says. On the
    // loop's thread, but for two moments the registry switches it under the monitor from another
    // thread: a focus gain (so that capture starts before the call returns) and a loop's end that
    // hands the window to this one.
    void switchTap();
    // A tap that no loop owns (just made, or leaving the system) is switched off through the same
    // switch.
    static void switchOff(CFMachPortRef tap);
    // Under the monitor, on the Java thread of a focus gain for this loop's window, before g_kep
    // changes: the tap goes on now, and stays on until the loop has served the focus call.
    void focusArriving();
    // The loop is about to end (endEventLoop served, or its run loop returned): its tap goes off for
    // good, before any handler call of the end, so that no key waits on it.
    void beginEnding();
    // The system disabled the tap: a time-out (the loop was slow) or user input. The remote is given
    // back what it holds; while the loop acts, the tap goes back on after the keyboard is read again,
    // unless user input disabled it three times within ten seconds.
    void tapDisabled(bool byTimeout);

    // Called by the owner after appending a request, on the appending thread.
    void wake();
    // The wake-up source's perform, on the loop's thread.
    void performWakeUp();
    // An event went to the Mac unjudged while this loop did not act: a focus reading that waits
    // for the loop to act follows it.
    bool focusReadingDue() const { return m_focusReadingDue.load(std::memory_order_relaxed); }
    // Its tap stays off until focus arrives (any thread may ask).
    bool tapLeftOff() const { return m_tapLeftOff.load(std::memory_order_relaxed); }
    // The loop acts, and a focus reading waits: it reconciles with it now, before the event in hand
    // (if any) is judged. The filter asks at every event it judges, since focus can arrive between
    // two requests with no serving between.
    void takeFocusReading(const KeyInHand *key, bool actingLoop = true);
    void eventToTheMac(const KeyInHand &key) {
        if (focusReadingDue()) {
            moveKey(m_focusReading, key, key.after);
        }
    }
    static void moveKey(KeyboardSnapshot &keys, const KeyInHand &key, KeyInHand::State to);
    // Whether the loop runs inside its run loop (it served its first wake-up); any thread may ask.
    bool entered() const { return m_entered.load(std::memory_order_acquire); }

    // Marks a loop busy for its life, so that a callback nested in a handler's call (a handler that
    // posts an event, or runs the run loop) does not serve requests in the middle of another's work.
    class Busy {
    public:
        explicit Busy(EventLoop &loop) : m_loop(loop), m_was(loop.busy) { loop.busy = true; }
        ~Busy() { m_loop.busy = m_was; }
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;

    private:
        EventLoop &m_loop;
        bool m_was;
    };

    KeyEventProcessor *const processor; // kept by this loop (and the registration's pin) for its life
    const CFMachPortRef tap;            // this loop's own tap
    JNIEnv *const env;                  // this thread's env
    JavaBinding *binding = nullptr;     // captured by the owner as the loop began; may be null

    KeySides sides;           // where each key's down went, as this loop saw it
    RequestQueue requests;    // work asked of this loop by other threads
    bool secureInput = false; // secure event input was on at the last look
    bool busy = false;        // a callback of this loop runs: requests wait until it returns

    // The registry's bookkeeping, under KeyboardLockMonitor: the list of all running loops and the
    // list of the window's, each newest first.
    EventLoop *nextRunning = nullptr;
    EventLoop *nextOfWindow = nullptr;

private:
    void serveWaiting(const KeyInHand *key);
    void serveOne(const LoopRequest &request);
    // Focus is arriving (or this loop takes over a focused window): the keyboard read now, for the
    // loop to reconcile with once it acts.
    void readKeyboardForFocus();
    void reconcileWithKeyboard(const KeyboardSnapshot &keys);
    void lookAtSecureInputOnFocus(bool actingLoop);
    static void checkSecureInput(CFRunLoopTimerRef, void *info);
    void parkSecureCheck() const;
    void armSecureCheck() const;
    // Tells the handler the capture's state when it differs from the last told (a loop begins not
    // focused): on the loop's thread, at a change of state, never while a key is judged.
    void tellState(CaptureState state);

    CFRunLoopRef m_runLoop;          // the thread's run loop, woken for each request
    CFRunLoopSourceRef m_wakeUp;     // signalled for each request; its perform serves them
    CFRunLoopTimerRef m_secureCheck; // looks at secure event input while the loop has focus
    EventLoop *m_outer;              // the thread's loop before this one
    std::atomic<bool> m_entered{false};
    // What wantsTap reads, atomic since the registry switches the tap from other threads too. User
    // input disabled the tap three times within ten seconds: it stays off until focus arrives.
    // Written on the loop's thread.
    std::atomic<bool> m_tapLeftOff{false};
    // Set by focusArriving under the monitor, cleared by the loop as it serves the settling of that
    // focus call, which is appended after it.
    std::atomic<bool> m_focusArriving{false};
    // Set by beginEnding, on the loop's thread or under the monitor as the loop leaves the lists.
    std::atomic<bool> m_ending{false};
    // A reading of the keyboard made for a focus gain, not yet reconciled with; whether one waits.
    KeyboardSnapshot m_focusReading{};
    enum class Reading : std::uint8_t { FocusGain, Began, TakingOver }; // what the reading is for
    Reading m_reading = Reading::FocusGain;
    std::atomic<bool> m_focusReadingDue{false};
    CaptureState m_toldState = CaptureState::NotFocused; // the last state told the handler
    // The uptime (mach_absolute_time) of the last two user-input disables, older first: a change of
    // the date must not make one count as the third.
    static constexpr std::uint64_t kNoDisable = 0;
    std::uint64_t m_userInputDisables[2] = {kNoDisable, kNoDisable};

    // Initial-exec: read with one instruction instead of a call to __tls_get_addr on every event.
    // One pointer of the static TLS that glibc keeps for libraries loaded later, as the JVM loads
    // this one.
    static thread_local EventLoop *t_current __attribute__((tls_model("initial-exec")));
};
