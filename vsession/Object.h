// Every object the session hands out begins with its kind, so that CFRelease can tell an event
// (reference counted, freed at zero) from a tap, a source or a run loop (these live as long as the
// process: the library never releases them, and a late delivery may still reach them).
#pragma once

#include <cstdint>

namespace vs {

enum class Kind : std::uint32_t { Event = 0x45564e54, Tap, Source, RunLoop };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    const Kind kind;
};

} // namespace vs
