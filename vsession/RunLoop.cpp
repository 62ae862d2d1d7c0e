// The run loops: one per thread, made on first use, served by CFRunLoopRun on that thread alone.
#include "RunLoop.h"

#include "Event.h"
#include "EventTap.h"
#include "Liveness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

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

// Serialises adding sources and timers to loops and taking them out (taken before a loop's mutex).
std::mutex g_membershipMutex;

// Threads in VirtualSessionWaitForIdle: while there are any, a loop that goes to sleep says so.
std::atomic<int> g_idleWaiters{0};

thread_local CFRunLoopRef t_loop = nullptr;

using vs::Delivery;

bool served(CFStringRef mode) {
    // CFRunLoopRun serves the default mode, which the common modes include; anything added in any
    // other mode would never be served, so it is not added at all.
    return mode == kCFRunLoopCommonModes || mode == kCFRunLoopDefaultMode;
}

// The loop's mutex is held for the checks below.
bool hasSourceOrTimer(CFRunLoopRef loop) {
    return loop->tapSources > 0 || !loop->performers.empty() || !loop->timers.empty();
}

bool anySignaled(CFRunLoopRef loop) {
    return std::any_of(loop->performers.begin(), loop->performers.end(),
                       [](CFRunLoopSourceRef s) { return s->signaled.load(); });
}

// The due timer with the earliest fire date, or null.
CFRunLoopTimerRef dueTimer(CFRunLoopRef loop, CFAbsoluteTime now) {
    CFRunLoopTimerRef due = nullptr;
    for (CFRunLoopTimerRef timer : loop->timers) {
        const CFAbsoluteTime date = timer->fireDate.load();
        if (!timer->firing && date <= now && (due == nullptr || date < due->fireDate.load())) {
            due = timer;
        }
    }
    return due;
}

