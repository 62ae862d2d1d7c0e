// The thread that runs a window's event loop, and what it knows about that loop: the loop's own
// tap, env and handler, where each key's down went, the work other threads hand to it, its wake-up
// source and its secure-input timer. The filter uses the loop to act only in the tap of the focused
// processor's current loop, to call Java through the loop's own env and handler, and to send each
// release where its press went.
//
// Lifecycle: a registration makes the loop on its own thread's stack (LoopRegistration,
// Registration.h), which makes it the thread's current loop and puts its wake-up source and timer on
// the thread's run loop; the owner of the registry (Windows) lists it among the running loops while
// it runs; when it ends, the registration has the owner unlist it, calls finish(), and the loop's
// destructor takes its sources off the run loop.
//
// Threads: everything here runs on the loop's own thread, but for the request queue (appended to by
// Java threads, under KeyboardLockMonitor, through the owner) and wake(), which the owner calls after
// appending. Java threads never call the handler: they append a request, wake the loop and return;
// the loop serves it on its thread before its next event. Nothing here takes a lock or waits.
#pragma once

#include <jni.h>

#include "keyboard/HeldKeys.h"
#include "keyboard/LoopRequests.h"
#include "platform/Platform.h"

class KeyEventProcessor;
struct JavaBinding;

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

    // Whether this loop's tap is the one that reports keys now: its processor has focus, this is the
    // processor's current tap and a handler was bound when the loop began.
    bool acting() const;

    // Serves the requests that wait, in order, unless a callback of this loop is already running.
    void serveRequests() {
        if (!busy && requests.pending()) {
            serveWaiting();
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

    // Called by the owner after appending a request, on the appending thread.
    void wake();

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

    // The owner's bookkeeping, under KeyboardLockMonitor: the list of running loops, and the tap the
    // processor had when this loop began.
    EventLoop *nextRunning = nullptr;
    CFMachPortRef previousTap = nullptr;

private:
    void serveWaiting();
    void serveOne(const LoopRequest &request);
    void reconcileWithKeyboard(const KeyboardSnapshot &keys);
    void lookAtSecureInputOnFocus();
    static void checkSecureInput(CFRunLoopTimerRef, void *info);
    void parkSecureCheck() const;
    void armSecureCheck() const;

    CFRunLoopRef m_runLoop;          // the thread's run loop, woken for each request
    CFRunLoopSourceRef m_wakeUp;     // signalled for each request; its perform serves them
    CFRunLoopTimerRef m_secureCheck; // looks at secure event input while the loop has focus
    EventLoop *m_outer;              // the thread's loop before this one

    // Initial-exec: read with one instruction instead of a call to __tls_get_addr on every event.
    // One pointer of the static TLS that glibc keeps for libraries loaded later, as the JVM loads
    // this one.
    static thread_local EventLoop *t_current __attribute__((tls_model("initial-exec")));
};
