// Version-0 sources and timers: creating, signaling, rescheduling, invalidating and freeing them.
#include "RunLoop.h"
#include "Source.h"

#include <chrono>

namespace {

// The seconds from 1970-01-01 to 2001-01-01, both at 00:00:00 UTC.
constexpr double kSince1970 = 978307200.0;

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

void destroyCounted(Counted *object) {
    if (object->kind == Kind::PerformSource) {
        auto *source = static_cast<CFRunLoopSourceRef>(object);
        releaseInfo(source->context.release, source->context.info);
        delete source;
    } else if (object->kind == Kind::Timer) {
        auto *timer = static_cast<CFRunLoopTimerRef>(object);
        releaseInfo(timer->context.release, timer->context.info);
        delete timer;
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
    if (source != nullptr && source->kind == vs::Kind::PerformSource && source->valid.exchange(false)) {
        source->signaled.store(false);
        vs::leaveLoop(source);
    }
}

bool CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
    // A tap's source is valid as long as the process lives, as its tap is.
    return source != nullptr && (source->kind != vs::Kind::PerformSource || source->valid.load());
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - kSince1970;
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
    return new __CFRunLoopTimer(fireDate, interval > 0.0 ? interval : 0.0, order, callout, kept);
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
    if (timer != nullptr && timer->valid.exchange(false)) {
        vs::leaveLoop(timer);
    }
}

bool CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
    return timer != nullptr && timer->valid.load();
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
    if (timer != nullptr && timer->valid.load()) {
        timer->fireDate.store(fireDate);
        vs::rearm(timer);
    }
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
    return timer == nullptr ? 0.0 : timer->fireDate.load();
}

} // extern "C"
