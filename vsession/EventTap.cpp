// Creating taps, the window server's table of them, switching them, invalidating them, their
// sources, the deliveries queued on them, and the order in which events meet them.
#include "EventTap.h"
#include "Hold.h"

#include "Access.h"
#include "Clock.h"
#include "Event.h"
#include "Liveness.h"
#include "RunLoop.h"
#include "Session.h"

#include <algorithm>
#include <unistd.h>
#include <utility>

namespace {

// As many registrations as the window server keeps; it refuses a new tap beyond them.
constexpr std::size_t kTableSize = 512;

// The listed taps, per location, in the order an event meets them. Session mutex. The table holds
// the window server's own reference to each tap until its port is invalidated.
struct TapTable {
    // One list per location, indexed by the location's own value, which is why CGEventTapCreate
    // checks the location before it gets here. The front of a list is met first.
    std::vector<CFMachPortRef> atLocation[kCGAnnotatedSessionEventTap + 1];
    std::uint32_t lastId = 0;
};

// Never destroyed: taps outlive every thread that may still hold one at exit.
TapTable &table() {
    static auto *t = new TapTable;
    return *t;
}

// Atomic because CGEventTapCreate reads it before it takes the session mutex.
std::atomic<bool> g_refuseTaps{false};
// Tap objects not freed yet.
std::atomic<std::int32_t> g_tapObjects{0};

// The limit is on the sum over the locations, not on one list.
std::size_t listedCount(const TapTable &t) {
    std::size_t count = 0;
    for (const auto &location : t.atLocation) {
        count += location.size();
    }
    return count;
}

// The listed tap with that ID, or null.
CFMachPortRef listedTap(std::uint32_t id) {
    // Needs the session mutex. An invalidated tap has left the lists, so its ID gives null even
    // while callers still hold the object.
    for (const auto &location : table().atLocation) {
        auto found =
            std::find_if(location.begin(), location.end(), [id](CFMachPortRef t) { return t->id == id; });
        if (found != location.end()) {
            return *found;
        }
    }
    return nullptr;
}

// An ID no listed tap has, never 0.
std::uint32_t freshId(TapTable &t) {
    // The counter may wrap: after 4294967295 comes 0, which is skipped, then 1, which is skipped
    // too if a long-lived tap still has it. The table's limit keeps the search short.
    do {
        ++t.lastId;
    } while (t.lastId == 0 || listedTap(t.lastId) != nullptr);
    return t.lastId;
}

// Takes the session mutex itself, so callers come without it. A tap counts when it is switched on
// and its source sits in a loop that is running; one without a source does not count.
int32_t countLiveTaps(CGEventTapOptions options) {
    vs::Lock lock(vs::sessionMutex());
    int32_t count = 0;
    for (const auto &location : table().atLocation) {
        for (CFMachPortRef tap : location) {
            if (tap->listenOnly == (options == kCGEventTapOptionListenOnly) && tap->enabled.load() &&
                vs::running(vs::servingLoop(tap))) {
                ++count;
            }
        }
    }
    return count;
}

// Switches a listed tap off; true when it was on. Posts waiting for it go on without it.
bool switchOff(CFMachPortRef tap) {
    // The exchange tells the caller whether this call made the change, so switching off twice
    // yields one notification, not two.
    const bool wasOn = tap->enabled.exchange(false);
    // Queued notifications stay, so the tap still learns of an earlier disabling.
    vs::passOverQueued(tap, false);
    return wasOn;
}

} // namespace

__CFMachPort::__CFMachPort(std::uint32_t number, CGEventTapLocation where, bool listen, CGEventMask interest,
                           CGEventTapCallBack call, void *info)
    : vs::Counted(vs::Kind::Tap), id(number), location(where), listenOnly(listen), mask(interest),
      callback(call), userInfo(info) {
    g_tapObjects.fetch_add(1);
}

__CFMachPort::~__CFMachPort() {
    g_tapObjects.fetch_sub(1);
}

