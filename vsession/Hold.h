// The session's breakpoint (VirtualSessionHoldAfterTapOn): where the session's calls stop for it.
#pragma once

#include "VirtualSession.h"

namespace vs {

// Called by CGEventTapEnable after it switched a tap on, and by CFRunLoopWakeUp after it woke a run
// loop, with no lock of the session held: blocks while the hold is armed for `where` (that tap or
// run loop), until VirtualSessionReleaseHold.
void reached(const void *where);

} // namespace vs
