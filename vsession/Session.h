// The one mutex of the session's run loops, taps, sources, timers and deliveries. One lock for all of
// them lets a wait for the whole session (VirtualSessionSettle) see every loop, tap and post at one
// instant, and lets a delivery stay with its tap when the tap's source moves between loops. No
// callback of an application is ever called with it held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

struct __CFRunLoop;

namespace vs {

std::mutex &sessionMutex();

// A hold of the session mutex. A run loop woken with the mutex held would wake only to wait for the
// mutex, and on a busy core it takes the waker's place at once: the waker is switched out and back
// for nothing. So a loop is woken (wakeLoop) once the thread lets the mutex go, by unlocking or by
// beginning a wait, and so is a wait for the session's state (stateChangedOnUnlock). Loops live as
// long as the process, so a deferred wake-up never outlives its loop.
class Lock {
public:
    explicit Lock(std::mutex &mutex) : m_lock(mutex) {}
    ~Lock() {
        if (m_lock.owns_lock()) {
            unlock();
        }
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    void lock() { m_lock.lock(); }
    void unlock() {
        m_lock.unlock();
        wakeDeferred();
    }

    // condition_variable's waits, once this thread's deferred wake-ups are sent.
    template <typename Ready> void wait(std::condition_variable &cv, Ready ready) {
        sendDeferred();
        cv.wait(m_lock, ready);
    }
    template <typename Ready>
    bool waitFor(std::condition_variable &cv, std::chrono::milliseconds timeout, Ready ready) {
        sendDeferred();
        return cv.wait_for(m_lock, timeout, ready);
    }
    template <typename Ready>
    bool waitUntil(std::condition_variable &cv, std::chrono::steady_clock::time_point until, Ready ready) {
        sendDeferred();
        return cv.wait_until(m_lock, until, ready);
    }

private:
    // Sends them with the mutex let go for the moment.
    void sendDeferred() {
        if (anyDeferred()) {
            unlock();
            lock();
        }
    }
    static bool anyDeferred();
    static void wakeDeferred();

    std::unique_lock<std::mutex> m_lock;
};

// Wakes the loop's thread once this thread lets the session mutex go (held on entry).
void wakeLoop(__CFRunLoop *loop);
// stateChanged (Liveness.h), once this thread lets the session mutex go (held on entry).
void stateChangedOnUnlock();

} // namespace vs
