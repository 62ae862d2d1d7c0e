// A breakpoint in the session: the thread that next switches a chosen tap on stops right after the
// switch until the test lets it go, so that a race between that thread and the others is played in
// one order.
#include "Hold.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    CFMachPortRef tap = nullptr; // armed for this tap
    bool holding = false;        // a thread waits at the breakpoint
    bool released = false;
};

Hold &hold() {
    static Hold *h = new Hold; // a held thread may still wait at exit
    return *h;
}

} // namespace

namespace vs {

void tapSwitchedOn(CFMachPortRef tap) {
    Hold &h = hold();
    std::unique_lock<std::mutex> lock(h.mutex);
    if (h.tap == nullptr || h.tap != tap) {
        return;
    }
    h.tap = nullptr; // once
    h.holding = true;
    h.changed.notify_all();
    h.changed.wait(lock, [&h] { return h.released; });
    h.holding = false;
    h.released = false;
    h.changed.notify_all();
}

} // namespace vs

extern "C" {

void VirtualSessionHoldAfterTapOn(CFMachPortRef tap) {
    Hold &h = hold();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.tap = tap;
    h.released = false;
}

bool VirtualSessionAwaitHold(int32_t milliseconds) {
    Hold &h = hold();
    std::unique_lock<std::mutex> lock(h.mutex);
    return h.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&h] { return h.holding; });
}

void VirtualSessionReleaseHold(void) {
    Hold &h = hold();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.tap = nullptr;
    h.released = true;
    h.changed.notify_all();
}

} // extern "C"
