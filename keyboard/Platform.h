// The library's one door to the platform. On a Mac the keyboard code uses Quartz Event Services,
// the Core Foundation run loop and the accessibility calls from the system frameworks; elsewhere
// the virtual login session provides the same names. AppKit is Objective-C, so the two things the
// library asks of it go through the small bridge below (jni/AppKitBridge.mm on a Mac).
#pragma once

#include <cstdint>

#if defined(__APPLE__)
#include <ApplicationServices/ApplicationServices.h>

extern "C" const double NSAppKitVersionNumber;

namespace platform {
std::int64_t mainWindowNumber();       // [[[NSApplication sharedApplication] mainWindow] windowNumber]
void systemLog(const char *constText); // NSLog(@"...") with a constant text
} // namespace platform

#else
#include "VirtualSession.h"

namespace platform {
inline std::int64_t mainWindowNumber() {
    return VirtualSessionMainWindowNumber();
}
inline void systemLog(const char *constText) {
    VirtualSessionLog(constText);
}
} // namespace platform

#endif