// When the sleeping loop must look at its timers again. A date beyond an hour away is looked at
// again in an hour, so that a parked timer costs a wake-up an hour at most.
std::chrono::steady_clock::time_point sleepUntil(CFRunLoopRef loop) {
    constexpr double kLongest = 3600.0;
    double seconds = kLongest;
    const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    for (CFRunLoopTimerRef timer : loop->timers) {
        if (!timer->firing) {
            seconds = std::min(seconds, timer->fireDate.load() - now);
        }
    }
    seconds = std::max(seconds, 0.0);
    return std::chrono::steady_clock::now() +
           std::chrono::ceil<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool idle(CFRunLoopRef loop) {
    std::lock_guard<std::mutex> guard(loop->mutex);
    return loop->depth == 0 ||
           (loop->sleeping && !loop->wakePending && !loop->stopPending && loop->queue.empty() &&
            !anySignaled(loop) && dueTimer(loop, CFAbsoluteTimeGetCurrent()) == nullptr);
}

bool allIdle() {
    LoopList &list = allLoops();
    std::lock_guard<std::mutex> guard(list.mutex);
    return std::all_of(list.loops.begin(), list.loops.end(), idle);
}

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

// Makes the first queued delivery. The lock is held on entry and on return, and released around the
// callback.
void deliverOne(CFRunLoopRef loop, std::unique_lock<std::mutex> &lock) {
    std::shared_ptr<Delivery> delivery = std::move(loop->queue.front());
    loop->queue.pop_front();
    // Switched off while it waited in the queue: the tap is passed over, as at the post.
    if (!vs::isNotification(delivery->type) && !delivery->tap->enabled.load()) {
        passOver(*delivery);
        return;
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
        return;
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

// Calls a signaled source's perform; its mark has been cleared. The source is kept alive for the
// call, since another thread may invalidate it meanwhile.
void perform(CFRunLoopSourceRef source, std::unique_lock<std::mutex> &lock) {
    CFRetain(source);
    lock.unlock();
    if (source->context.perform != nullptr) {
        vs::callOut([source] { source->context.perform(source->context.info); });
    }
    CFRelease(source);
    lock.lock();
}

// The next fire date of a repeating timer that fired at `fired`: missed dates are skipped.
CFAbsoluteTime following(CFAbsoluteTime fired, CFTimeInterval interval) {
    const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    const CFAbsoluteTime next = fired + interval;
    return next > now ? next : fired + (std::floor((now - fired) / interval) + 1.0) * interval;
}

void fire(CFRunLoopTimerRef timer, std::unique_lock<std::mutex> &lock) {
    CFRetain(timer);
    timer->firing = true;
    CFAbsoluteTime fired = timer->fireDate.load();
    lock.unlock();
    vs::callOut([timer] { timer->callout(timer, timer->context.info); });
    lock.lock();
    timer->firing = false;
    const bool once = timer->interval <= 0.0;
    if (!once) {
        // Unless the callout (or another thread) set a date of its own, the next is an interval on.
        timer->fireDate.compare_exchange_strong(fired, following(fired, timer->interval));
    }
    lock.unlock();
    if (once) {
        CFRunLoopTimerInvalidate(timer);
    }
    CFRelease(timer);
    lock.lock();
}

// Sleeps until the loop is woken (a wake-up, a stop, a delivery) or a timer is due, or nothing is
// left to serve.
void sleep(CFRunLoopRef loop, std::unique_lock<std::mutex> &lock) {
    loop->sleeping = true;
    if (g_idleWaiters.load() > 0) {
        vs::stateChanged();
    }
    for (;;) {
        loop->wake.wait_until(lock, sleepUntil(loop), [loop] {
            return loop->stopPending || loop->wakePending || loop->rearm || !loop->queue.empty();
        });
        if (loop->stopPending || loop->wakePending || !loop->queue.empty() || !hasSourceOrTimer(loop) ||
            dueTimer(loop, CFAbsoluteTimeGetCurrent()) != nullptr) {
            break;
        }
        loop->rearm = false;
    }
    loop->wakePending = false;
    loop->rearm = false;
    loop->sleeping = false;
}

// Serves the loop one thing at a time until a stop arrives or nothing is left to serve. The lock is
// held on entry and on return, and released around each callback.
void serve(CFRunLoopRef loop, std::unique_lock<std::mutex> &lock) {
    while (!loop->stopPending && hasSourceOrTimer(loop)) {
        if (!loop->queue.empty()) {
            deliverOne(loop, lock);
            continue;
        }
        // The mark is cleared here, under the lock, so a signal from now on runs it again.
        auto signaled = std::find_if(loop->performers.begin(), loop->performers.end(),
                                     [](CFRunLoopSourceRef s) { return s->signaled.exchange(false); });
        if (signaled != loop->performers.end()) {
            perform(*signaled, lock);
            continue;
        }
        if (CFRunLoopTimerRef timer = dueTimer(loop, CFAbsoluteTimeGetCurrent())) {
            fire(timer, lock);
            continue;
        }
        sleep(loop, lock);
    }
}

// The loop's mutex is held: the sleeping loop looks at what it waits for again.
void rearmLocked(CFRunLoopRef loop) {
    loop->rearm = true;
    loop->wake.notify_all();
}

// Takes a version-0 source out of `from` (membership mutex held); true when it was there.
bool takeOut(CFRunLoopRef from, CFRunLoopSourceRef source) {
    std::lock_guard<std::mutex> guard(from->mutex);
    auto &list = from->performers;
    auto found = std::find(list.begin(), list.end(), source);
    if (found == list.end()) {
        return false;
    }
    list.erase(found);
    source->loop.store(nullptr);
    rearmLocked(from);
    return true;
}

void cancel(CFRunLoopSourceRef source, CFRunLoopRef from, CFStringRef mode) {
    if (source->context.cancel != nullptr) {
        vs::callOut([&] { source->context.cancel(source->context.info, from, mode); });
    }
}

void addTapSource(CFRunLoopRef rl, CFRunLoopSourceRef source) {
    {
        std::lock_guard<std::mutex> guard(g_membershipMutex);
        // A source is served by one loop: adding it to another moves it there.
        CFRunLoopRef old = source->loop.load();
        if (old == rl) {
            return;
        }
        if (old != nullptr) {
            std::lock_guard<std::mutex> oldGuard(old->mutex);
            --old->tapSources;
            rearmLocked(old);
        }
        std::lock_guard<std::mutex> loopGuard(rl->mutex);
        ++rl->tapSources;
        source->loop.store(rl);
    }
    vs::stateChanged();
}

void addPerformer(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    CFRunLoopRef old = nullptr;
    CFStringRef oldMode = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_membershipMutex);
        old = source->loop.load();
        if (!source->valid.load() || old == rl) {
            return;
        }
        oldMode = source->mode;
        if (old == nullptr) {
            CFRetain(source); // the loop's reference; a move hands the old loop's on
        } else {
            takeOut(old, source);
        }
        std::lock_guard<std::mutex> loopGuard(rl->mutex);
        auto &list = rl->performers;
        list.insert(
            std::upper_bound(list.begin(), list.end(), source,
                             [](CFRunLoopSourceRef a, CFRunLoopSourceRef b) { return a->order < b->order; }),
            source);
        source->loop.store(rl);
        source->mode = mode;
        rearmLocked(rl);
    }
    if (old != nullptr) {
        cancel(source, old, oldMode);
    }
    if (source->context.schedule != nullptr) {
        vs::callOut([&] { source->context.schedule(source->context.info, rl, mode); });
    }
    vs::stateChanged();
}

// Takes the source out of `from`, or of whichever loop holds it when `from` is null.
void removePerformer(CFRunLoopRef from, CFRunLoopSourceRef source) {
    CFStringRef mode = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_membershipMutex);
        CFRunLoopRef holder = source->loop.load();
        if (holder == nullptr || (from != nullptr && holder != from) || !takeOut(holder, source)) {
            return;
        }
        from = holder;
        mode = source->mode;
    }
    cancel(source, from, mode);
    CFRelease(source); // the loop's reference
    vs::stateChanged();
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

