// State changes and the waits on them.
#include "Liveness.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0;
};

// Never destroyed: threads that are still running at exit may still announce a change.
State &state() {
    static State *s = new State;
    return *s;
}

} // namespace

namespace vs {

void stateChanged() {
    State &s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        ++s.generation;
    }
    s.changed.notify_all();
}

bool waitUntil(const std::function<bool()> &ready, std::int32_t milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        // The generation is taken before the check: a change during the check is not missed.
        const std::uint64_t seen = s.generation;
        lock.unlock();
        if (ready()) {
            return true;
        }
        lock.lock();
        if (!s.changed.wait_until(lock, deadline, [&] { return s.generation != seen; })) {
            lock.unlock();
            return ready();
        }
    }
}

} // namespace vs
