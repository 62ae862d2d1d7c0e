// The run loops: one per thread, made on first use, served by CFRunLoopRun on that thread alone.
#include "RunLoop.h"

#include "Clock.h"
#include "Event.h"
#include "EventTap.h"
#include "Hold.h"
#include "Liveness.h"
#include "Session.h"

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

// Every loop ever made, never destroyed: a loop outlives its thread. Session mutex.
std::vector<CFRunLoopRef> &loopList() {
    static auto *loops = new std::vector<CFRunLoopRef>;
    return *loops;
}

// The loops inside CFRunLoopRun. Session mutex.
std::vector<CFRunLoopRef> &runningList() {
    static auto *loops = new std::vector<CFRunLoopRef>;
    return *loops;
}

thread_local CFRunLoopRef t_loop = nullptr;

using vs::Delivery;

bool served(CFStringRef mode) {
    // CFRunLoopRun serves the default mode, which the common modes include; anything added in any
    // other mode would never be served, so it is not added at all.
    return mode == kCFRunLoopCommonModes || mode == kCFRunLoopDefaultMode;
}

// The session mutex is held for everything below that takes a loop.
bool hasSourceOrTimer(CFRunLoopRef loop) {
    return !loop->tapSources.empty() || !loop->performers.empty() || !loop->timers.empty();
}

bool anySignaled(CFRunLoopRef loop) {
    return std::any_of(loop->performers.begin(), loop->performers.end(),
                       [](CFRunLoopSourceRef s) { return s->signaled.load(); });
}

bool hasDelivery(CFRunLoopRef loop) {
    return std::any_of(loop->tapSources.begin(), loop->tapSources.end(),
                       [](CFRunLoopSourceRef s) { return !s->tap->pending.empty(); });
}

// Takes the oldest delivery queued on the loop's taps, or gives null.
std::shared_ptr<Delivery> takeDelivery(CFRunLoopRef loop) {
    CFMachPortRef oldest = nullptr;
    for (CFRunLoopSourceRef source : loop->tapSources) {
        const auto &pending = source->tap->pending;
        if (!pending.empty() &&
            (oldest == nullptr || pending.front()->sequence < oldest->pending.front()->sequence)) {
            oldest = source->tap;
        }
    }
    if (oldest == nullptr) {
        return nullptr;
    }
    std::shared_ptr<Delivery> delivery = std::move(oldest->pending.front());
    oldest->pending.pop_front();
    return delivery;
}

// The due timer with the earliest fire date, or null.
CFRunLoopTimerRef dueTimer(CFRunLoopRef loop, CFAbsoluteTime now) {
    CFRunLoopTimerRef due = nullptr;
    for (CFRunLoopTimerRef timer : loop->timers) {
        if (!timer->firing && timer->fireDate <= now && (due == nullptr || timer->fireDate < due->fireDate)) {
            due = timer;
        }
    }
    return due;
}

