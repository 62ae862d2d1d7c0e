// Events: small reference-counted records. Their fields are not guarded; like a CGEvent, one event
// is changed by one thread at a time, which is why the delivery hands other threads copies.
#pragma once

#include "Object.h"
#include "VirtualSession.h"

#include <atomic>
#include <cstdint>
#include <map>

struct __CGEvent : vs::Object {
    __CGEvent() : vs::Object(vs::Kind::Event) {}
    std::atomic<int> references{1};
    CGEventType type = kCGEventNull;
    CGEventFlags flags = kCGEventFlagMaskNonCoalesced;
    CGPoint location{0.0, 0.0};
    std::map<CGEventField, std::int64_t> fields;
};

namespace vs {

// A new event of that type at the cursor's position, with one reference.
CGEventRef newEvent(CGEventType type);
// A copy with one reference of its own.
CGEventRef copyEvent(CGEventRef event);
void releaseEvent(CGEventRef event);
// Drops a callback's answer that does not travel on. An answer other than the event the callback
// was given is a new event handed to the session, which releases it.
void disposeAnswer(CGEventRef answer, CGEventRef given);

} // namespace vs
