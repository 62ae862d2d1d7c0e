#include "keyboard/EventLoop.h"

#include <cstdlib>

#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventFilter.h"
#include "keyboard/KeyEventProcessor.h"
#include "tracing/TraceCall.h"

thread_local const EventLoop::Context *EventLoop::t_current __attribute__((tls_model("initial-exec"))) =
    nullptr;

namespace {
// Key down, key up and flags changed: the CGEventMaskBit values of event types 10, 11 and 12.
constexpr CGEventMask kKeyEventMask =
    CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) | CGEventMaskBit(kCGEventFlagsChanged);
static_assert(kKeyEventMask == 7168, "the tap's event mask");
} // namespace

EventLoop::Scope::Scope(KeyEventProcessor &processor, CFMachPortRef tap, CFMachPortRef previousTap,
                        JNIEnv *env)
    : m_context{&processor, tap, env, nullptr}, m_previousTap(previousTap), m_outer(t_current) {
    MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
    m_context.binding = processor.m_binding.load(std::memory_order_acquire);
    if (m_context.binding != nullptr) {
        javacall::retain(m_context.binding);
    }
    ++processor.m_loops;
    lock.releaseLock();
    t_current = &m_context;
}

EventLoop::Scope::~Scope() {
    t_current = m_outer;
    KeyEventProcessor &processor = *m_context.processor;
    CFMachPortRef mine = m_context.tap;
    processor.m_eventTap.compare_exchange_strong(mine, m_previousTap, std::memory_order_acq_rel);
    MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
    if (--processor.m_loops == 0 && processor.m_listed) {
        processor.unlistLocked();
    }
    lock.releaseLock();
    javacall::release(m_context.binding);
}

int KeyEventProcessor::startProcessingEvents() {
    static const char prefix[] = "KeyEventProcessor::startProcessingEvents:";
    QVEL_TRACE("%s Entered.\n", prefix);
    // A registration of the same window refused on another thread stores its null handler after
    // this one bound its own; the handler this registration bound still counts.
    const bool noHandler = m_callbackObject.load(std::memory_order_relaxed) == nullptr &&
                           m_binding.load(std::memory_order_acquire) == nullptr;
    if (m_windowId == 0 || noHandler) {
        QVEL_TRACE("%s ERROR: Attempting to start native event loop to monitor key events before\n", prefix);
        QVEL_TRACE("%s having specified one or both of the required values:  window and Java\n", prefix);
        QVEL_TRACE("%s side callback object.\n", prefix);
        QVEL_TRACE("%s HANDLER NULL return FALSE\n", prefix);
        return 0;
    }

    CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                                         kKeyEventMask, cgEventCallback, nullptr);
    CFMachPortRef previousTap = m_eventTap.exchange(tap, std::memory_order_acq_rel);
    if (tap == nullptr) {
        QVEL_TRACE("%s failed to create event tap\n", prefix);
        platform::tellUserTapRefused();
        std::exit(1);
    }

    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    QVEL_TRACE("%s created run loop source: %p\n", prefix, static_cast<void *>(source));
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    {
        EventLoop::Scope loop(*this, tap, previousTap, javacall::threadEnv());
        CGEventTapEnable(tap, true);
        CFRunLoopRun();
    }
    QVEL_TRACE("%s Native event loop exited.\n", prefix);
    return 1;
}
