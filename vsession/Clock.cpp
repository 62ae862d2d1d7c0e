// The clock, the waits of posts by it, its advance, and the wait until the session is idle.
//
// While the clock is simulated nothing in the session follows real time: a post's wait for a tap
// ends when an advance passes its time-out, and a loop fires a timer once the clock it has seen
// (__CFRunLoop::clockSeen) has reached the fire date. An advance moves the clock from one due thing
// to the next in time order (ties in order of creation), lets only that one go (one loop's timers of
// that instant, or one post's time-out), and waits until the session is idle again before the next:
// so the same calls give the same deliveries in the same order on every run.
#include "Clock.h"

#include "EventTap.h"
#include "Liveness.h"
#include "RunLoop.h"
#include "Session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

// The seconds from 1970-01-01 to 2001-01-01, both at 00:00:00 UTC.
constexpr double kSince1970 = 978307200.0;

std::atomic<bool> g_simulated{false};
std::atomic<CFAbsoluteTime> g_now{0.0};
// The wall clock's offset from the clock the session keeps (VirtualSessionSetWallClockOffset).
std::atomic<CFTimeInterval> g_wallOffset{0.0};
// Uptime: real time since the session began, shifted so that it never goes back when the simulated
// clock, which it follows while on, is switched off again; while simulated, the uptime at the
// switch plus the simulated seconds since.
const std::chrono::steady_clock::time_point g_began = std::chrono::steady_clock::now();
std::atomic<std::int64_t> g_realShift{0};
std::atomic<std::int64_t> g_uptimeAtSimulation{0};
std::atomic<CFAbsoluteTime> g_simulationStart{0.0};

std::atomic<std::uint64_t> g_lastUptime{0}; // the last mach_absolute_time answered

std::int64_t realUptime() {
    const auto since = std::chrono::steady_clock::now() - g_began;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() + g_realShift.load();
}

std::int64_t simulatedUptime() {
    const double seconds = g_now.load() - g_simulationStart.load();
    return g_uptimeAtSimulation.load() + static_cast<std::int64_t>(std::llround(seconds * 1e9));
}
std::atomic<std::uint64_t> g_sequence{0};

// Session mutex: posts in travel, and the deliveries whose waiters wait for them (never destroyed: a
// post may still wait at exit).
int g_travelling = 0;
std::vector<vs::Delivery *> &waits() {
    static auto *all = new std::vector<vs::Delivery *>;
    return *all;
}

// Threads waiting for the session to be idle: while there are any, what may make it idle says so.
std::atomic<int> g_idleWaiters{0};

bool finished(const vs::Delivery &delivery) {
    return delivery.state == vs::Delivery::State::Answered ||
           delivery.state == vs::Delivery::State::PassedOver;
}

// A waiter that cannot go on by itself: it waits for an answer that no callback in progress is
// giving, or for the clock.
bool stuck(const vs::Delivery &delivery) {
    return !finished(delivery) && !delivery.expired;
}

// Slow callbacks that the clock is timing when an advance begins: a delivery's callback in progress
// whose post waits for it by the simulated clock. Its loop is left aside until that callback returns,
// since it may wait for the advancing thread (a slow callback's time-out is the advance's to pass).
// Every other callback in progress is waited for.
bool timedBySomePost(CFRunLoopRef loop) {
    const vs::Delivery *serving = loop->serving;
    return serving != nullptr && serving->waited && serving->simulatedWait && stuck(*serving);
}

using Exclusions = std::vector<std::pair<CFRunLoopRef, std::uint64_t>>;

bool excluded(CFRunLoopRef loop, const Exclusions &aside) {
    return loop->inCallback > 0 && std::any_of(aside.begin(), aside.end(), [loop](const auto &held) {
               return held.first == loop && held.second == loop->outermostCallback;
           });
}

// The session is idle: every running loop is asleep with nothing it could serve, or its thread waits
// in a post that cannot go on by itself, and every post in travel waits so.
bool quiet(const Exclusions &aside) {
    for (CFRunLoopRef loop : vs::runningLoops()) {
        if (!vs::running(loop) || excluded(loop, aside)) {
            continue;
        }
        const bool waits = loop->awaiting != nullptr && stuck(*loop->awaiting);
        if (!waits && !vs::asleepWithNothingDue(loop)) {
            return false;
        }
    }
    const auto waiting =
        std::count_if(waits().begin(), waits().end(), [](vs::Delivery *d) { return stuck(*d); });
    return g_travelling == waiting;
}

