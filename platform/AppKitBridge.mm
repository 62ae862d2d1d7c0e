// The library's only Objective-C: the AppKit and Foundation calls of the native methods.
// Built into the library on a Mac; CI compiles and links it against GNUstep (tests/appkit/).
#import <AppKit/AppKit.h>
#include <dispatch/dispatch.h>

#include "platform/AppKitBridge.h"

namespace {

// AppKit is main-thread only and Java calls come from any thread: the work runs on the main queue
// and the caller waits for it, or it runs directly on the main thread, where a synchronous dispatch
// to the main queue would never start. A function rather than a block needs no -fblocks.
void onMainThread(void *context, dispatch_function_t work) {
    if ([NSThread isMainThread]) {
        work(context);
    } else {
        dispatch_sync_f(dispatch_get_main_queue(), context, work);
    }
}

void readMainWindowNumber(void *context) {
    // A Java thread has no pool of its own; the main thread's may not be drained for a while.
    @autoreleasepool {
        // A message to nil yields 0, which is the answer when there is no main window.
        *static_cast<std::int64_t *>(context) =
            static_cast<std::int64_t>([[[NSApplication sharedApplication] mainWindow] windowNumber]);
    }
}

} // namespace

namespace platform {

std::int64_t mainWindowNumber() {
    std::int64_t number = 0;
    onMainThread(&number, readMainWindowNumber);
    return number;
}

void systemLog(const char *constText) {
    // NSLog is safe on any thread, but the objects it makes need a pool there.
    @autoreleasepool {
        NSLog(@"%s", constText);
    }
}

} // namespace platform
