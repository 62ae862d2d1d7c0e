// Polling for a condition that no notification announces (a delivery entering a queue, a thread
// reaching its wait), for the C++ tests of every part.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// How long a condition that a correct program reaches at once is given by default.
constexpr std::chrono::milliseconds kEventually{20000};

// True once `ready` holds, checked every millisecond; false when `patience` passed first.
inline bool eventually(const std::function<bool()> &ready, std::chrono::milliseconds patience = kEventually) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testsupport