bool awaitQuiet(const Exclusions &aside, std::int32_t milliseconds) {
    return vs::awaitIdleState(
        [&] {
            vs::Lock lock(vs::sessionMutex());
            return quiet(aside);
        },
        milliseconds);
}

// The next thing due by `until` on the simulated clock: a running loop's timer that its loop has not
// been let fire, or a post's time-out that no advance has passed yet.
struct Due {
    CFAbsoluteTime at = std::numeric_limits<double>::infinity();
    std::uint64_t sequence = 0;
    CFRunLoopRef loop = nullptr;
    vs::Delivery *wait = nullptr;
    bool before(CFAbsoluteTime when, std::uint64_t order) const {
        return when < at || (when == at && order < sequence);
    }
};

Due nextDue(CFAbsoluteTime until) {
    Due next;
    for (CFRunLoopRef loop : vs::runningLoops()) {
        if (!vs::running(loop)) {
            continue;
        }
        for (CFRunLoopTimerRef timer : loop->timers) {
            const CFAbsoluteTime date = timer->fireDate;
            if (!timer->firing && date > loop->clockSeen + vs::kClockSlack &&
                date <= until + vs::kClockSlack && next.before(date, timer->sequence)) {
                next = Due{date, timer->sequence, loop, nullptr};
            }
        }
    }
    for (vs::Delivery *wait : waits()) {
        if (stuck(*wait) && wait->simulatedWait && wait->deadline <= until + vs::kClockSlack &&
            next.before(wait->deadline, wait->sequence)) {
            next = Due{wait->deadline, wait->sequence, nullptr, wait};
        }
    }
    return next;
}

void setLoopClocks(CFAbsoluteTime now) {
    for (CFRunLoopRef loop : vs::runningLoops()) {
        loop->clockSeen = std::max(loop->clockSeen, now);
        vs::rearm(loop);
    }
}

// Long enough for any advance; a callback that never returns hangs it, as it hangs the session.
constexpr std::int32_t kForever = std::numeric_limits<std::int32_t>::max();

} // namespace

namespace vs {

bool simulated() {
    return g_simulated.load();
}

CFAbsoluteTime simulatedNow() {
    return g_now.load();
}

CFAbsoluteTime realNow() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - kSince1970;
}

CFTimeInterval wallOffset() {
    return g_wallOffset.load();
}

std::uint64_t nextSequence() {
    return ++g_sequence;
}

bool awaitIdleState(const std::function<bool()> &ready, std::int32_t milliseconds) {
    g_idleWaiters.fetch_add(1);
    const bool reached = waitUntil(ready, milliseconds);
    g_idleWaiters.fetch_sub(1);
    return reached;
}

void announce() {
    if (g_idleWaiters.load() > 0) {
        stateChangedOnUnlock();
    }
}

void travelBegins() {
    ++g_travelling;
}

void travelEnds() {
    --g_travelling;
    announce();
}

bool awaitAnswer(Delivery &delivery, Lock &lock, std::chrono::milliseconds timeout) {
    CFRunLoopRef own = currentLoopIfAny();
    Delivery *const outer = own == nullptr ? nullptr : std::exchange(own->awaiting, &delivery);
    waits().push_back(&delivery);
    bool answered = false;
    if (simulated()) {
        delivery.simulatedWait = true;
        delivery.deadline = simulatedNow() + std::chrono::duration<double>(timeout).count();
        // A time-out already due (0 ms) ends the wait at once, before anything else can happen.
        delivery.expired = delivery.deadline <= simulatedNow() && !finished(delivery);
        announce();
        lock.wait(delivery.done, [&] { return finished(delivery) || delivery.expired; });
        answered = finished(delivery);
    } else {
        announce();
        answered = lock.waitFor(delivery.done, timeout, [&] { return finished(delivery); });
    }
    waits().erase(std::find(waits().begin(), waits().end(), &delivery));
    if (own != nullptr) {
        own->awaiting = outer;
    }
    return answered;
}

