// The two things the library asks of AppKit and Foundation, in plain C++ so that the keyboard code
// includes no Objective-C. Defined in platform/AppKitBridge.mm, which a Mac builds into the library.
#pragma once

#include <cstdint>

namespace platform {

// [[[NSApplication sharedApplication] mainWindow] windowNumber], asked on the main thread (AppKit
// answers there only) inside an autorelease pool; 0 when there is no main window. Any thread may
// call it, but not while the main thread waits for the caller.
std::int64_t mainWindowNumber();
// NSLog(@"%s", text) inside an autorelease pool, on the calling thread.
void systemLog(const char *constText);

} // namespace platform
