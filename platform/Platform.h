// The library's one door to the platform. On a Mac the keyboard code uses Quartz Event Services,
// the Core Foundation run loop and the accessibility calls from the system frameworks; elsewhere
// the virtual login session provides the same names. AppKit is Objective-C, so the two things the
// library asks of it go through a small bridge (platform/AppKitBridge.h, platform/AppKitBridge.mm on a Mac).
#pragma once

#include <cstdint>

#if defined(__APPLE__)
#include <ApplicationServices/ApplicationServices.h>
// HIToolbox: IsSecureEventInputEnabled and KBGetLayoutType.
#include <Carbon/Carbon.h>
// mach_absolute_time: the uptime clock, which a change of the date leaves alone.
#include <mach/mach_time.h>

#include "platform/AppKitBridge.h"

extern "C" const double NSAppKitVersionNumber;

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

namespace platform {

// The viewer's process ends when its tap is refused; this line, in the system log, tells the user
// why and what to do. On 10.15 and later the first tap of an application is refused while the
// consent dialog opens, so a first use ends here.
constexpr char kTapRefusedMessage[] =
    "qvelKVMIO: keyboard capture needs the Accessibility permission for this application. Grant it "
    "in System Settings > Privacy & Security > Accessibility, then start the application again.";

inline void tellUserTapRefused() {
    systemLog(kTapRefusedMessage);
}

// Whether the process has the Accessibility permission, which an active keyboard tap needs; when it
// has not, the system is asked to show its dialog, which opens System Settings at the right place.
// Never waits for the user: the dialog comes asynchronously and does not change the answer, so a
// caller asks again (without the dialog, AXIsProcessTrusted) to see a grant.
inline bool requestKeyboardAccess() {
    const void *keys[] = {kAXTrustedCheckOptionPrompt};
    const void *values[] = {kCFBooleanTrue};
    CFDictionaryRef options =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    if (options == nullptr) {
        return AXIsProcessTrusted();
    }
    const bool trusted = AXIsProcessTrustedWithOptions(options);
    CFRelease(options);
    return trusted;
}

// The event system's own answer for an active tap (event posting access), which a system from
// 10.15 on gives besides the trust answer: 1 or 0, and -1 where the call does not exist. A tap can
// be refused while the trust answer is yes; the trace shows whether the two agree.
inline int postEventAccess() {
#if defined(__APPLE__)
    if (__builtin_available(macOS 10.15, *)) {
        return CGPreflightPostEventAccess() ? 1 : 0;
    }
    return -1;
#else
    return CGPreflightPostEventAccess() ? 1 : 0;
#endif
}

} // namespace platform
