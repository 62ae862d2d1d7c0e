// Hazard slots: safe freeing of what lock-free readers may still hold. Which objects use them, and
// how they fit with the other ways the keyboard core keeps objects alive, is in Lifetimes.h.
//
// A reader loads a pointer from a std::atomic<T *> and publishes it in a slot of its own thread
// (HazardReader) for as long as it uses it. A retiring thread first makes the object unreachable for
// new readers (it clears or replaces the atomic), then calls retire(): the object is disposed of once
// no slot holds its key.
//
// Who waits: readers never do (a store and a second load). The retiring thread waits, yielding and
// then napping, until no slot of another thread holds the key; it must hold no lock while it does,
// since a reader's handler may call an entry point that takes it. A reader may hold its slot across
// a call into Java (the filter called directly on a thread that runs no loop), so a retiring thread,
// a Java thread included, can wait for as long as another thread's slow handler runs. When the
// retiring thread holds the key itself (a handler that unregisters or rebinds the window whose key
// it is being given), waiting would never end: the disposal is deferred and done by a later retire()
// or collectDeferred() on any thread, once nothing holds the key.
//
// Why slots and not a lock, or a reference count. The readers are getCapLocksKey (any Java thread)
// and the filter called off a loop, which holds the focused processor across its calls into Java.
// - A lock around the read (KeyboardLockMonitor, or a reader-writer lock) would be held across
//   that call into Java; a handler that calls an entry point would then take it again (the monitor
//   is not recursive) or wait for a thread that waits for it. Held only for the load, it would
//   not keep the processor alive for the call.
// - A reference count in the processor needs the count and the pointer read as one, or the count
//   may be raised on an object that is being freed; that takes a lock or a double-width atomic,
//   and turns every read into a write to a line that every reader shares.
// - A slot costs a reader a store and a second load of a line of its own thread, and never waits.
//   The cost moves to the retiring thread, which scans the slots and may wait; retirements are rare
//   (an unregistration's last pin, a rebinding) and happen on Java threads that hold no lock.
// getCapLocksKey alone could live with a lock (it holds the processor for one load), but one
// mechanism for every reader off a loop is easier to reason about than two. On a loop thread none
// of this is needed: the loop keeps its processor alive for its whole life (Lifetimes.h).
#pragma once

#include <atomic>

namespace retirement {

namespace detail {

// The calling thread's next slot, marked in use, or null when it has none to give (nested deeper
// than its slots, or no memory for the thread's record): the read is then counted as unslotted, and
// every retirement waits while any unslotted read lasts. Reads nest on one thread, last in first out.
std::atomic<const void *> *enterRead();
// Ends the read that enterRead began: the slot is cleared and free again.
void leaveRead(std::atomic<const void *> *slot);

// A disposal with its type put away: `invoke` casts `object` and `dispose` back and calls it.
struct Disposal {
    void *object;
    void (*dispose)();
    void (*invoke)(const Disposal &);
};
template <typename T> void invokeTyped(const Disposal &d) {
    reinterpret_cast<void (*)(T *)>(d.dispose)(static_cast<T *>(d.object));
}
void retire(const void *key, const Disposal &disposal);

} // namespace detail

// Protects the object that `source` names when the reader begins, for the reader's life: a retiring
// thread will not dispose of it meanwhile. get() is that object, or null. Never waits; nests on one
// thread. `source` must be the atomic that retiring threads clear before they retire.
template <typename T> class HazardReader {
public:
    explicit HazardReader(const std::atomic<T *> &source) : m_slot(detail::enterRead()) {
        if (m_slot == nullptr) { // unslotted: counted before the load, so every retirement waits
            m_object = source.load(std::memory_order_seq_cst);
            return;
        }
        // Published, then read again: a retirer that cleared `source` after our first load sees the
        // slot, or we see its change and try the new value.
        T *object = source.load(std::memory_order_acquire);
        while (object != nullptr) {
            m_slot->store(object, std::memory_order_seq_cst);
            T *again = source.load(std::memory_order_seq_cst);
            if (again == object) {
                break;
            }
            object = again;
        }
        if (object == nullptr) {
            m_slot->store(nullptr, std::memory_order_relaxed);
        }
        m_object = object;
    }
    ~HazardReader() { detail::leaveRead(m_slot); }
    HazardReader(const HazardReader &) = delete;
    HazardReader &operator=(const HazardReader &) = delete;

    T *get() const { return m_object; }

private:
    std::atomic<const void *> *m_slot;
    T *m_object;
};

// Calls dispose(object) once no reader can still hold `key`: now, after waiting for the readers of
// other threads, or later when the calling thread itself is one of them. The caller has already
// made `key` unreachable for new readers. The key is what readers hold; it differs from the object
// when readers reach the object through the key (a processor's replaced binding: readers hold the
// processor and load its binding from it).
template <typename T> void retire(const void *key, T *object, void (*dispose)(T *)) {
    detail::retire(key,
                   detail::Disposal{object, reinterpret_cast<void (*)()>(dispose), &detail::invokeTyped<T>});
}

// The same, for an object that readers hold itself.
template <typename T> void retire(T *object, void (*dispose)(T *)) {
    retire(object, object, dispose);
}

// Disposes of what earlier retirements had to defer and is no longer held. Cheap when none is.
void collectDeferred();

} // namespace retirement
