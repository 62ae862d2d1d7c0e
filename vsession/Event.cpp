// Creating, reading, changing and releasing events.
#include "Event.h"

#include "Cursor.h"

#include <algorithm>
#include <iterator>

namespace {

// Makes events, reads and changes them, and counts references to them and to the session's other
// counted objects. An event gets its place and time when it is made, and lives until releaseEvent
// drops its last reference. An integer field is kept in one of three places, a fixed keyboard
// slot, the user data or a map, and the getter and setter must choose alike or a written value
// would not be read back. The C calls accept a null event: readers answer zero or null, setters do
// nothing.
constexpr CGEventField kFirstKeyboardField = kCGKeyboardEventAutorepeat;

// The fixed slot of a keyboard field, or null for a field kept in the map.
std::int64_t *keyboardSlot(CGEventRef event, CGEventField field) {
    const CGEventField index = field - kFirstKeyboardField; // wraps for smaller fields
    // One comparison rejects both sides: the auto-repeat field gives index 0, while the field just
    // below it wraps to the largest unsigned value and fails the bound.
    return index < std::size(event->keyboard) ? &event->keyboard[index] : nullptr;
}

// The object behind a reference when CFRetain and CFRelease count it; null for a run loop.
vs::Counted *counted(CFTypeRef cf) {
    auto *object = static_cast<const vs::Object *>(cf);
    if (object == nullptr) {
        return nullptr;
    }
    switch (object->kind) {
    case vs::Kind::Event:
    case vs::Kind::Tap:
    case vs::Kind::Source:
    case vs::Kind::PerformSource:
    case vs::Kind::Timer:
    case vs::Kind::Dictionary:
        return const_cast<vs::Counted *>(static_cast<const vs::Counted *>(object));
    // A boolean derives from Object but not from Counted, so casting it would touch a count it
    // does not have.
    default:
        return nullptr;
    }
}

} // namespace

namespace vs {

CGEventRef newEvent(CGEventType type) {
    CGEventRef event = new __CGEvent;
    event->type = type;
    event->location = cursorPosition();
    event->timestamp = mach_absolute_time(); // as a Mac stamps an event when it is made
    return event;
}

// Copies member by member, leaving the new event its own reference count; a member added to
// __CGEvent must be added here too. The time stamp stays that of the original.
CGEventRef copyEvent(CGEventRef event) {
    CGEventRef copy = new __CGEvent;
    copy->type = event->type;
    copy->flags = event->flags;
    copy->location = event->location;
    std::copy(std::begin(event->keyboard), std::end(event->keyboard), std::begin(copy->keyboard));
    copy->keyboardTypeSet = event->keyboardTypeSet;
    copy->timestamp = event->timestamp;
    copy->userData = event->userData;
    copy->others = event->others;
    return copy;
}

CGEventRef newNotification(CGEventType type) {
    CGEventRef notice = newEvent(type);
    notice->flags = 0;
    return notice;
}

void releaseEvent(CGEventRef event) {
    // fetch_sub returns the count before the drop: from 2, the first release sees 2 and keeps the
    // event, the second sees 1 and deletes it.
    if (event != nullptr && event->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete event;
    }
}

void disposeAnswer(CGEventRef answer, CGEventRef given) {
    // When both are the same event, the caller's own release of `given` ends it; releasing here as
    // well would drop it twice.
    if (answer != given) {
        releaseEvent(answer);
    }
}

} // namespace vs

extern "C" {

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode virtualKey, bool keyDown) {
    CGEventRef event = vs::newEvent(keyDown ? kCGEventKeyDown : kCGEventKeyUp);
    CGEventSetIntegerValueField(event, kCGKeyboardEventKeycode, virtualKey);
    return event;
}

CGEventRef CGEventCreate(CGEventSourceRef) {
    return vs::newEvent(kCGEventNull);
}

CGEventRef CGEventCreateCopy(CGEventRef event) {
    return event == nullptr ? nullptr : vs::copyEvent(event);
}

CGEventType CGEventGetType(CGEventRef event) {
    return event == nullptr ? kCGEventNull : event->type;
}

void CGEventSetType(CGEventRef event, CGEventType type) {
    if (event != nullptr) {
        event->type = type;
    }
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
    return event == nullptr ? 0 : event->flags;
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
    if (event != nullptr) {
        event->flags = flags;
    }
}

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
    if (event == nullptr) {
        return 0;
    }
    if (const std::int64_t *slot = keyboardSlot(event, field)) {
        return *slot;
    }
    if (field == kCGEventSourceUserData) {
        return event->userData;
    }
    // find, unlike operator[], adds no entry for a field that is merely read.
    auto found = event->others.find(field);
    return found == event->others.end() ? 0 : found->second;
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value) {
    if (event == nullptr) {
        return;
    }
    if (std::int64_t *slot = keyboardSlot(event, field)) {
        *slot = value;
        // Once set, the mark survives writes to other fields, and a written 0 counts too;
        // CGEventPost then keeps this keyboard type instead of filling in its own.
        event->keyboardTypeSet |= field == kCGKeyboardEventKeyboardType;
    } else if (field == kCGEventSourceUserData) {
        event->userData = value;
    } else {
        event->others[field] = value;
    }
}

CGEventTimestamp CGEventGetTimestamp(CGEventRef event) {
    return event == nullptr ? 0 : event->timestamp;
}

void CGEventSetTimestamp(CGEventRef event, CGEventTimestamp timestamp) {
    if (event != nullptr) {
        event->timestamp = timestamp;
    }
}

CGPoint CGEventGetLocation(CGEventRef event) {
    return event == nullptr ? CGPoint{0.0, 0.0} : event->location;
}

void CGEventSetLocation(CGEventRef event, CGPoint location) {
    if (event != nullptr) {
        event->location = location;
    }
}

CFTypeRef CFRetain(CFTypeRef cf) {
    if (vs::Counted *object = counted(cf)) {
        vs::retain(object);
    }
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (vs::Counted *object = counted(cf)) {
        vs::release(object);
    }
}

} // extern "C"
