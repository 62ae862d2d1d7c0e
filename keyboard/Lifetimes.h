// Lifetimes in the keyboard core: what keeps each shared object alive, who creates it, who frees it,
// and who may wait for whom. Read this before you change anything that frees memory in keyboard/.
// Each kind of object has mechanisms of its own, and no other:
//
// - KeyEventProcessor (KeyEventProcessor.h), one per window.
//   Created by the owner of the registry (Windows::find, behind getInstanceForWindow) under
//   KeyboardLockMonitor, the first time an entry point names the window, and listed from then on.
//   Kept by its Keepers (below), under the monitor: the registry entry, the pins (ProcessorPin: an
//   entry point for its call, registerWindowById for the life of its loop) and its running event
//   loops (LoopRegistration). Besides, a thread that reads g_kep outside the processor's own loop
//   (getCapLocksKey; the filter called directly on a thread that runs no loop) holds it in a hazard
//   slot (HazardReader, ProcessorRetirement.h). A loop thread needs no slot: the processor of its
//   loop is kept by the loop, and the filter acts only for that one.
//   It leaves the registry through unregisterWindowById (detachListener) or when its last loop ends.
//   Freed by the last one out, as Keepers says: it takes the processor out of g_kep, so that no new
//   reader finds it, and retires it (Windows::retireLastOut); retire() frees it once
//   no other thread's slot holds it, or puts it on the deferred list when the calling thread's own
//   slot does.
// - JavaBinding (JavaCallback.h): a handler's global reference and its two methods.
//   Created by javacall::bind in setCallbackObject, with the processor's reference (m_binding).
//   Kept by its reference count: the processor's one, and one for each event loop that captured it
//   when it began (EventLoop::binding, taken by Windows::loopBegan).
//   Freed by the last javacall::release, which deletes the global reference. The processor's
//   reference goes with the processor, or, when the window is bound again, through retire() with the
//   processor as the key: readers hold the processor and load the binding from it, so once no reader
//   holds the processor, none holds the old binding.
// - LoopRequest (LoopRequests.h): work asked of an event loop.
//   Created, one copy for each running loop, by the thread that asks, under the monitor.
//   Kept by the RequestQueue of that loop, which the loop's thread reads without a lock.
//   Freed under the monitor by the next append to that queue (the requests already served), and by
//   the queue itself when the loop ends (the rest). The loop's thread never frees one.
// - EventLoop (EventLoop.h): what a loop's thread knows about its loop.
//   Lives in the stack frame of its LoopRegistration (Registration.h), on the loop's thread. It is in
//   the owner's list of running loops (under the monitor) from Windows::loopBegan until
//   Windows::loopEnding, the first thing the registration's end does, so no other thread reaches it
//   afterwards.
// - Event taps and their run loop sources: made by a registration (runRegistration,
//   Registration.cpp) on its own thread and owned by it (OwnedTap) until the registration ends;
//   then, on that thread, the tap is switched off, its source removed from the run loop and
//   invalidated, the port invalidated (the window server keeps a tap until then, whatever its
//   reference count), and both released, before registerWindowById returns.
//   Other threads reach a tap only through the owner, under KeyboardLockMonitor: the processor's
//   m_eventTap names the tap of a listed running loop or nothing (Windows::loopEnding takes it out
//   before the loop ends), and a focus gain switches on the tap of a listed loop only. The loop
//   switches its own tap on and off (focus, a time-out, user input) on its thread. So no thread
//   reaches a tap once its loop has left the list, and the tap goes only after that.
//   A loop's wake-up source and secure-input timer: made by the EventLoop's constructor,
//   invalidated and released by its destructor, on the loop's thread.
//
// Who waits, and who never does:
// - Readers never wait: a HazardReader is a store and a second load. The filter never waits or locks
//   on a loop thread, and off a loop it only takes a slot.
// - KeyboardLockMonitor is held for bookkeeping only, never across a call into Java or a wait:
//   every retiring thread gives it up before it retires.
// - A retiring thread waits until no other thread's slot holds the object. A reader may hold its slot
//   across a call into Java (the filter off a loop reports through the handler), so a Java thread
//   that retires (an entry point's last pin, setCallbackObject) can wait for as long as a slow
//   handler on another thread runs; a handler that waits for that Java thread would never return.
//   Only direct calls of the filter off a loop hold a slot that long (tests, fuzz targets and
//   benchmarks make them; the platform never does); getCapLocksKey holds one for a load.
// - A retiring thread that holds the object itself (a handler, called by the filter off a loop, that
//   unregisters or rebinds the window whose key it is being given) does not wait: it defers, and a
//   later retirement or pin release on any thread finishes the job once nothing holds the object.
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
