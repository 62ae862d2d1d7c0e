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

    // ---- A loop's life, on its own thread (LoopRegistration, Registration.h) ----
    // Listed among the running loops, the processor's current loop, with the processor's handler of
    // the moment; an older loop of the window is told to release what it holds. May throw
    // std::bad_alloc, leaving everything as it was.
    static void loopBegan(EventLoop &loop);
    // Out of the list: no request is appended to it any more.
    static void loopEnding(EventLoop &loop);
    // The processor's tap goes back to the one it had when the loop began, if it is still this
    // loop's; the loop stops keeping the processor (with its last loop a listed window leaves the
    // registry, and the last keeper retires it) and drops its handler reference.
    static void loopEnded(EventLoop &loop);

private:
    // Under the monitor: a copy of `request` to every running loop, each woken.
    static void postLocked(const LoopRequest &request);
    static KeyEventProcessor *newInstanceLocked(long long windowId);
    static void unlistLocked(KeyEventProcessor &processor);
    // For the last one out only, without the monitor: out of g_kep, then retired.
    static void retireLastOut(KeyEventProcessor &processor);

    static EventLoop *s_runningLoops; // guarded by the monitor
};
