// Safe reclamation of what lock-free readers may still hold: a processor that `g_kep` named, or a
// handler binding that was replaced.
//
// Readers never wait. A thread that reads the focused processor outside that processor's own event
// loop (getCapLocksKey, the filter called on a thread that runs no loop) publishes it in a hazard
// slot of its own for as long as it uses it. The one retiring an object first makes it unreachable
// for new readers, then waits until no other thread's slot holds it. When the retiring thread holds
// it itself (a handler that unregisters the window whose key it is being given), the disposal is
// deferred and done by a later retirement or pin release instead.
#pragma once

class KeyEventProcessor;

namespace retirement {

// Protects the processor that g_kep names for the guard's life. Nests on one thread.
class FocusedReader {
public:
    FocusedReader();
    ~FocusedReader();
    FocusedReader(const FocusedReader &) = delete;
    FocusedReader &operator=(const FocusedReader &) = delete;

    KeyEventProcessor *get() const { return m_processor; }

private:
    KeyEventProcessor *m_processor;
    int m_slot;
};

// Calls dispose(object) once no reader can still hold `key`: now, after waiting for the readers of
// other threads, or later when the calling thread itself is one of them. The caller has already
// made `key` unreachable for new readers.
void retire(const void *key, void (*dispose)(void *), void *object);

// Disposes of what earlier retirements had to defer and is no longer held. Cheap when none is.
void collectDeferred();

} // namespace retirement
