// What the thread that runs a window's event loop knows about it, and the work other threads hand
// to that loop. The filter uses the loop's context to act only in the tap of the focused
// processor's current loop, to call Java through that loop's own env and handler, and to send each
// release where its press went.
//
// Threads: a loop's context is read and written by its own thread only, but for its request queue
// (appended to by Java threads under KeyboardLockMonitor) and its place in the list of running loops
// (guarded by the monitor). Java threads never call the handler: they append a request, signal the
// loop's wake-up source and return; the loop serves it on its thread before its next event.
#pragma once

#include <jni.h>

#include "keyboard/HeldKeys.h"
#include "keyboard/LoopRequests.h"
#include "platform/Platform.h"

class KeyEventProcessor;
struct JavaBinding;

class EventLoop {
public:
    struct Context {
        KeyEventProcessor *processor; // kept by this loop (and the registration's pin) for its life
        CFMachPortRef tap;            // this loop's own tap
        JNIEnv *env;                  // this thread's env
        JavaBinding *binding;         // captured when the loop began, one reference of its own; may be null

        KeySides sides;                // where each key's down went, as this loop saw it
        RequestQueue requests;         // work asked of this loop by other threads
        CFRunLoopRef runLoop;          // the thread's run loop, woken for each request
        CFRunLoopSourceRef wakeUp;     // signalled for each request; its perform serves them
        CFRunLoopTimerRef secureCheck; // looks at secure event input while the loop has focus
        bool secureInput;              // secure event input was on at the last look
        bool busy;                     // a callback of this loop runs: requests wait until it returns
        Context *nextRunning;          // the list of running loops, guarded by KeyboardLockMonitor
    };

    // Marks a loop busy for its life, so that a callback nested in a handler's call (a handler that
    // posts an event, or runs the run loop) does not serve requests in the middle of another's work.
    class Busy {
    public:
        explicit Busy(Context &loop) : m_loop(loop), m_was(loop.busy) { loop.busy = true; }
        ~Busy() { m_loop.busy = m_was; }
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;

    private:
        Context &m_loop;
        bool m_was;
    };

    // The loop the calling thread runs, or null on a thread that runs none.
    static Context *current() { return t_current; }

    // Whether this loop's tap is the one that reports keys now: its processor has focus, this is the
    // processor's current tap and a handler was bound when the loop began.
    static bool acting(const Context &loop);

    // ---- Asked by any thread while it holds KeyboardLockMonitor: appended to every running loop ----
    static void postLocked(const LoopRequest &request);

    // ---- On the loop's thread ----
    // Serves the requests that wait, in order, unless a callback of this loop is already running.
    static void serveRequests(Context &loop) {
        if (!loop.busy && loop.requests.pending()) {
            serveWaiting(loop);
        }
    }
    // Releases every key the remote holds through this loop: non-modifiers in ascending key code,
    // then modifiers, each with lock-key state 1 + 2 x the recorded Caps Lock; each becomes Released.
    static void releaseHeldKeys(Context &loop, const char *why);
    // After the tap missed events (a time-out, secure input): releases what the remote holds, then
    // asks the keyboard which keys are down (Local) and up (Up), and records its Caps Lock.
    static void recoverFromGap(Context &loop, const char *why);
    // The processor's four pair flags and modifier bits from this loop's sides, if its tap is current.
    static void publishModifiers(const Context &loop);

    // Makes the calling thread the loop thread of `processor` with `tap` for the scope's life, in the
    // list of running loops, with its wake-up source and secure-input timer on the thread's run loop.
    // On leaving it serves what is left, releases what the remote holds, and hands the processor's
    // tap back to `previousTap` if it is still this one; when this was the processor's last loop,
    // the processor leaves the registry. The loop keeps its processor alive meanwhile, and when it
    // was the last keeper its end retires it (Keepers, Lifetimes.h).
    class Scope {
    public:
        Scope(KeyEventProcessor &processor, CFMachPortRef tap, CFMachPortRef previousTap, JNIEnv *env);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        Context m_context;
        CFMachPortRef m_previousTap;
        Context *m_outer;
    };

private:
    static void serveWaiting(Context &loop);

    // Initial-exec: read with one instruction instead of a call to __tls_get_addr on every event.
    // One pointer of the static TLS that glibc keeps for libraries loaded later, as the JVM loads
    // this one.
    static thread_local Context *t_current __attribute__((tls_model("initial-exec")));
};
