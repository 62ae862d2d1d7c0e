// Creating, reading, changing and releasing events.
#include "Event.h"

#include "Cursor.h"

namespace vs {

CGEventRef newEvent(CGEventType type) {
    CGEventRef event = new __CGEvent;
    event->type = type;
    event->location = cursorPosition();
    return event;
}

CGEventRef copyEvent(CGEventRef event) {
    CGEventRef copy = new __CGEvent;
    copy->type = event->type;
    copy->flags = event->flags;
    copy->location = event->location;
    copy->fields = event->fields;
    return copy;
}

void releaseEvent(CGEventRef event) {
    if (event != nullptr && event->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete event;
    }
}

void disposeAnswer(CGEventRef answer, CGEventRef given) {
    if (answer != given) {
        releaseEvent(answer);
    }
}

} // namespace vs

extern "C" {

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode virtualKey, bool keyDown) {
    CGEventRef event = vs::newEvent(keyDown ? kCGEventKeyDown : kCGEventKeyUp);
    event->fields[kCGKeyboardEventKeycode] = virtualKey;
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
    auto found = event->fields.find(field);
    return found == event->fields.end() ? 0 : found->second;
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value) {
    if (event != nullptr) {
        event->fields[field] = value;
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
    auto *object = static_cast<const vs::Object *>(cf);
    if (object != nullptr && object->kind == vs::Kind::Event) {
        const_cast<__CGEvent *>(static_cast<const __CGEvent *>(object))
            ->references.fetch_add(1, std::memory_order_relaxed);
    }
    return cf;
}

void CFRelease(CFTypeRef cf) {
    auto *object = static_cast<const vs::Object *>(cf);
    if (object != nullptr && object->kind == vs::Kind::Event) {
        vs::releaseEvent(const_cast<__CGEvent *>(static_cast<const __CGEvent *>(object)));
    }
}

} // extern "C"
