// The run loops: one per thread, made on first use, served by CFRunLoopRun on that thread alone.
#include "RunLoop.h"

#include "Event.h"
#include "EventTap.h"
#include "Liveness.h"

#include <utility>
#include <vector>

struct __CFString {
    const char *text;
};

namespace {

const __CFString g_commonModes{"kCFRunLoopCommonModes"};
const __CFString g_defaultMode{"kCFRunLoopDefaultMode"};

// Every loop ever made, never destroyed: a loop outlives its thread, since taps keep pointing at it.
struct LoopList {
    std::mutex mutex;
    std::vector<CFRunLoopRef> loops;
};

LoopList &allLoops() {
    static LoopList *list = new LoopList;
    return *list;
}

// Serialises moves of sources between loops.
std::mutex g_sourcesMutex;

thread_local CFRunLoopRef t_loop = nullptr;

using vs::Delivery;

// The delivery is not made: its waiter goes on without it, or nobody waits and it is dropped.
void passOver(Delivery &delivery) {
    if (delivery.waited) {
        delivery.state = Delivery::State::PassedOver;
        delivery.done.notify_all();
    } else {
        vs::releaseEvent(delivery.event);
        delivery.event = nullptr;
    }
}

// Runs the loop's deliveries one at a time until a stop arrives. The lock is held on entry and on
// return, and released around each callback.
void serve(CFRunLoopRef loop, std::unique_lock<std::mutex> &lock) {
    for (;;) {
        loop->wake.wait(lock, [&] { return loop->stopPending || !loop->queue.empty(); });
        if (loop->stopPending) {
            return;
        }
        std::shared_ptr<Delivery> delivery = std::move(loop->queue.front());
        loop->queue.pop_front();
        // Switched off while it waited in the queue: the tap is passed over, as at the post.
        if (!vs::isNotification(delivery->type) && !delivery->tap->enabled.load()) {
            passOver(*delivery);
            continue;
        }
        delivery->state = Delivery::State::Running;
        const CFMachPortRef tap = delivery->tap;
        const CGEventType type = delivery->type;
        const CGEventRef event = delivery->event;
        lock.unlock();
        CGEventRef answer = vs::invokeTap(tap, type, event);
        lock.lock();
        if (delivery->waited) {
            delivery->answer = answer;
            delivery->state = Delivery::State::Answered;
            delivery->done.notify_all();
            continue;
        }
        // The poster has given up on this one (time-out, or a listen-only tap that answered late).
        CGEventRef notice = std::exchange(delivery->lateNotice, nullptr);
        delivery->event = nullptr;
        lock.unlock();
        vs::disposeAnswer(answer, event);
        vs::releaseEvent(event);
        if (notice != nullptr) {
            vs::disposeAnswer(vs::invokeTap(tap, kCGEventTapDisabledByTimeout, notice), notice);
            vs::releaseEvent(notice);
        }
        lock.lock();
    }
}

} // namespace

namespace vs {

CFRunLoopRef currentLoopIfAny() {
    return t_loop;
}

bool isRunning(CFRunLoopRef loop) {
    std::lock_guard<std::mutex> guard(loop->mutex);
    return loop->depth > 0;
}

} // namespace vs

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFStringRef kCFRunLoopCommonModes = &g_commonModes;
const CFStringRef kCFRunLoopDefaultMode = &g_defaultMode;

CFRunLoopRef CFRunLoopGetCurrent(void) {
    if (t_loop == nullptr) {
        CFRunLoopRef loop = new __CFRunLoop;
        LoopList &list = allLoops();
        std::lock_guard<std::mutex> guard(list.mutex);
        list.loops.push_back(loop);
        t_loop = loop;
    }
    return t_loop;
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    // CFRunLoopRun serves the default mode, which the common modes include; a source added in any
    // other mode would never be served, so it is not added at all.
    if (rl == nullptr || source == nullptr ||
        (mode != kCFRunLoopCommonModes && mode != kCFRunLoopDefaultMode)) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_sourcesMutex);
        // A source is served by one loop: adding it to another moves it there.
        CFRunLoopRef old = source->loop.load();
        if (old == rl) {
            return;
        }
        if (old != nullptr) {
            std::lock_guard<std::mutex> oldGuard(old->mutex);
            --old->sources;
        }
        std::lock_guard<std::mutex> loopGuard(rl->mutex);
        ++rl->sources;
        source->loop.store(rl);
    }
    vs::stateChanged();
}

void CFRunLoopRun(void) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    std::unique_lock<std::mutex> lock(loop->mutex);
    // A stop that came while the loop was not running ends this run before it starts.
    if (loop->stopPending || loop->sources == 0) {
        loop->stopPending = false;
        return;
    }
    ++loop->depth;
    vs::stateChanged();
    serve(loop, lock);
    loop->stopPending = false;
    if (--loop->depth == 0) {
        // Nothing is delivered to a loop that has ended: whoever waits for these goes on.
        while (!loop->queue.empty()) {
            std::shared_ptr<Delivery> delivery = std::move(loop->queue.front());
            loop->queue.pop_front();
            passOver(*delivery);
        }
    }
    vs::stateChanged();
}

void CFRunLoopStop(CFRunLoopRef rl) {
    if (rl == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(rl->mutex);
    rl->stopPending = true;
    rl->wake.notify_all();
}

int32_t VirtualSessionQueuedDeliveries(CFRunLoopRef rl) {
    if (rl == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(rl->mutex);
    return static_cast<int32_t>(rl->queue.size());
}

bool VirtualSessionWaitForRunLoop(CFRunLoopRef rl, int32_t milliseconds) {
    return rl != nullptr && vs::waitUntil([rl] { return vs::isRunning(rl); }, milliseconds);
}

} // extern "C"