// When the sleeping loop must look at its timers again. A date beyond an hour away is looked at
// again in an hour, so that a parked timer costs a wake-up an hour at most; by the simulated clock the
// loop sleeps until an advance wakes it.
std::chrono::steady_clock::time_point sleepUntil(CFRunLoopRef loop) {
    constexpr double kLongest = 3600.0;
    double seconds = kLongest;
    const CFAbsoluteTime now = vs::loopNow(loop);
    for (CFRunLoopTimerRef timer : loop->timers) {
        if (vs::simulated()) {
            break;
        }
        if (!timer->firing) {
            seconds = std::min(seconds, timer->fireDate - now);
        }
    }
    seconds = std::max(seconds, 0.0);
    return std::chrono::steady_clock::now() +
           std::chrono::ceil<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool idle(CFRunLoopRef loop) {
    return loop->depth == 0 || (vs::asleepWithNothingDue(loop) && !anySignaled(loop));
}

bool allIdle() {
    vs::Lock lock(vs::sessionMutex());
    const auto &loops = vs::runningLoops();
    return std::all_of(loops.begin(), loops.end(), idle);
}

// A callback on the loop's thread; the lock is held on entry and on return, and released around it.
template <typename Call> void callBack(CFRunLoopRef loop, vs::Lock &lock, Call &&call) {
    vs::callbackBegins(loop);
    lock.unlock();
    call();
    lock.lock();
    vs::callbackEnds(loop);
}

// Makes the oldest queued delivery. The lock is held on entry and on return, and released around
// the callback.
void deliverOne(CFRunLoopRef loop, std::shared_ptr<Delivery> delivery, vs::Lock &lock) {
    // Switched off since it was queued: the tap is passed over, as at the post.
    if (!vs::isNotification(delivery->type) && !delivery->tap->enabled.load()) {
        vs::passOver(*delivery);
        return;
    }
    delivery->state = Delivery::State::Running;
    const CFMachPortRef tap = delivery->tap;
    const CGEventType type = delivery->type;
    const CGEventRef event = delivery->event;
    CGEventRef answer = nullptr;
    loop->serving = delivery.get();
    callBack(loop, lock, [&] { answer = vs::invokeTap(tap, type, event); });
    loop->serving = nullptr;
    vs::noteLatency(tap, std::chrono::steady_clock::now() - delivery->queuedAt);
    if (delivery->waited) {
        delivery->answer = answer;
        delivery->state = Delivery::State::Answered;
        // The poster is woken with the mutex let go, for the reason Session.h gives; this thread
        // holds the delivery meanwhile.
        lock.unlock();
        delivery->done.notify_all();
        lock.lock();
        return;
    }
    // The poster has given up on this one (time-out, or a listen-only tap that answered late), or
    // nobody waited for it (a notification).
    CGEventRef notice = std::exchange(delivery->lateNotice, nullptr);
    delivery->event = nullptr;
    // An invalidated tap is not called again.
    const bool tell = notice != nullptr && tap->valid;
    callBack(loop, lock, [&] {
        vs::disposeAnswer(answer, event);
        vs::releaseEvent(event);
        if (tell) {
            vs::disposeAnswer(vs::invokeTap(tap, kCGEventTapDisabledByTimeout, notice), notice);
        }
        vs::releaseEvent(notice);
    });
}

// Calls a signaled source's perform; its mark has been cleared. The source is kept alive for the
// call, since another thread may invalidate it meanwhile.
void perform(CFRunLoopRef loop, CFRunLoopSourceRef source, vs::Lock &lock) {
    CFRetain(source);
    callBack(loop, lock, [source] {
        if (source->context.perform != nullptr) {
            vs::callOut([source] { source->context.perform(source->context.info); });
        }
        CFRelease(source);
    });
}

// The next fire date of a repeating timer that fired at `fired`: missed dates are skipped.
CFAbsoluteTime following(CFAbsoluteTime fired, CFTimeInterval interval, CFAbsoluteTime now) {
    const CFAbsoluteTime next = fired + interval;
    return next > now ? next : fired + (std::floor((now - fired) / interval) + 1.0) * interval;
}

void fire(CFRunLoopRef loop, CFRunLoopTimerRef timer, vs::Lock &lock) {
    CFRetain(timer);
    timer->firing = true;
    const CFAbsoluteTime fired = timer->fireDate;
    callBack(loop, lock, [timer] { vs::callOut([timer] { timer->callout(timer, timer->context.info); }); });
    timer->firing = false;
    const bool once = timer->interval <= 0.0;
    // Unless the callout (or another thread) set a date of its own, the next is an interval on.
    if (!once && timer->fireDate == fired) {
        timer->fireDate = following(fired, timer->interval, vs::loopNow(loop));
    }
    callBack(loop, lock, [timer, once] {
        if (once) {
            CFRunLoopTimerInvalidate(timer);
        }
        CFRelease(timer);
    });
}

// Sleeps until the loop is woken (a wake-up, a stop, a delivery) or a timer is due, or nothing is
// left to serve.
void sleep(CFRunLoopRef loop, vs::Lock &lock) {
    loop->sleeping = true;
    vs::announce();
    for (;;) {
        lock.waitUntil(loop->wake, sleepUntil(loop), [loop] {
            return loop->stopPending || loop->wakePending || loop->rearm || hasDelivery(loop);
        });
        if (loop->stopPending || loop->wakePending || hasDelivery(loop) || !hasSourceOrTimer(loop) ||
            dueTimer(loop, vs::loopNow(loop)) != nullptr) {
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
void serve(CFRunLoopRef loop, vs::Lock &lock) {
    while (!loop->stopPending && hasSourceOrTimer(loop)) {
        if (std::shared_ptr<Delivery> delivery = takeDelivery(loop)) {
            deliverOne(loop, std::move(delivery), lock);
            continue;
        }
        // The mark is cleared here, under the lock, so a signal from now on runs it again.
        auto signaled = std::find_if(loop->performers.begin(), loop->performers.end(),
                                     [](CFRunLoopSourceRef s) { return s->signaled.exchange(false); });
        if (signaled != loop->performers.end()) {
            perform(loop, *signaled, lock);
            continue;
        }
        if (CFRunLoopTimerRef timer = dueTimer(loop, vs::loopNow(loop))) {
            fire(loop, timer, lock);
            continue;
        }
        sleep(loop, lock);
    }
}

// Takes a version-0 source out of `from`; true when it was there.
bool takeOut(CFRunLoopRef from, CFRunLoopSourceRef source) {
    auto &list = from->performers;
    auto found = std::find(list.begin(), list.end(), source);
    if (found == list.end()) {
        return false;
    }
    list.erase(found);
    source->loop = nullptr;
    vs::rearm(from);
    return true;
}

void cancel(CFRunLoopSourceRef source, CFRunLoopRef from, CFStringRef mode) {
    if (source->context.cancel != nullptr) {
        vs::callOut([&] { source->context.cancel(source->context.info, from, mode); });
    }
}

void addTapSource(CFRunLoopRef rl, CFRunLoopSourceRef source) {
    {
        vs::Lock lock(vs::sessionMutex());
        // A source is served by one loop: adding it to another moves it there, with the deliveries
        // that wait on its tap.
        CFRunLoopRef old = source->loop;
        if (!source->valid.load() || old == rl) {
            return;
        }
        if (old == nullptr) {
            vs::retain(source); // the loop's reference; a move hands the old loop's on
        } else {
            auto &list = old->tapSources;
            list.erase(std::find(list.begin(), list.end(), source));
            vs::rearm(old);
        }
        rl->tapSources.push_back(source);
        source->loop = rl;
        vs::rearm(rl);
    }
    vs::stateChanged();
}

void addPerformer(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    CFRunLoopRef old = nullptr;
    CFStringRef oldMode = nullptr;
    {
        vs::Lock lock(vs::sessionMutex());
        old = source->loop;
        if (!source->valid.load() || old == rl) {
            return;
        }
        oldMode = source->mode;
        if (old == nullptr) {
            CFRetain(source); // the loop's reference; a move hands the old loop's on
        } else {
            takeOut(old, source);
        }
        auto &list = rl->performers;
        list.insert(
            std::upper_bound(list.begin(), list.end(), source,
                             [](CFRunLoopSourceRef a, CFRunLoopSourceRef b) { return a->order < b->order; }),
            source);
        source->loop = rl;
        source->mode = mode;
        vs::rearm(rl);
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
        vs::Lock lock(vs::sessionMutex());
        CFRunLoopRef holder = source->loop;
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

const std::vector<CFRunLoopRef> &allLoops() {
    return loopList();
}

const std::vector<CFRunLoopRef> &runningLoops() {
    return runningList();
}

CFAbsoluteTime loopNow(CFRunLoopRef loop) {
    return simulated() ? loop->clockSeen + kClockSlack : realNow();
}

void rearm(CFRunLoopRef loop) {
    loop->rearm = true;
    wakeLoop(loop);
}

bool asleepWithNothingDue(CFRunLoopRef loop) {
    return loop->sleeping && !loop->wakePending && !loop->stopPending && !hasDelivery(loop) &&
           dueTimer(loop, loopNow(loop)) == nullptr;
}

void leaveLoop(CFRunLoopSourceRef tapSource, CFRunLoopRef from) {
    CFRunLoopRef holder = tapSource->loop;
    if (holder == nullptr || (from != nullptr && holder != from)) {
        return;
    }
    auto &list = holder->tapSources;
    list.erase(std::find(list.begin(), list.end(), tapSource));
    tapSource->loop = nullptr;
    vs::rearm(holder);
    // Whoever waits for a notification to reach this loop looks again.
    wakeWaiters(tapSource->tap);
    release(tapSource); // the loop's reference; never the last while the caller names the source
}

void leaveLoop(CFRunLoopSourceRef source) {
    removePerformer(nullptr, source);
}

void leaveLoop(CFRunLoopTimerRef timer) {
    bool wasIn = false;
    {
        Lock lock(sessionMutex());
        if (CFRunLoopRef loop = timer->loop) {
            auto &list = loop->timers;
            auto found = std::find(list.begin(), list.end(), timer);
            if (found != list.end()) {
                list.erase(found);
                wasIn = true;
                vs::rearm(loop);
            }
        }
    }
    if (wasIn) {
        CFRelease(timer); // the loop's reference
        stateChanged();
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
        vs::Lock lock(vs::sessionMutex());
        loop->clockSeen = vs::simulatedNow();
        loopList().push_back(loop);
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
        vs::Lock lock(vs::sessionMutex());
        vs::leaveLoop(source, rl);
    }
    vs::stateChanged();
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
    if (rl == nullptr || timer == nullptr || !served(mode)) {
        return;
    }
    {
        vs::Lock lock(vs::sessionMutex());
        if (!timer->valid.load() || timer->loop != nullptr) {
            return;
        }
        CFRetain(timer); // the loop's reference
        rl->timers.push_back(timer);
        timer->loop = rl;
        vs::rearm(rl);
    }
    vs::stateChanged();
}

void CFRunLoopRun(void) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    vs::Lock lock(vs::sessionMutex());
    if (!hasSourceOrTimer(loop)) {
        return;
    }
    if (loop->depth++ == 0) {
        runningList().push_back(loop);
        // Its timers are due by the clock as it is now: while the loop was not running no advance
        // let it fire them.
        loop->clockSeen = std::max(loop->clockSeen, vs::simulatedNow());
    }
    vs::stateChangedOnUnlock();
    serve(loop, lock);
    loop->stopPending = false;
    if (--loop->depth == 0) {
        auto &running = runningList();
        running.erase(std::find(running.begin(), running.end(), loop));
        // What waits on the loop's taps stays there until a loop runs again; whoever waits for a
        // notification to be delivered looks again.
        for (CFRunLoopSourceRef source : loop->tapSources) {
            vs::wakeWaiters(source->tap);
        }
    }
    vs::stateChangedOnUnlock();
}

void CFRunLoopStop(CFRunLoopRef rl) {
    if (rl == nullptr) {
        return;
    }
    vs::Lock lock(vs::sessionMutex());
    if (rl->depth > 0) {
        rl->stopPending = true;
        vs::wakeLoop(rl);
    }
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
    if (rl == nullptr) {
        return;
    }
    {
        vs::Lock lock(vs::sessionMutex());
        rl->wakePending = true;
        vs::wakeLoop(rl);
    }
    vs::reached(rl);
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
    if (timer == nullptr || !timer->valid.load()) {
        return;
    }
    vs::Lock lock(vs::sessionMutex());
    timer->fireDate = fireDate - vs::wallOffset();
    if (timer->loop != nullptr) {
        vs::rearm(timer->loop);
    }
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
    if (timer == nullptr) {
        return 0.0;
    }
    vs::Lock lock(vs::sessionMutex());
    return timer->fireDate + vs::wallOffset();
}

int32_t VirtualSessionQueuedDeliveries(CFRunLoopRef rl) {
    if (rl == nullptr) {
        return 0;
    }
    vs::Lock lock(vs::sessionMutex());
    std::size_t queued = 0;
    for (CFRunLoopSourceRef source : rl->tapSources) {
        queued += source->tap->pending.size();
    }
    return static_cast<int32_t>(queued);
}

bool VirtualSessionWaitForRunLoop(CFRunLoopRef rl, int32_t milliseconds) {
    return rl != nullptr && vs::waitUntil(
                                [rl] {
                                    vs::Lock lock(vs::sessionMutex());
                                    return vs::running(rl);
                                },
                                milliseconds);
}

bool VirtualSessionWaitForIdle(int32_t milliseconds) {
    return vs::awaitIdleState(allIdle, milliseconds);
}

} // extern "C"
