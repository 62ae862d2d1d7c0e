#include "keyboard/Registration.h"

#include <cstdlib>

#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventFilter.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/WindowRegistry.h"
#include "tracing/TraceCall.h"

namespace {

// Key down, key up and flags changed: the CGEventMaskBit values of event types 10, 11 and 12.
constexpr CGEventMask kKeyEventMask =
    CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) | CGEventMaskBit(kCGEventFlagsChanged);
static_assert(kKeyEventMask == 7168, "the tap's event mask");

// A registration's tap and its source on the thread's run loop, until the registration ends. The
// window server keeps a tap until its port is invalidated, so the tap leaves the system when its
// registration ends, on its loop's thread, after the loop has ended and before registerWindowById
// returns. Nothing else reaches the tap by then: the registry took it out of the processor as the
// loop ended.
class OwnedTap {
public:
    OwnedTap(CFMachPortRef tap, CFRunLoopSourceRef source, CFRunLoopRef runLoop)
        : m_tap(tap), m_source(source), m_runLoop(runLoop) {}
    // leaveTheSystem(), if it has not run.
    ~OwnedTap() { leaveTheSystem(); }
    OwnedTap(const OwnedTap &) = delete;
    OwnedTap &operator=(const OwnedTap &) = delete;

    // Off, the source removed from the run loop and invalidated, the port invalidated, both
    // released.
    void leaveTheSystem() {
        if (m_tap == nullptr) {
            return;
        }
        EventLoop::switchOff(m_tap);
        if (m_source != nullptr) {
            CFRunLoopRemoveSource(m_runLoop, m_source, kCFRunLoopCommonModes);
            CFRunLoopSourceInvalidate(m_source);
            CFRelease(m_source);
        }
        CFMachPortInvalidate(m_tap);
        CFRelease(m_tap);
        m_tap = nullptr;
    }

private:
    CFMachPortRef m_tap;
    CFRunLoopSourceRef m_source;
    CFRunLoopRef m_runLoop;
};

} // namespace

LoopRegistration::LoopRegistration(KeyEventProcessor &processor, CFMachPortRef tap, JNIEnv *env,
                                   std::uint64_t ticket)
    : m_loop(processor, tap, env) {
    WindowRegistry::loopBegan(m_loop, ticket);
}

LoopRegistration::~LoopRegistration() {
    end();
}

void LoopRegistration::end() {
    if (m_ended) {
        return;
    }
    m_ended = true;
    WindowRegistry::loopEnding(m_loop);
    m_loop.finish();
    WindowRegistry::loopEnded(m_loop);
}

BoundRegistration::BoundRegistration(KeyEventProcessor &processor)
    : m_processor(processor), m_ticket(WindowRegistry::registrationBound(processor)) {}

BoundRegistration::~BoundRegistration() {
    WindowRegistry::registrationDone(m_ticket); // nothing left to do once its loop began
}

int startProcessingEvents(KeyEventProcessor &processor, std::uint64_t ticket) {
    static const char prefix[] = "KeyEventProcessor::startProcessingEvents:";
    QVEL_TRACE("%s Entered.\n", prefix);
    // A registration of the same window refused on another thread stores its null handler after
    // this one bound its own; the handler this registration bound still counts.
    const bool noHandler = processor.m_callbackObject.load(std::memory_order_relaxed) == nullptr &&
                           processor.m_binding.load(std::memory_order_acquire) == nullptr;
    if (processor.m_windowId == 0 || noHandler) {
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
    // A tap is made enabled; it listens only while its window has focus, which the loop's
    // beginning looks at.
    EventLoop::switchOff(tap);

    CFRunLoopRef runLoop = CFRunLoopGetCurrent();
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    QVEL_TRACE("%s created run loop source: %p\n", prefix, static_cast<void *>(source));
    CFRunLoopAddSource(runLoop, source, kCFRunLoopCommonModes);
    OwnedTap owned(tap, source, runLoop);
    {
        LoopRegistration registration(processor, tap, javacall::threadEnv(), ticket);
        CFRunLoopRun();
        // The loop ends first, while its tap is still the system's: the end's requests and releases
        // run on this thread's loop, and an event delivered meanwhile still finds the tap's
        // callback. Then the tap leaves the system.
        registration.end();
    }
    owned.leaveTheSystem();
    QVEL_TRACE("%s Native event loop exited.\n", prefix);
    return 1;
}
