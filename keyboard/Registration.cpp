#include "keyboard/Registration.h"

#include <cstdlib>

#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventFilter.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/Windows.h"
#include "tracing/TraceCall.h"

namespace {

// Key down, key up and flags changed: the CGEventMaskBit values of event types 10, 11 and 12.
constexpr CGEventMask kKeyEventMask =
    CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) | CGEventMaskBit(kCGEventFlagsChanged);
static_assert(kKeyEventMask == 7168, "the tap's event mask");

} // namespace

LoopRegistration::LoopRegistration(KeyEventProcessor &processor, CFMachPortRef tap, JNIEnv *env)
    : m_loop(processor, tap, env) {
    Windows::loopBegan(m_loop);
}

LoopRegistration::~LoopRegistration() {
    Windows::loopEnding(m_loop);
    m_loop.finish();
    Windows::loopEnded(m_loop);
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
    if (tap == nullptr) {
        QVEL_TRACE("%s failed to create event tap\n", prefix);
        platform::tellUserTapRefused();
        std::exit(1);
    }

    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    QVEL_TRACE("%s created run loop source: %p\n", prefix, static_cast<void *>(source));
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    {
        LoopRegistration registration(*this, tap, javacall::threadEnv());
        CGEventTapEnable(tap, true);
        CFRunLoopRun();
    }
    QVEL_TRACE("%s Native event loop exited.\n", prefix);
    return 1;
}