namespace vs {

// Takes over the caller's reference to the event but adds its own to the tap, which may be
// invalidated while the delivery is queued or running.
Delivery::Delivery(CFMachPortRef t, CGEventType ty, CGEventRef ev, bool wait)
    : tap(t), type(ty), event(ev), waited(wait), queuedAt(std::chrono::steady_clock::now()) {
    retain(tap);
}

Delivery::~Delivery() {
    // The event is not released here: passOver, the loop or the waiter has dealt with it by the
    // time the delivery goes.
    release(tap);
}

std::vector<CFMachPortRef> tapsOnRoute(CGEventTapLocation from) {
    Lock lock(sessionMutex());
    std::vector<CFMachPortRef> route;
    // An event posted at the session location (1) meets the taps of 1 and then of 2, and skips
    // those at the HID location (0).
    for (CGEventTapLocation at = from; at <= kCGAnnotatedSessionEventTap; ++at) {
        route.insert(route.end(), table().atLocation[at].begin(), table().atLocation[at].end());
    }
    for (CFMachPortRef tap : route) {
        // Taken while the mutex still keeps the taps listed; afterwards one may be invalidated
        // while the event is on its way. The route is a snapshot, so a tap created later does not
        // meet this event.
        retain(tap);
    }
    return route;
}

bool isNotification(CGEventType type) {
    return type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput;
}

bool takesType(CFMachPortRef tap, CGEventType type) {
    // The mask has 64 bits, so a larger type, such as the two tap-disabled ones, must not reach
    // the shift. Key down is type 10 and tests bit 0x400.
    return type < 64 && (tap->mask & CGEventMaskBit(type)) != 0;
}

CGEventRef invokeTap(CFMachPortRef tap, CGEventType type, CGEventRef event) {
    try {
        return tap->callback(reinterpret_cast<CGEventTapProxy>(tap), type, event, tap->userInfo);
    } catch (...) {
        VirtualSessionLog("virtual session: an event tap callback threw; the event goes on unchanged");
        return event;
    }
}

CFRunLoopRef servingLoop(CFMachPortRef tap) {
    return tap->source == nullptr ? nullptr : tap->source->loop;
}

void enqueue(const std::shared_ptr<Delivery> &delivery) {
    // Numbered under the same mutex as the push, so each queue stays in rising sequence.
    delivery->sequence = nextSequence();
    delivery->tap->pending.push_back(delivery);
    // With no loop the delivery simply stays on the tap until a loop takes it or it is passed
    // over.
    if (CFRunLoopRef loop = servingLoop(delivery->tap)) {
        wakeLoop(loop);
    }
}

void passOver(Delivery &delivery) {
    // The event is left alone here, since the waiter still has it to carry on with.
    if (delivery.waited) {
        delivery.state = Delivery::State::PassedOver;
        delivery.done.notify_all();
    } else {
        releaseEvent(delivery.event);
        delivery.event = nullptr;
    }
}

void passOverQueued(CFMachPortRef tap, bool notificationsToo) {
    auto &pending = tap->pending;
    // With notificationsToo false, a queue of key, notice, key becomes notice, key, key: the
    // notice stays and both keys are passed over. A partition keeps the rejected pointers intact
    // for the loop below, which std::remove_if would not.
    auto kept =
        std::stable_partition(pending.begin(), pending.end(), [&](const std::shared_ptr<Delivery> &d) {
            return !notificationsToo && isNotification(d->type);
        });
    for (auto it = kept; it != pending.end(); ++it) {
        passOver(**it);
    }
    pending.erase(kept, pending.end());
}

void wakeWaiters(CFMachPortRef tap) {
    for (const auto &delivery : tap->pending) {
        delivery->done.notify_all();
    }
}

void noteLatency(CFMachPortRef tap, std::chrono::steady_clock::duration took) {
    const double us = std::chrono::duration<double, std::micro>(took).count();
    // The minimum starts at 0, which would win every comparison, so the first answer sets it
    // outright. Answers of 300 and 200 leave minimum 200, maximum 300 and total 500, an average of
    // 250.
    tap->minLatency = tap->answers == 0 ? us : std::min(tap->minLatency, us);
    tap->maxLatency = std::max(tap->maxLatency, us);
    tap->totalLatency += us;
    ++tap->answers;
}

} // namespace vs

