// The HID system state: which keys are down and the last flags, as the events posted at the HID
// location leave them.
#pragma once

#include "VirtualSession.h"

namespace vs {

// Called as an event enters at kCGHIDEventTap, before any tap sees it.
void enterHidState(CGEventRef event);

} // namespace vs
