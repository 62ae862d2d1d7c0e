// The session's breakpoint (VirtualSessionHoldAfterTapOn): where the session's calls stop for it.
#pragma once

#include "VirtualSession.h"

namespace vs {

// Called by CGEventTapEnable after it switched `tap` on, with no lock held: blocks while the hold is
// armed for that tap, until VirtualSessionReleaseHold.
void tapSwitchedOn(CFMachPortRef tap);

} // namespace vs