extern "C" {

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback, void *userInfo) {
    if (tap > kCGAnnotatedSessionEventTap || place > kCGTailAppendEventTap ||
        options > kCGEventTapOptionListenOnly || callback == nullptr) {
        return nullptr;
    }
    // Only a trusted process may filter key events (an untrusted one is refused, or given the tap
    // without them), and even it may be refused; anyone may watch them.
    if (options == kCGEventTapOptionDefault &&
        (g_refuseTaps.load() || !vs::permitActiveTap(eventsOfInterest))) {
        return nullptr;
    }
    vs::Lock lock(vs::sessionMutex());
    TapTable &t = table();
    // Counted and inserted under one lock, so two threads creating taps at once cannot both take
    // the last place.
    if (listedCount(t) >= kTableSize) {
        return nullptr;
    }
    auto *port = new __CFMachPort(freshId(t), tap, options == kCGEventTapOptionListenOnly, eventsOfInterest,
                                  callback, userInfo);
    vs::retain(port); // the window server's, until the port is invalidated
    auto &here = t.atLocation[tap];
    // Tail A, tail B, then head C gives the order C, A, B.
    if (place == kCGHeadInsertEventTap) {
        here.insert(here.begin(), port);
    } else {
        here.push_back(port);
    }
    return port;
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
    if (tap == nullptr) {
        return;
    }
    {
        vs::Lock lock(vs::sessionMutex());
        if (!tap->valid) {
            return;
        }
        if (enable) {
            tap->enabled.store(true);
        } else {
            // The result is dropped: a tap switched off through this call gets no notification,
            // unlike with VirtualSessionDisableTap.
            switchOff(tap);
        }
    }
    // Announced after the mutex is let go, since the waiters it wakes take that mutex to count
    // taps.
    vs::stateChanged();
    if (enable) {
        // This may block until the test lets go, so the session mutex must not be held here.
        vs::reached(tap);
    }
}

bool CGEventTapIsEnabled(CFMachPortRef tap) {
    return tap != nullptr && tap->enabled.load();
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
    if (port == nullptr) {
        return nullptr;
    }
    vs::Lock lock(vs::sessionMutex());
    if (!port->valid) {
        return nullptr;
    }
    // Tap and source now hold each other, so neither is freed by the caller's releases alone;
    // CFMachPortInvalidate breaks the ring.
    if (port->source == nullptr) {
        vs::retain(port);                           // the source's reference to its tap
        port->source = new __CFRunLoopSource(port); // its one reference is the tap's
    }
    vs::retain(port->source); // the caller's
    return port->source;
}

void CFMachPortInvalidate(CFMachPortRef port) {
    if (port == nullptr) {
        return;
    }
    {
        vs::Lock lock(vs::sessionMutex());
        // A second call stops here, so the references below are given up once.
        if (!port->valid) {
            return;
        }
        port->valid = false;
        port->enabled.store(false);
        for (auto &location : table().atLocation) {
            location.erase(std::remove(location.begin(), location.end(), port), location.end());
        }
        // Notifications go too, as no loop will serve this tap again. This runs while the table's
        // reference still keeps the port alive, because dropping deliveries releases theirs.
        vs::passOverQueued(port, true);
        // Invalidating a port invalidates its source.
        if (CFRunLoopSourceRef source = std::exchange(port->source, nullptr)) {
            source->valid.store(false);
            vs::leaveLoop(source, nullptr);
            vs::release(source); // the tap's reference
        }
        vs::release(port); // the window server's; the caller still holds its own
    }
    vs::stateChanged();
}