void callbackBegins(CFRunLoopRef loop) {
    ++loop->callbacksBegun;
    if (loop->inCallback++ == 0) {
        loop->outermostCallback = loop->callbacksBegun;
    }
}

void callbackEnds(CFRunLoopRef loop) {
    --loop->inCallback;
}

} // namespace vs

extern "C" {

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    return (vs::simulated() ? vs::simulatedNow() : vs::realNow()) + g_wallOffset.load();
}

uint64_t mach_absolute_time(void) {
    // Strictly increasing, one nanosecond a call at least, as a Mac's clock ticks between any two
    // reads that follow each other: an event made after a tap came on is stamped after it, even while
    // the simulated clock stands still.
    const auto now = static_cast<std::uint64_t>(vs::simulated() ? simulatedUptime() : realUptime());
    std::uint64_t last = g_lastUptime.load();
    std::uint64_t next = 0;
    do {
        next = std::max(now, last + 1);
    } while (!g_lastUptime.compare_exchange_weak(last, next));
    return next;
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
    if (info == nullptr) {
        return 4; // KERN_INVALID_ARGUMENT
    }
    info->numer = 1;
    info->denom = 1;
    return 0;
}

void VirtualSessionSetWallClockOffset(CFTimeInterval seconds) {
    g_wallOffset.store(seconds);
}

void VirtualSessionUseSimulatedClock(bool on) {
    {
        vs::Lock lock(vs::sessionMutex());
        if (on == vs::simulated()) {
            return;
        }
        if (on) {
            // Whole seconds of real time: timers made before keep their meaning, and every later
            // date is the same sum of the same steps on every run.
            const CFAbsoluteTime start = std::floor(vs::realNow());
            g_uptimeAtSimulation.store(realUptime());
            g_simulationStart.store(start);
            g_now.store(start);
            for (CFRunLoopRef loop : vs::allLoops()) {
                loop->clockSeen = start;
            }
        }
        if (!on) {
            // Real uptime goes on from where the simulated one got to.
            g_realShift.store(std::max<std::int64_t>(g_realShift.load(),
                                                     simulatedUptime() - realUptime() + g_realShift.load()));
        }
        g_simulated.store(on);
        for (CFRunLoopRef loop : vs::allLoops()) {
            vs::rearm(loop); // each sleeps by the other clock from now on
        }
        // A wait that the simulated clock was timing has nothing left to end it: its time-out passes.
        for (vs::Delivery *wait : waits()) {
            if (wait->simulatedWait && !on) {
                wait->expired = true;
                wait->done.notify_all();
            }
        }
    }
    vs::stateChanged();
}

void VirtualSessionAdvanceClock(int32_t milliseconds) {
    if (!vs::simulated()) {
        return;
    }
    Exclusions aside;
    CFAbsoluteTime until = 0.0;
    {
        vs::Lock lock(vs::sessionMutex());
        for (CFRunLoopRef loop : vs::runningLoops()) {
            if (timedBySomePost(loop)) {
                aside.emplace_back(loop, loop->outermostCallback);
            }
        }
        until = vs::simulatedNow() + std::max(milliseconds, 0) / 1000.0;
    }
    for (;;) {
        awaitQuiet(aside, kForever);
        vs::Lock lock(vs::sessionMutex());
        const Due next = nextDue(until);
        if (next.loop == nullptr && next.wait == nullptr) {
            g_now.store(std::max(vs::simulatedNow(), until));
            setLoopClocks(vs::simulatedNow());
            break;
        }
        g_now.store(std::max(vs::simulatedNow(), next.at));
        if (next.loop != nullptr) {
            next.loop->clockSeen = next.at;
            vs::rearm(next.loop);
        } else {
            next.wait->expired = true;
            next.wait->done.notify_all();
        }
    }
    vs::stateChanged();
    awaitQuiet(aside, kForever);
}

bool VirtualSessionSettle(int32_t milliseconds) {
    return awaitQuiet({}, milliseconds);
}

} // extern "C"
