// Every object the session hands out begins with its kind, so that CFRetain and CFRelease can tell
// the counted ones (events, version-0 sources, timers: freed at zero) from a tap, its source or a
// run loop (these live as long as the process: the library never releases them, and a late
// delivery may still reach them).
#pragma once

#include <atomic>
#include <cstdint>

namespace vs {

enum class Kind : std::uint32_t { Event = 0x45564e54, Tap, Source, RunLoop, PerformSource, Timer };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    const Kind kind;
};

// An object that CFRetain and CFRelease count. Created with one reference.
struct Counted : Object {
    explicit Counted(Kind k) : Object(k) {}
    std::atomic<int> references{1};
};

// Frees a version-0 source or a timer whose last reference went (Sources.cpp).
void destroyCounted(Counted *object);

} // namespace vs
