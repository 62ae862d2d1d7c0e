// platform/AppKitBridge.mm linked against GNUstep's AppKit, asked what a viewer asks. With no main window
// the answer is 0: directly on the main thread, and through the main queue from another thread.
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <cstdio>
#include <thread>

#include "platform/AppKitBridge.h"

struct dispatch_queue_s {};

namespace {

dispatch_queue_s g_mainQueue;
int g_mainQueueCalls = 0;

int g_failures = 0;

void expect(bool ok, const char *what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    g_failures += ok ? 0 : 1;
}

} // namespace

extern "C" dispatch_queue_t dispatch_get_main_queue(void) {
    return &g_mainQueue;
}

// Runs the work on the calling thread: enough to see which way the bridge went.
extern "C" void dispatch_sync_f(dispatch_queue_t queue, void *context, dispatch_function_t work) {
    g_mainQueueCalls += queue == &g_mainQueue ? 1 : 0;
    work(context);
}

int main() {
    expect(platform::mainWindowNumber() == 0, "main thread: no main window gives 0");
    expect(g_mainQueueCalls == 0, "main thread: AppKit asked directly, not through the main queue");

    std::int64_t fromOther = -1;
    std::thread other([&fromOther] { fromOther = platform::mainWindowNumber(); });
    other.join();
    expect(fromOther == 0, "other thread: no main window gives 0");
    expect(g_mainQueueCalls == 1, "other thread: AppKit asked through the main queue, once");

    platform::systemLog("AppKitBridgeCheck: NSLog through the bridge");
    return g_failures == 0 ? 0 : 1;
}
