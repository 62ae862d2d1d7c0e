// The one owner of what KeyboardLockMonitor guards: the registry of windows (window number ->
// processor), each processor's keepers and pins (Lifetimes.h), the focus switch, the keyboard lock,
// the replacement of a window's handler, the list of running event loops and the requests handed
// to them, and the bookkeeping of a loop's beginning and end. Nothing else takes the monitor but the
// tests that look at the registry.
//
// The names the rest of the system knows (KeyEventProcessor::getInstanceForWindow, setFocus,
// detachListener, KeyboardPassThru, grabKeyboardLock, releaseKeyboardLock, setCallbackObject) are
// thin forwarders to these, defined in Windows.cpp.
//
// Threads: any Java thread, and loop threads (a handler may call an entry point). The monitor is
// held for bookkeeping only, never across a call into Java or a wait; a thread that retires a
// processor gives it up first.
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

class Windows {
public:
    // Guards everything below. Constructed at load after the registry's list, never destroyed.
    static Monitor KeyboardLockMonitor;
    // In order of creation. Lives until the process ends.
    static std::vector<KeyEventProcessor *> &registry;

    // The window's processor, made and listed when it has none; null for window 0. With `pin`, the
    // processor is also pinned (kept alive) for the pin's life.
    static KeyEventProcessor *find(long long windowId, ProcessorPin *pin);
    // Out of the registry, if it is there; its loops give the remote back the keys it holds.
    static void unregister(KeyEventProcessor &processor);
    // Focus to `processor` (1) or to none (0): g_kep changes and every running loop is told, in the
    // order g_kep changed.
    static void setFocus(KeyEventProcessor &processor, int focus);
    static void setKeyboardLock(KeyEventProcessor &processor, bool locked);
    // Makes `binding` the processor's handler; the previous one is retired (may wait for a reader on
    // another thread, with no lock held).
    static void replaceBinding(KeyEventProcessor &processor, JavaBinding *binding);
    // Drops a pin; the last one out retires the processor.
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
    // Listed among the running loops as the processor's current loop (the newest acts for its
    // window), with the processor's handler of the moment; an older loop of the window is told to
    // release what it holds. If the window has focus the loop's tap goes on now and the loop reads
    // the keyboard as it serves its first request. `ticket` is the registration's (0 for none). May
    // throw std::bad_alloc, leaving everything as it was.
    static void loopBegan(EventLoop &loop, std::uint64_t ticket);
    // Out of the list: no request is appended to it any more. If it acted for its window, the newest
    // of the window's loops still running takes over (its tap on at once if the window has focus,
    // and told to read the keyboard), or none does.
    static void loopEnding(EventLoop &loop);
    // The loop stops keeping the processor (with its last loop a listed window leaves the registry,
    // and the last keeper retires it) and drops its handler reference.
    static void loopEnded(EventLoop &loop);

private:
    // Under the monitor: a copy of `request` to every running loop, each woken; or to one.
    static void postLocked(const LoopRequest &request);
    static void postToLocked(EventLoop &loop, const LoopRequest &request);
    // Under the monitor: a copy to every running loop, none woken; each serves it at its next
    // wake-up or event.
    static void appendLocked(const LoopRequest &request);
    // Under the monitor: a copy to each running loop of `processor`, each woken.
    static void postToLoopsOfLocked(const KeyEventProcessor &processor, const LoopRequest &request);
    // Under the monitor: the newest running loop of the processor, or null.
    static EventLoop *currentLoopLocked(const KeyEventProcessor &processor);
    // Under the monitor: drops a bound registration's ticket; whether endEventLoop named it.
    static bool takeBoundLocked(std::uint64_t ticket);
    // Under the monitor: the loop's tap goes on if the loop acts for the focused window.
    static void switchOnIfFocusedLocked(EventLoop &loop);
    static KeyEventProcessor *newInstanceLocked(long long windowId);
    static void unlistLocked(KeyEventProcessor &processor);
    // For the last one out only, without the monitor: out of g_kep, then retired.
    static void retireLastOut(KeyEventProcessor &processor);

    static EventLoop *s_runningLoops; // guarded by the monitor

    // Registrations bound and not yet begun, guarded by the monitor.
    struct Bound {
        std::uint64_t ticket;
        const KeyEventProcessor *processor;
        bool ended; // endEventLoop named its window meanwhile
    };
    static std::vector<Bound> &s_bound;
    static std::uint64_t s_lastTicket;
};
