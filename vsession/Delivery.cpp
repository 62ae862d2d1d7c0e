// The travel of a posted event through the taps, and the notifications a tap is sent when it is
// switched off.
//
// A tap whose loop belongs to the posting thread is called right here: that thread can only be
// inside its own CFRunLoopRun when it posts from a callback, and calling directly lets a callback
// post without waiting for itself. A tap on another thread's loop gets a delivery queued on that
// loop, and the post waits for the answer at most the tap time-out. Such a tap is given a copy of
// the travelling event, so a late callback never touches the event that has travelled on.
#include "Clock.h"
#include "Event.h"
#include "EventTap.h"
#include "HidState.h"
#include "Liveness.h"
#include "RunLoop.h"
#include "Session.h"
#include "Settings.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

using vs::Delivery;

// A tap of the posting thread's own running loop. Takes `current` and returns the event that goes
// on, or null when the tap deleted it.
CGEventRef visitHere(CFMachPortRef tap, CGEventType type, CGEventRef current) {
    const auto began = std::chrono::steady_clock::now();
    CGEventRef answer = nullptr;
    if (tap->listenOnly) {
        CGEventRef seen = vs::copyEvent(current);
        vs::disposeAnswer(vs::invokeTap(tap, type, seen), seen);
        vs::releaseEvent(seen);
        answer = current;
    } else {
        answer = vs::invokeTap(tap, type, current);
        if (answer != current) {
            vs::releaseEvent(current);
        }
    }
    vs::Lock lock(vs::sessionMutex());
    vs::noteLatency(tap, std::chrono::steady_clock::now() - began);
    return answer;
}

// The wait for an active tap's answer has run out (the session mutex is held). The tap is switched
// off, and the post that switches it off sends the one notification: in place of the delivery if
// its callback never started, or after the late callback otherwise. Either way it reaches the tap
// when a loop serves it.
void giveUp(const std::shared_ptr<Delivery> &delivery) {
    delivery->waited = false;
    const CFMachPortRef tap = delivery->tap;
    if (tap->listenOnly) {
        return; // it is not switched off, and still sees its copy when its loop gets to it
    }
    CGEventRef notice = nullptr;
    if (tap->enabled.exchange(false)) {
        notice = vs::newNotification(kCGEventTapDisabledByTimeout);
    }
    if (delivery->state == Delivery::State::Running) {
        delivery->lateNotice = notice;
    } else {
        // Still queued: no loop has touched its event yet.
        vs::releaseEvent(delivery->event);
        delivery->event = notice;
        if (notice != nullptr) {
            delivery->type = kCGEventTapDisabledByTimeout;
        } else {
            auto &pending = tap->pending;
            pending.erase(std::remove(pending.begin(), pending.end(), delivery), pending.end());
        }
    }
    // Other posts waiting for the tap go on without it.
    vs::passOverQueued(tap, false);
}

// A tap that no running loop of this thread serves (the session mutex is held). Takes `current`
// and returns the event that goes on, or null. The delivery waits on the tap until a running loop
// takes it; a loop that is not running yet may still start in time.
CGEventRef visitThere(CFMachPortRef tap, CGEventType type, CGEventRef current, vs::Lock &lock) {
    auto delivery = std::make_shared<Delivery>(tap, type, vs::copyEvent(current), true);
    vs::enqueue(delivery);
    if (!vs::awaitAnswer(*delivery, lock, vs::tapTimeout())) {
        giveUp(delivery);
        lock.unlock();
        vs::stateChanged();
        return current;
    }
    lock.unlock();
    CGEventRef given = delivery->event;
    CGEventRef answer = delivery->answer;
    if (delivery->state == Delivery::State::PassedOver || tap->listenOnly) {
        vs::disposeAnswer(answer, given);
        vs::releaseEvent(given);
        return current;
    }
    vs::releaseEvent(current);
    if (answer != given) {
        vs::releaseEvent(given);
    }
    return answer;
}

bool withheld(CGEventType type);

// One tap on the event's route. Takes `current` and returns the event that goes on, or null.
CGEventRef visit(CFMachPortRef tap, CGEventRef current) {
    const CGEventType type = current->type;
    if (!vs::takesType(tap, type) || withheld(type)) {
        return current;
    }
    vs::Lock lock(vs::sessionMutex());
    if (!tap->valid || !tap->enabled.load()) {
        return current;
    }
    CFRunLoopRef loop = vs::servingLoop(tap);
    // The window server waits for an active tap that no loop serves; a listen-only one cannot hold
    // the event up, and misses it.
    if (!vs::running(loop) && tap->listenOnly) {
        return current;
    }
    if (vs::running(loop) && loop == vs::currentLoopIfAny()) {
        lock.unlock();
        return visitHere(tap, type, current);
    }
    return visitThere(tap, type, current, lock);
}

