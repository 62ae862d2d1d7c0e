// Lifetimes in the keyboard core: what keeps each shared object alive, who creates it, who frees it,
// and who may wait for whom. Read this before you change anything that frees memory in keyboard/.
// Each kind of object has mechanisms of its own, and no other:
//
// - KeyEventProcessor (KeyEventProcessor.h), one per window.
//   Created by the registry (WindowRegistry::getInstanceForWindow) under KeyboardLockMonitor, the
//   first time an entry point names the window, and listed from then on.
//   Kept by its Keepers (below), under the monitor: the registry entry, the pins (ProcessorPin: an
//   entry point for its call, registerWindowById for the life of its loop) and its running event
//   loops (LoopRegistration). Nothing else needs to hold it: the filter runs only on a loop thread
//   and acts only for its own loop's processor, which that loop keeps; the loops compare g_kep with
//   their own processor before they touch it; getCapLocksKey reads g_kep and the Caps Lock state
//   under the monitor.
//   It leaves the registry through unregisterWindowById (detachListener) or when its last loop ends.
//   Freed by the last keeper out, as Keepers says (WindowRegistry::freeLastOut): it takes the
//   processor out of g_kep under the monitor, so that getCapLocksKey cannot find it, and deletes it.
// - JavaBinding (JavaCallback.h): a handler's global reference and its two methods (and its
//   optional captureStateChanged, looked up with them).
//   Created by javacall::bind in setCallbackObject, with the processor's reference (m_binding).
//   Kept by its reference count: the processor's one, and one for each event loop that captured it
//   when it began (EventLoop::binding, taken under the monitor by WindowRegistry::loopBegan).
//   Freed by the last javacall::release, which deletes the global reference. The processor's
//   reference goes with the processor, or when the window is bound again: the old binding is
//   swapped out under the monitor and its reference dropped at once, since every loop that reports
//   through it holds a reference of its own.
// - LoopRequest (LoopRequests.h): work asked of an event loop.
//   Created, one copy for each loop told, by the thread that asks, under the monitor.
//   Kept by the RequestQueue of that loop, which the loop's thread reads without a lock.
//   Freed under the monitor by the next append to that queue (the requests already served), and by
//   the queue itself when the loop ends (the rest). The loop's thread never frees one.
// - EventLoop (EventLoop.h): what a loop's thread knows about its loop.
//   Lives in the stack frame of its LoopRegistration (Registration.h), on the loop's thread. It is in
//   the registry's lists of running loops (all of them, and its window's, under the monitor) from
//   WindowRegistry::loopBegan until WindowRegistry::loopEnding, the first thing the registration's
//   end does, so no other thread reaches it afterwards.
// - Event taps and their run loop sources: made by a registration (startProcessingEvents,
//   Registration.cpp) on its own thread and owned by it (OwnedTap) until the registration ends;
//   then, on that thread, the loop ends first (its tap off as it leaves the lists, before the end's
//   releases), and the tap's source is removed from the run loop and invalidated, the port
//   invalidated (the window server keeps a tap until then, whatever its reference count), and both
//   released, before registerWindowById returns.
//   Other threads reach a tap only through the registry, under KeyboardLockMonitor: the processor's
//   m_eventTap names the tap of a listed running loop or nothing (WindowRegistry::loopEnding takes
//   it out before the loop ends), and a focus gain or a hand-over switches on the tap of a listed
//   loop only. So no thread reaches a tap once its loop has left the lists, and the tap goes only
//   after that.
//   A loop's wake-up source and secure-input timer: made by the EventLoop's constructor,
//   invalidated and released by its destructor, on the loop's thread.
//
// Who waits, and who never does:
// - The filter never waits or locks: it runs on a loop thread and reads only atomics and its loop.
// - KeyboardLockMonitor is held for bookkeeping only, never across a call into Java or a wait: a
//   thread that frees a processor or drops a binding's reference gives it up first.
// - Nothing in the library waits for another thread to let go of an object.
#pragma once

// Who keeps a processor alive: its entry in the registry (listed), the pins of the calls and
// registrations that use it, and its running event loops. Every member function is called with
// KeyboardLockMonitor held. The last one out retires: the caller whose drop leaves no keeper is told
// so, and only that caller retires the processor.
//
// Leaving the registry never makes the caller the last one out. Whoever unlists reaches the
// processor through a pin (an entry point, a registration) and that pin's release finishes the job;
// a test that takes a processor from the registry without a pin owns it.
class Keepers {
public:
    bool listed() const { return m_listed; }
    void list() { m_listed = true; }
    void unlist() { m_listed = false; }

    void addPin() { ++m_pins; }
    // True when that was the last keeper: the caller retires the processor.
    [[nodiscard]] bool dropPin() {
        --m_pins;
        return none();
    }

    void addLoop() { ++m_loops; }
    enum class AfterLoop {
        Kept,    // other loops, pins or the registry still keep the processor
        Unlist,  // the last loop of a listed processor: the window leaves the registry (not last out)
        LastOut, // the last keeper: the caller retires the processor
    };
    // In the library a registration's pin outlives its loop, so its loop's end is never the last one
    // out; a loop that a test or benchmark runs on a processor nobody pins can be.
    [[nodiscard]] AfterLoop dropLoop() {
        --m_loops;
        if (m_loops > 0) {
            return AfterLoop::Kept;
        }
        if (m_listed) {
            return AfterLoop::Unlist;
        }
        return none() ? AfterLoop::LastOut : AfterLoop::Kept;
    }

private:
    bool none() const { return !m_listed && m_pins == 0 && m_loops == 0; }

    bool m_listed = false;
    int m_pins = 0;
    int m_loops = 0;
};
