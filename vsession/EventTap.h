// Taps and their run loop sources, and the list of taps in travel order.
#pragma once

#include "Object.h"
#include "Source.h"
#include "VirtualSession.h"

#include <atomic>
#include <vector>

struct __CFMachPort : vs::Object {
    __CFMachPort(CGEventTapLocation where, bool listen, CGEventMask interest, CGEventTapCallBack call,
                 void *info)
        : vs::Object(vs::Kind::Tap), location(where), listenOnly(listen), mask(interest), callback(call),
          userInfo(info), source(this) {}
    const CGEventTapLocation location;
    const bool listenOnly;
    const CGEventMask mask;
    const CGEventTapCallBack callback;
    void *const userInfo;
    // A new tap is on, as on macOS; it still sees nothing until its source is in a running loop.
    std::atomic<bool> enabled{true};
    // A tap has one source: every CFMachPortCreateRunLoopSource of the tap gives it.
    __CFRunLoopSource source;
};

namespace vs {

// The taps an event posted at `from` travels through, in order.
std::vector<CFMachPortRef> tapsOnRoute(CGEventTapLocation from);
// Whether the tap's mask takes posted events of that type. (The session's own notifications do not
// ask: they go to the tap whatever its mask.)
bool takesType(CFMachPortRef tap, CGEventType type);
bool isNotification(CGEventType type);
// Calls the tap's callback. An exception from it is logged and counts as passing the event on.
CGEventRef invokeTap(CFMachPortRef tap, CGEventType type, CGEventRef event);

} // namespace vs