void leaveLoop(CFRunLoopSourceRef source) {
    removePerformer(nullptr, source);
}

void leaveLoop(CFRunLoopTimerRef timer) {
    bool wasIn = false;
    {
        std::lock_guard<std::mutex> guard(g_membershipMutex);
        if (CFRunLoopRef loop = timer->loop.load()) {
            std::lock_guard<std::mutex> loopGuard(loop->mutex);
            auto &list = loop->timers;
            auto found = std::find(list.begin(), list.end(), timer);
            if (found != list.end()) {
                list.erase(found);
                wasIn = true;
                rearmLocked(loop);
            }
        }
    }
    if (wasIn) {
        CFRelease(timer); // the loop's reference
        vs::stateChanged();
    }
}

void rearm(CFRunLoopTimerRef timer) {
    if (CFRunLoopRef loop = timer->loop.load()) {
        std::lock_guard<std::mutex> guard(loop->mutex);
        rearmLocked(loop);
    }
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
    if (rl == nullptr || source == nullptr || !served(mode)) {
        return;
    }
    if (source->kind == vs::Kind::PerformSource) {
        addPerformer(rl, source, mode);
    } else {
        addTapSource(rl, source);
    }
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    if (rl == nullptr || source == nullptr || !served(mode)) {
        return;
    }
    if (source->kind == vs::Kind::PerformSource) {
        removePerformer(rl, source);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_membershipMutex);
        if (source->loop.load() != rl) {
            return;
        }
        std::lock_guard<std::mutex> loopGuard(rl->mutex);
        --rl->tapSources;
        source->loop.store(nullptr);
        rearmLocked(rl);
    }
    vs::stateChanged();
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
    if (rl == nullptr || timer == nullptr || !served(mode)) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_membershipMutex);
        if (!timer->valid.load() || timer->loop.load() != nullptr) {
            return;
        }
        std::lock_guard<std::mutex> loopGuard(rl->mutex);
        CFRetain(timer); // the loop's reference
        rl->timers.push_back(timer);
        timer->loop.store(rl);
        rearmLocked(rl);
    }
    vs::stateChanged();
}

void CFRunLoopRun(void) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    std::unique_lock<std::mutex> lock(loop->mutex);
    if (!hasSourceOrTimer(loop)) {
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
    if (rl->depth > 0) {
        rl->stopPending = true;
        rl->wake.notify_all();
    }
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
    if (rl == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(rl->mutex);
    rl->wakePending = true;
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

bool VirtualSessionWaitForIdle(int32_t milliseconds) {
    g_idleWaiters.fetch_add(1);
    const bool reached = vs::waitUntil(allIdle, milliseconds);
    g_idleWaiters.fetch_sub(1);
    return reached;
}

} // extern "C"
