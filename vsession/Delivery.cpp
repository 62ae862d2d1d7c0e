// The travel of a posted event through the taps, and the notifications a tap is sent when it is
// switched off.
//
// A tap whose loop belongs to the posting thread is called right here: that thread can only be
// inside its own CFRunLoopRun when it posts from a callback, and calling directly lets a callback
// post without waiting for itself. A tap on another thread's loop gets a delivery queued on that
// loop, and the post waits for the answer at most the tap time-out. Such a tap is given a copy of
// the travelling event, so a late callback never touches the event that has travelled on.
#include "Event.h"
#include "EventTap.h"
#include "HidState.h"
#include "Liveness.h"
#include "RunLoop.h"
#include "Settings.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

using vs::Delivery;

bool finished(const Delivery &delivery) {
    return delivery.state == Delivery::State::Answered || delivery.state == Delivery::State::PassedOver;
}

// A tap of the posting thread's own loop. Takes `current` and returns the event that goes on, or
// null when the tap deleted it.
CGEventRef visitHere(CFMachPortRef tap, CFRunLoopRef loop, CGEventType type, CGEventRef current) {
    if (!vs::isRunning(loop)) {
        return current;
    }
    if (tap->listenOnly) {
        CGEventRef seen = vs::copyEvent(current);
        vs::disposeAnswer(vs::invokeTap(tap, type, seen), seen);
        vs::releaseEvent(seen);
        return current;
    }
    CGEventRef answer = vs::invokeTap(tap, type, current);
    if (answer != current) {
        vs::releaseEvent(current);
    }
    return answer;
}

// The wait for an active tap's answer has run out (the lock of the tap's loop is held). The tap is
// switched off, and the post that switches it off sends the one notification: in place of the
// delivery if its callback never started, or after the late callback otherwise.
void giveUp(CFRunLoopRef loop, const std::shared_ptr<Delivery> &delivery) {
    delivery->waited = false;
    if (delivery->tap->listenOnly) {
        return; // it is not switched off, and still sees its copy when its loop gets to it
    }
    CGEventRef notice = nullptr;
    bool wasEnabled = true;
    if (delivery->tap->enabled.compare_exchange_strong(wasEnabled, false)) {
        notice = vs::newNotification(kCGEventTapDisabledByTimeout);
    }
    if (delivery->state == Delivery::State::Running) {
        delivery->lateNotice = notice;
        return;
    }
    // Still queued: the loop has not touched its event yet.
    vs::releaseEvent(delivery->event);
    if (notice != nullptr) {
        delivery->event = notice;
        delivery->type = kCGEventTapDisabledByTimeout;
    } else {
        delivery->event = nullptr;
        auto &queue = loop->queue;
        queue.erase(std::remove(queue.begin(), queue.end(), delivery), queue.end());
    }
}

// A tap on another thread's loop. Takes `current` and returns the event that goes on, or null.
CGEventRef visitThere(CFMachPortRef tap, CFRunLoopRef loop, CGEventType type, CGEventRef current) {
    auto delivery = std::make_shared<Delivery>(tap, type, vs::copyEvent(current));
    std::unique_lock<std::mutex> lock(loop->mutex);
    if (loop->depth == 0) {
        lock.unlock();
        vs::releaseEvent(delivery->event);
        return current;
    }
    loop->queue.push_back(delivery);
    loop->wake.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + vs::tapTimeout();
    if (!delivery->done.wait_until(lock, deadline, [&] { return finished(*delivery); })) {
        giveUp(loop, delivery);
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
    // The travel works on its own copy: the caller's event is never changed by a tap.
    CGEventRef current = vs::copyEvent(event);
    // A key event names the keyboard it came from, as each keyboard event on a Mac does.
    if (!current->keyboardTypeSet && vs::isKeyEvent(current->type)) {
        current->keyboard[kCGKeyboardEventKeyboardType - kCGKeyboardEventAutorepeat] = vs::keyboardType();
    }
    for (CFMachPortRef next : vs::tapsOnRoute(tap)) {
        const CGEventType type = current->type;
        CFRunLoopRef loop = next->source.loop.load();
        if (!next->enabled.load() || loop == nullptr || loop->depth.load(std::memory_order_relaxed) == 0 ||
            !vs::takesType(next, type) || withheld(type)) {
            continue;
        }
        current = loop == vs::currentLoopIfAny() ? visitHere(next, loop, type, current)
                                                 : visitThere(next, loop, type, current);
        if (current == nullptr) {
            return; // deleted: the travel ends here
        }
    }
    giveToApplications(current); // secure input hides events from taps, not from the applications
    vs::releaseEvent(current);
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
    tap->enabled.store(false);
    vs::stateChanged();
    CFRunLoopRef loop = tap->source.loop.load();
    if (loop == nullptr) {
        return;
    }
    CGEventRef notice = vs::newNotification(kCGEventTapDisabledByUserInput);
    if (loop == vs::currentLoopIfAny()) {
        if (vs::isRunning(loop)) {
            vs::disposeAnswer(vs::invokeTap(tap, kCGEventTapDisabledByUserInput, notice), notice);
        }
        vs::releaseEvent(notice);
        return;
    }
    auto delivery = std::make_shared<Delivery>(tap, kCGEventTapDisabledByUserInput, notice);
    std::unique_lock<std::mutex> lock(loop->mutex);
    if (loop->depth == 0) {
        lock.unlock();
        vs::releaseEvent(notice);
        return;
    }
    loop->queue.push_back(delivery);
    loop->wake.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + vs::tapTimeout();
    if (!delivery->done.wait_until(lock, deadline, [&] { return finished(*delivery); })) {
        delivery->waited = false; // the loop still delivers it, and disposes of it
        return;
    }
    lock.unlock();
    vs::disposeAnswer(delivery->answer, notice);
    vs::releaseEvent(notice);
}

} // extern "C"
