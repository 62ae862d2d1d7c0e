#include "keyboard/Registration.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <vector>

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

// The taps the window server lists now; none when it does not answer.
std::vector<CGEventTapInformation> listedTaps() {
    std::uint32_t count = 0;
    if (CGGetEventTapList(0, nullptr, &count) != kCGErrorSuccess) {
        return {};
    }
    std::vector<CGEventTapInformation> taps(count + 16); // room for taps made meanwhile
    std::uint32_t written = 0;
    if (CGGetEventTapList(static_cast<std::uint32_t>(taps.size()), taps.data(), &written) !=
        kCGErrorSuccess) {
        return {};
    }
    taps.resize(std::min<std::size_t>(written, taps.size()));
    return taps;
}

// Whether a tap of this process made since `before` was listed, with this registration's mask less
// its key-down or key-up bits: a system clears those for a process without the permission, and
// the tap would see the modifiers and no key. No API names a tap's ID, so a tap of ours like it
// made meanwhile by another registration counts too; it was made without the permission as well.
bool madeWithoutKeys(const std::vector<CGEventTapInformation> &before) {
    constexpr CGEventMask keyBits = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp);
    const pid_t self = ::getpid();
    for (const CGEventTapInformation &info : listedTaps()) {
        const bool ours = info.tappingProcess == self && info.tapPoint == kCGSessionEventTap &&
                          info.options == kCGEventTapOptionDefault &&
                          (info.eventsOfInterest & ~keyBits) == (kKeyEventMask & ~keyBits);
        const bool isNew = std::none_of(before.begin(), before.end(), [&](const CGEventTapInformation &old) {
            return old.eventTapID == info.eventTapID;
        });
        if (ours && isNew && (info.eventsOfInterest & keyBits) != keyBits) {
            return true;
        }
    }
    return false;
}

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

int startProcessingEvents(KeyEventProcessor &processor, std::uint64_t ticket, OnTapRefused onRefused) {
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
        return kRegistrationRefused;
    }

    const std::vector<CGEventTapInformation> before = listedTaps();
    CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                                         kKeyEventMask, cgEventCallback, nullptr);
    if (tap != nullptr && madeWithoutKeys(before)) {
        QVEL_TRACE("%s the event tap was made without key-down and key-up events: refused\n", prefix);
        OwnedTap(tap, nullptr, nullptr).leaveTheSystem();
        tap = nullptr;
    }
    if (tap == nullptr) {
        QVEL_TRACE("%s failed to create event tap\n", prefix);
        if (onRefused == OnTapRefused::Report) {
            return kTapRefused;
        }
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
    return kLoopEnded;
}