bool CFMachPortIsValid(CFMachPortRef port) {
    if (port == nullptr) {
        return false;
    }
    vs::Lock lock(vs::sessionMutex());
    return port->valid;
}

// Without a list the call just counts, whatever the maximum. With three taps and room for two, it
// fills two entries and reports 2.
CGError CGGetEventTapList(uint32_t maxNumberOfTaps, CGEventTapInformation *tapList, uint32_t *eventTapCount) {
    if (eventTapCount == nullptr) {
        return kCGErrorIllegalArgument;
    }
    vs::Lock lock(vs::sessionMutex());
    uint32_t count = 0;
    for (const auto &location : table().atLocation) {
        for (CFMachPortRef tap : location) {
            if (tapList != nullptr && count == maxNumberOfTaps) {
                *eventTapCount = count;
                return kCGErrorSuccess;
            }
            if (tapList != nullptr) {
                CGEventTapInformation &info = tapList[count];
                info.eventTapID = tap->id;
                info.tapPoint = tap->location;
                info.options = tap->listenOnly ? kCGEventTapOptionListenOnly : kCGEventTapOptionDefault;
                info.eventsOfInterest = tap->mask;
                info.tappingProcess = ::getpid();
                info.processBeingTapped = 0; // a session tap watches every process
                info.enabled = tap->enabled.load();
                info.minUsecLatency = static_cast<float>(tap->minLatency);
                info.avgUsecLatency =
                    tap->answers == 0 ? 0.0f : static_cast<float>(tap->totalLatency / tap->answers);
                info.maxUsecLatency = static_cast<float>(tap->maxLatency);
            }
            ++count;
        }
    }
    *eventTapCount = count;
    return kCGErrorSuccess;
}

bool VirtualSessionDisableTap(uint32_t eventTapID, CGEventType why) {
    if (!vs::isNotification(why)) {
        return false;
    }
    {
        vs::Lock lock(vs::sessionMutex());
        CFMachPortRef tap = listedTap(eventTapID);
        if (tap == nullptr) {
            return false;
        }
        // A tap that was already off gets no second notification, though the call still returns
        // true. Nobody waits for the answer, so the loop disposes of the notification.
        if (switchOff(tap)) {
            vs::enqueue(std::make_shared<vs::Delivery>(tap, why, vs::newNotification(why), false));
        }
    }
    vs::stateChanged();
    return true;
}

int32_t VirtualSessionTapQueuedDeliveries(uint32_t eventTapID) {
    vs::Lock lock(vs::sessionMutex());
    CFMachPortRef tap = listedTap(eventTapID);
    // -1 means no such listed tap, 0 an empty queue. Queued notifications count; a delivery a loop
    // has already taken does not.
    return tap == nullptr ? -1 : static_cast<int32_t>(tap->pending.size());
}

uint32_t VirtualSessionTapID(CFMachPortRef tap) {
    vs::Lock lock(vs::sessionMutex());
    for (const auto &location : table().atLocation) {
        // The pointer is compared with the listed ones before it is read, so null or an
        // invalidated tap gives 0.
        if (std::find(location.begin(), location.end(), tap) != location.end()) {
            return tap->id;
        }
    }
    return 0;
}

int32_t VirtualSessionTapObjects(void) {
    // Includes invalidated taps that someone still references, so it can exceed the number listed.
    return g_tapObjects.load();
}

void VirtualSessionSetRefuseTaps(bool refuse) {
    // Concerns later requests for filtering taps; listen-only ones and taps already made are
    // unaffected.
    g_refuseTaps.store(refuse);
}

int32_t VirtualSessionLiveTapCount(CGEventTapOptions options) {
    return countLiveTaps(options);
}

bool VirtualSessionWaitForLiveTaps(CGEventTapOptions options, int32_t count, int32_t milliseconds) {
    // Satisfied by that many or more, so a count of 0 returns true at once. The condition is
    // checked again after each announced change and once more when time runs out.
    return vs::waitUntil([&] { return countLiveTaps(options) >= count; }, milliseconds);
}

} // extern "C"
