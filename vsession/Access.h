// The permission an active tap needs, as the rest of the session asks for it.
#pragma once

#include "VirtualSession.h"

namespace vs {

// Whether an active tap with this mask may be made, as an untrusted process is answered: refused,
// or (VirtualSessionSetUntrustedTapKeysCleared) made with the key-down and key-up bits cleared from
// `mask`, and refused when that leaves nothing. A trusted process keeps its mask. The first tap
// refused a key event since the process began opens the consent dialog (it counts as a prompt).
bool permitActiveTap(CGEventMask &mask);

struct Counted;
// CFRelease's last reference to a dictionary (Sources.cpp).
void freeDictionary(Counted *object);

} // namespace vs
