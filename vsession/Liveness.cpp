// State changes and the waits on them.
#include "Liveness.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_stateMutex;
std::condition_variable g_stateChanged;
std::uint64_t g_generation = 0;

} // namespace

namespace vs {

void stateChanged() {
    {
        std::lock_guard<std::mutex> guard(g_stateMutex);
        ++g_generation;
    }
    g_stateChanged.notify_all();
}

bool waitUntil(const std::function<bool()> &ready, std::int32_t milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(g_stateMutex);
    for (;;) {
        // The generation is taken before the check: a change during the check is not missed.
        const std::uint64_t seen = g_generation;
        lock.unlock();
        if (ready()) {
            return true;
        }
        lock.lock();
        if (!g_stateChanged.wait_until(lock, deadline, [&] { return g_generation != seen; })) {
            lock.unlock();
            return ready();
        }
    }
}

} // namespace vs
