// The session's one mouse cursor.
#pragma once

#include "VirtualSession.h"

namespace vs {

CGPoint cursorPosition();

} // namespace vs
