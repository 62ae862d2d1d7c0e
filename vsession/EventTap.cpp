// Creating taps, switching them, their sources, and the order in which events meet them.
#include "EventTap.h"

#include "Liveness.h"
#include "RunLoop.h"

#include <atomic>
#include <mutex>

namespace {

struct TapList {
    std::mutex mutex;
    // Per location, in the order an event meets them.
    std::vector<CFMachPortRef> atLocation[kCGAnnotatedSessionEventTap + 1];
};

std::atomic<bool> g_refuseTaps{false};

// Never destroyed: taps outlive every thread that may still hold one at exit.
TapList &taps() {
    static TapList *list = new TapList;
    return *list;
}

int32_t countLiveTaps(CGEventTapOptions options) {
    TapList &list = taps();
    std::lock_guard<std::mutex> guard(list.mutex);
    int32_t count = 0;
    for (const auto &location : list.atLocation) {
        for (CFMachPortRef tap : location) {
            CFRunLoopRef loop = tap->source.loop.load();
            if (tap->listenOnly == (options == kCGEventTapOptionListenOnly) && tap->enabled.load() &&
                loop != nullptr && vs::isRunning(loop)) {
                ++count;
            }
        }
    }
    return count;
}

} // namespace

namespace vs {

std::vector<CFMachPortRef> tapsOnRoute(CGEventTapLocation from) {
    TapList &list = taps();
    std::lock_guard<std::mutex> guard(list.mutex);
    std::vector<CFMachPortRef> route;
    for (CGEventTapLocation at = from; at <= kCGAnnotatedSessionEventTap; ++at) {
        route.insert(route.end(), list.atLocation[at].begin(), list.atLocation[at].end());
    }
    return route;
}

bool isNotification(CGEventType type) {
    return type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput;
}

bool takesType(CFMachPortRef tap, CGEventType type) {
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

} // namespace vs

extern "C" {

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback, void *userInfo) {
    if (tap > kCGAnnotatedSessionEventTap || place > kCGTailAppendEventTap ||
        options > kCGEventTapOptionListenOnly || callback == nullptr) {
        return nullptr;
    }
    // Only a trusted process may filter events, and even it may be refused; anyone may watch them.
    if (options == kCGEventTapOptionDefault && (g_refuseTaps.load() || !AXIsProcessTrusted())) {
        return nullptr;
    }
    auto *port =
        new __CFMachPort(tap, options == kCGEventTapOptionListenOnly, eventsOfInterest, callback, userInfo);
    TapList &list = taps();
    std::lock_guard<std::mutex> guard(list.mutex);
    auto &here = list.atLocation[tap];
    if (place == kCGHeadInsertEventTap) {
        here.insert(here.begin(), port);
    } else {
        here.push_back(port);
    }
    return port;
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
    if (tap != nullptr) {
        tap->enabled.store(enable);
        vs::stateChanged();
    }
}

bool CGEventTapIsEnabled(CFMachPortRef tap) {
    return tap != nullptr && tap->enabled.load();
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
    return port == nullptr ? nullptr : &port->source;
}

void VirtualSessionSetRefuseTaps(bool refuse) {
    g_refuseTaps.store(refuse);
}

int32_t VirtualSessionLiveTapCount(CGEventTapOptions options) {
    return countLiveTaps(options);
}

bool VirtualSessionWaitForLiveTaps(CGEventTapOptions options, int32_t count, int32_t milliseconds) {
    return vs::waitUntil([&] { return countLiveTaps(options) >= count; }, milliseconds);
}

} // extern "C"
