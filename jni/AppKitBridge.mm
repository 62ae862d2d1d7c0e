// The library's only Objective-C: the AppKit and Foundation calls of the native methods.
// Built on a Mac only; elsewhere keyboard/Platform.h maps these to the virtual session.
#import <AppKit/AppKit.h>

#include "keyboard/Platform.h"

namespace platform {

std::int64_t mainWindowNumber() {
    // A message to nil yields 0, which is the answer when there is no main window.
    return (std::int64_t)[[[NSApplication sharedApplication] mainWindow] windowNumber];
}

void systemLog(const char *constText) {
    NSLog(@"%s", constText);
}

} // namespace platform
