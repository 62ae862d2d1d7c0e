// The registry of viewer windows, and the one owner of what KeyboardLockMonitor guards: window
// number -> processor, each processor's keepers and pins (Lifetimes.h), the focus switch, the
// keyboard lock, the replacement of a window's handler, the running event loops (each window's, and
// all of them) and the requests handed to them, and the bookkeeping of a loop's beginning and end.
// jni/ calls it; nothing else takes the monitor but the tests that look at the registry.
//
// The operations keep the names the viewer's native methods have always used
// (getInstanceForWindow, setFocus, detachListener, KeyboardPassThru, grabKeyboardLock,
// releaseKeyboardLock, setCallbackObject), though they are the registry's now, not the processor's.
//
// Threads: any Java thread, and loop threads (a handler may call an entry point). The monitor is
// held for bookkeeping only, never across a call into Java or a wait.
#pragma once

#include <jni.h>

#include <cstdint>
#include <vector>

#include "keyboard/LoopRequests.h"
#include "sync/Monitor.h"

class EventLoop;
class KeyEventProcessor;
class ProcessorPin;
struct JavaBinding;

class WindowRegistry {
public:
    // Guards everything below. Constructed at load after the registry's list, never destroyed.
    static Monitor KeyboardLockMonitor;
    // In order of creation. Lives until the process ends.
    static std::vector<KeyEventProcessor *> &registry;

    // ---- The viewer's calls ----
    // The window's processor, made and listed when it has none; null for window 0. With `pin`, the
    // processor is also pinned (kept alive) for the pin's life.
    static KeyEventProcessor *getInstanceForWindow(long long windowId, ProcessorPin *pin = nullptr);
    // Out of the registry, if it is there; its loops give the remote back the keys it holds.
    static void detachListener(KeyEventProcessor &processor);
    // 1: focus to `processor`; 0: to none; any other value marks the window focused and leaves
    // focus with none. Only the loops of the window and of the one losing focus are told, in the
    // order focus changed.
    static void setFocus(KeyEventProcessor &processor, int focus);
    static void KeyboardPassThru(KeyEventProcessor &processor, bool passThru);
    static bool grabKeyboardLock(KeyEventProcessor &processor);
    static void releaseKeyboardLock(KeyEventProcessor &processor);
    // 0 when both "keyPressed" and "keyReleased" "(II)V" are bound, 1 otherwise. The bound handler
    // replaces the window's; loops running keep the one they began with.
    static int setCallbackObject(KeyEventProcessor &processor, jobject callbackObject, JNIEnv *env);
    // The Caps Lock state recorded on the focused processor; false (traced) when none has focus.
    static bool getCapLocksKey();
    // Drops a pin; the last keeper out frees the processor.
    static void unpin(KeyEventProcessor &processor);

    // ---- The viewer's registrations ----
    // A registration has bound its handler and is about to run its loop: from now on endEventLoop
    // for its window ends that loop as soon as it runs. The ticket goes to loopBegan, or to
    // registrationDone when no loop begins. May throw std::bad_alloc.
    static std::uint64_t registrationBound(KeyEventProcessor &processor);
    static void registrationDone(std::uint64_t ticket);
    // Every loop running for the window now ends, and every registration bound for it ends its loop
    // as soon as it begins. Creates no processor; never waits.
    static void endLoops(long long windowId);
    // Whether a loop of the window runs inside its run loop.
    static bool loopRunning(long long windowId);

    // ---- A loop's life, on its own thread (LoopRegistration, Registration.h) ----
    // Listed as the processor's current loop (the newest acts for its window), with the processor's
    // handler of the moment; an older loop of the window is told to release what it holds. Its tap
    // goes on now if the window has focus, and it reads the keyboard as it serves its first request.
    // `ticket` is the registration's (0 for none). May throw std::bad_alloc, leaving everything as it
    // was.
    static void loopBegan(EventLoop &loop, std::uint64_t ticket);
    // Out of the lists: no request is appended to it any more. If it acted for its window, the
    // newest of the window's loops still running takes over (its tap on at once if the window has
    // focus, and told to read the keyboard), or none does.
    static void loopEnding(EventLoop &loop);
    // The loop stops keeping the processor (with its last loop a listed window leaves the registry,
    // and the last keeper frees it) and drops its handler reference.
    static void loopEnded(EventLoop &loop);

private:
    // Under the monitor: a copy of `request` to one loop, woken; to each loop of `processor`, woken
    // or only appended (served at the loop's next wake-up or event).
    static void postToLocked(EventLoop &loop, const LoopRequest &request);
    static void postToLoopsOfLocked(const KeyEventProcessor &processor, const LoopRequest &request);
    static void appendToLoopsOfLocked(const KeyEventProcessor &processor, const LoopRequest &request);
    // Under the monitor: the newest running loop of the processor, or null.
    static EventLoop *currentLoopLocked(const KeyEventProcessor &processor);
    // Under the monitor: drops a bound registration's ticket; whether endEventLoop named it.
    static bool takeBoundLocked(std::uint64_t ticket);
    static KeyEventProcessor *newInstanceLocked(long long windowId);
    static void unlistLocked(KeyEventProcessor &processor);
    // For the last keeper out: out of g_kep under the monitor, then freed without it.
    static void freeLastOut(KeyEventProcessor &processor);

    static EventLoop *s_runningLoops; // guarded by the monitor; newest first

    // Registrations bound and not yet begun, guarded by the monitor.
    struct Bound {
        std::uint64_t ticket;
        const KeyEventProcessor *processor;
        bool ended; // endEventLoop named its window meanwhile
    };
    static std::vector<Bound> &s_bound;
    static std::uint64_t s_lastTicket;
};
