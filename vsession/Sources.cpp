// Version-0 sources and timers: creating, signaling, invalidating and freeing them; freeing taps
// and their sources.
#include "Access.h"
#include "Clock.h"
#include "Event.h"
#include "EventTap.h"
#include "RunLoop.h"
#include "Session.h"
#include "Source.h"

namespace {

const void *retainInfo(const void *(*retain)(const void *), void *info) {
    const void *kept = info;
    if (retain != nullptr) {
        vs::callOut([&] { kept = retain(info); });
    }
    return kept;
}

void releaseInfo(void (*release)(const void *), const void *info) {
    if (release != nullptr) {
        vs::callOut([&] { release(info); });
    }
}

} // namespace

namespace vs {

void release(Counted *object) {
    if (object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    switch (object->kind) {
    case Kind::Event:
        delete static_cast<CGEventRef>(object);
        break;
    case Kind::PerformSource: {
        auto *source = static_cast<CFRunLoopSourceRef>(object);
        releaseInfo(source->context.release, source->context.info);
        delete source;
        break;
    }
    case Kind::Timer: {
        auto *timer = static_cast<CFRunLoopTimerRef>(object);
        releaseInfo(timer->context.release, timer->context.info);
        delete timer;
        break;
    }
    case Kind::Source: {
        // Neither a tap's source nor a tap is freed while valid: the tap holds its source, and the
        // window server holds the tap, until they are invalidated.
        CFMachPortRef tap = static_cast<CFRunLoopSourceRef>(object)->tap;
        delete static_cast<CFRunLoopSourceRef>(object);
        release(tap);
        break;
    }
    case Kind::Tap:
        delete static_cast<CFMachPortRef>(object);
        break;
    case Kind::Dictionary:
        freeDictionary(object);
        break;
    default:
        break;
    }
}

} // namespace vs

extern "C" {

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext *context) {
    if (context == nullptr || context->version != 0) {
        return nullptr;
    }
    CFRunLoopSourceContext kept = *context;
    kept.info = const_cast<void *>(retainInfo(kept.retain, kept.info));
    return new __CFRunLoopSource(order, kept);
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
    // No lock and no wake-up: the loop finds the mark the next time it looks at its sources.
    if (source != nullptr && source->kind == vs::Kind::PerformSource && source->valid.load()) {
        source->signaled.store(true);
    }
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
    if (source == nullptr) {
        return;
    }
    if (source->kind == vs::Kind::PerformSource) {
        if (source->valid.exchange(false)) {
            source->signaled.store(false);
            vs::leaveLoop(source);
        }
        return;
    }
    // A tap's source leaves its loop for good; the tap stays listed and, while enabled, is waited
    // for. Its next CFMachPortCreateRunLoopSource makes a new source.
    vs::Lock lock(vs::sessionMutex());
    if (source->valid.exchange(false)) {
        vs::leaveLoop(source, nullptr);
        CFMachPortRef tap = source->tap;
        if (tap->source == source) {
            tap->source = nullptr;
            vs::release(source); // the tap's reference
        }
    }
}

bool CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
    return source != nullptr && source->valid.load();
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext *context) {
    if (callout == nullptr) {
        return nullptr;
    }
    CFRunLoopTimerContext kept{};
    if (context != nullptr) {
        kept = *context;
        kept.info = const_cast<void *>(retainInfo(kept.retain, kept.info));
    }
    auto *timer = new __CFRunLoopTimer(fireDate - vs::wallOffset(), interval > 0.0 ? interval : 0.0, order,
                                       callout, kept);
    timer->sequence = vs::nextSequence();
    return timer;
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
    if (timer != nullptr && timer->valid.exchange(false)) {
        vs::leaveLoop(timer);
    }
}

bool CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
    return timer != nullptr && timer->valid.load();
}

} // extern "C"
