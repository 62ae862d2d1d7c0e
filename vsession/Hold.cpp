// A breakpoint in the session: the thread that next switches a chosen tap on, or wakes a chosen run
// loop, stops right after that call until the test lets it go, so that a race between that thread
// and the others is played in one order.
#include "Hold.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    const void *at = nullptr; // armed for this tap or run loop
    bool holding = false;     // a thread waits at the breakpoint
    bool released = false;
};

Hold &hold() {
    static Hold *h = new Hold; // a held thread may still wait at exit
    return *h;
}

} // namespace

namespace vs {

void reached(const void *where) {
    Hold &h = hold();
    std::unique_lock<std::mutex> lock(h.mutex);
    if (h.at == nullptr || h.at != where) {
        return;
    }
    h.at = nullptr; // once
    h.holding = true;
    h.changed.notify_all();
    h.changed.wait(lock, [&h] { return h.released; });
    h.holding = false;
    h.released = false;
    h.changed.notify_all();
}

} // namespace vs

namespace {

void arm(const void *where) {
    Hold &h = hold();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.at = where;
    h.released = false;
}

} // namespace

extern "C" {

void VirtualSessionHoldAfterTapOn(CFMachPortRef tap) {
    arm(tap);
}

void VirtualSessionHoldAfterWakeUp(CFRunLoopRef rl) {
    arm(rl);
}

bool VirtualSessionAwaitHold(int32_t milliseconds) {
    Hold &h = hold();
    std::unique_lock<std::mutex> lock(h.mutex);
    return h.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&h] { return h.holding; });
}

void VirtualSessionReleaseHold(void) {
    Hold &h = hold();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.at = nullptr;
    h.released = true;
    h.changed.notify_all();
}

} // extern "C"
