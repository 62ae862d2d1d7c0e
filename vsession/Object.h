// Every object the session hands out begins with its kind, so that CFRetain and CFRelease can tell
// the counted ones (events, taps, run loop sources, timers, dictionaries: freed at zero) from a run
// loop, which lives as long as the process (a loop outlives its thread), and the booleans (constants).
#pragma once

#include <atomic>
#include <cstdint>

namespace vs {

enum class Kind : std::uint32_t {
    Event = 0x45564e54,
    Tap,
    Source,
    RunLoop,
    PerformSource,
    Timer,
    Dictionary,
    Boolean
};

struct Object {
    explicit Object(Kind k) : kind(k) {}
    const Kind kind;
};

// An object that CFRetain and CFRelease count. Created with one reference.
struct Counted : Object {
    explicit Counted(Kind k) : Object(k) {}
    std::atomic<int> references{1};
};

// Takes one reference; frees the object when it was the last (Sources.cpp). Never takes a lock of
// the session, so it may be called with the session's mutex held, except for a version-0 source or a
// timer, whose release callback is the application's.
void release(Counted *object);
inline void retain(Counted *object) {
    object->references.fetch_add(1, std::memory_order_relaxed);
}

} // namespace vs