// Secure event input keeps the keys themselves from every tap; modifier changes still pass.
// The local applications: whoever the session was told to give the events that no tap deleted.
struct Applications {
    std::mutex mutex;
    VirtualSessionApplicationsCallBack seen = nullptr;
    void *info = nullptr;
};

Applications &applications() {
    static Applications *apps = new Applications; // a late post may still reach it at exit
    return *apps;
}

void giveToApplications(CGEventRef event) {
    Applications &apps = applications();
    std::lock_guard<std::mutex> guard(apps.mutex);
    if (apps.seen != nullptr) {
        apps.seen(event, apps.info);
    }
}

bool withheld(CGEventType type) {
    return (type == kCGEventKeyDown || type == kCGEventKeyUp) && vs::secureInput();
}

} // namespace

extern "C" {

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
    if (event == nullptr || tap > kCGAnnotatedSessionEventTap) {
        return;
    }
    // The hardware's state changes as the event comes in, whatever the taps do with it.
    if (tap == kCGHIDEventTap) {
        vs::enterHidState(event);
    }
    {
        vs::Lock lock(vs::sessionMutex());
        vs::travelBegins();
    }
    // The travel works on its own copy: the caller's event is never changed by a tap.
    CGEventRef current = vs::copyEvent(event);
    // A key event names the keyboard it came from, as each keyboard event on a Mac does.
    if (!current->keyboardTypeSet && vs::isKeyEvent(current->type)) {
        current->keyboard[kCGKeyboardEventKeyboardType - kCGKeyboardEventAutorepeat] = vs::keyboardType();
    }
    const std::vector<CFMachPortRef> route = vs::tapsOnRoute(tap);
    for (CFMachPortRef next : route) {
        current = visit(next, current);
        if (current == nullptr) {
            break; // deleted: the travel ends here
        }
    }
    if (current != nullptr) {
        giveToApplications(current); // secure input hides events from taps, not from the applications
        vs::releaseEvent(current);
    }
    vs::Lock lock(vs::sessionMutex());
    for (CFMachPortRef next : route) {
        vs::release(next);
    }
    vs::travelEnds();
}

void VirtualSessionSetApplications(VirtualSessionApplicationsCallBack seen, void *info) {
    Applications &apps = applications();
    std::lock_guard<std::mutex> guard(apps.mutex);
    apps.seen = seen;
    apps.info = info;
}

void VirtualSessionDisableTapByUserInput(CFMachPortRef tap) {
    if (tap == nullptr) {
        return;
    }
    vs::Lock lock(vs::sessionMutex());
    if (!tap->valid) {
        return;
    }
    tap->enabled.store(false);
    vs::passOverQueued(tap, false);
    CGEventRef notice = vs::newNotification(kCGEventTapDisabledByUserInput);
    CFRunLoopRef loop = vs::servingLoop(tap);
    if (vs::running(loop) && loop == vs::currentLoopIfAny()) {
        lock.unlock();
        vs::stateChanged();
        vs::disposeAnswer(vs::invokeTap(tap, kCGEventTapDisabledByUserInput, notice), notice);
        vs::releaseEvent(notice);
        return;
    }
    // Nobody waits for a notification to a tap that no running loop serves: it waits for its loop.
    const bool wait = vs::running(loop);
    auto delivery = std::make_shared<Delivery>(tap, kCGEventTapDisabledByUserInput, notice, wait);
    vs::enqueue(delivery);
    if (!wait) {
        lock.unlock();
        vs::stateChanged();
        return;
    }
    vs::travelBegins();
    const bool delivered = vs::awaitAnswer(*delivery, lock, vs::tapTimeout());
    vs::travelEnds();
    if (!delivered) {
        delivery->waited = false; // its loop delivers it later, and disposes of it
        lock.unlock();
        vs::stateChanged();
        return;
    }
    lock.unlock();
    vs::stateChanged();
    vs::disposeAnswer(delivery->answer, notice);
    vs::releaseEvent(notice);
}

} // extern "C"
