// Events: small reference-counted records. Their fields are not guarded; like a CGEvent, one event
// is changed by one thread at a time, which is why the delivery hands other threads copies.
#pragma once

#include "Object.h"
#include "VirtualSession.h"

#include <atomic>
#include <cstdint>
#include <map>

struct __CGEvent : vs::Counted {
    __CGEvent() : vs::Counted(vs::Kind::Event) {}
    CGEventType type = kCGEventNull;
    CGEventFlags flags = kCGEventFlagMaskNonCoalesced;
    CGPoint location{0.0, 0.0};
    // Fields 8 (autorepeat), 9 (key code) and 10 (keyboard type) are read on every key event, so
    // they are plain slots, as in the fixed record of a CGEvent; any other field goes to the map.
    std::int64_t keyboard[3] = {0, 0, 0};
    // Whoever made the event set field 10: a post then leaves the keyboard type as it is.
    bool keyboardTypeSet = false;
    // When it was made, on the clock of mach_absolute_time (CGEventGetTimestamp).
    CGEventTimestamp timestamp = 0;
    // Field 42, kCGEventSourceUserData: a slot of its own, since a tap may set it on events it passes.
    std::int64_t userData = 0;
    std::map<CGEventField, std::int64_t> others;
};

namespace vs {

// A new event of that type at the cursor's position, with one reference.
CGEventRef newEvent(CGEventType type);
// A tap-disabled notification: key code 0 and flags 0, since it stands for no key.
CGEventRef newNotification(CGEventType type);
// A copy with one reference of its own.
CGEventRef copyEvent(CGEventRef event);
void releaseEvent(CGEventRef event);
// Drops a callback's answer that does not travel on. An answer other than the event the callback
// was given is a new event handed to the session, which releases it.
void disposeAnswer(CGEventRef answer, CGEventRef given);

} // namespace vs
