// Many threads at once: posters, loops, stops. Run under ThreadSanitizer as well; a hang fails the
// test by its time limit.
#include "SessionHarness.h"

#include <atomic>

namespace {

using vstest::SessionTest;

// Puts taps under concurrent load from several posting threads and checks the totals in atomic
// counters, since callbacks and test body run on different threads. Each tap hands its counter to
// the shared callback through userInfo, and only key-down events add to it, so a tap-disabled
// notification cannot inflate a total. One test demands exact counts with a steady set of loops;
// the other stops the loop and switches the tap during posting, so it can only bound the count and
// prove that the threads finish.
CGEventRef countCall(CGEventTapProxy, CGEventType type, CGEventRef event, void *userInfo) {
    if (type == kCGEventKeyDown) {
        static_cast<std::atomic<int> *>(userInfo)->fetch_add(1);
    }
    return event;
}

TEST(Concurrency, EveryPostReachesEveryLiveTap) {
    constexpr int kPosters = 4;
    constexpr int kPosts = 200;
    std::atomic<int> counts[4] = {};
    // Ordered along the event's path: a post at the HID location goes on to the session and
    // annotated taps, while a session post starts past taps[0]. With 4 posters of 200 posts,
    // taps[0] sees 2 * 200 = 400 events and the others 800.
    const CGEventTapLocation where[4] = {kCGHIDEventTap, kCGSessionEventTap, kCGAnnotatedSessionEventTap,
                                         kCGAnnotatedSessionEventTap};
    std::vector<CFMachPortRef> taps;
    for (int i = 0; i < 4; ++i) {
        taps.push_back(CGEventTapCreate(where[i], kCGTailAppendEventTap,
                                        i == 3 ? kCGEventTapOptionListenOnly : kCGEventTapOptionDefault,
                                        vstest::kKeyEvents, countCall, &counts[i]));
    }
    std::vector<std::unique_ptr<vstest::LoopThread>> loops;
    loops.push_back(std::make_unique<vstest::LoopThread>(std::vector<CFMachPortRef>{taps[0], taps[3]}));
    loops.push_back(std::make_unique<vstest::LoopThread>(std::vector<CFMachPortRef>{taps[1]}));
    loops.push_back(std::make_unique<vstest::LoopThread>(std::vector<CFMachPortRef>{taps[2]}));
    // Generous: under a sanitizer a loop may fall behind, and a time-out would drop events.
    VirtualSessionSetTapTimeout(60000);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([p] {
            for (int i = 0; i < kPosts; ++i) {
                vstest::postKey(p % 2 == 0 ? kCGHIDEventTap : kCGSessionEventTap, static_cast<CGKeyCode>(i));
            }
        });
    }
    for (auto &t : posters) {
        t.join();
    }
    loops.clear();
    // The time-out is session-wide, so it is put back for the tests that follow.
    VirtualSessionSetTapTimeout(1000);
    EXPECT_EQ(counts[0].load(), kPosters / 2 * kPosts) << "only the HID posts pass the HID tap";
    EXPECT_EQ(counts[1].load(), kPosters * kPosts);
    EXPECT_EQ(counts[2].load(), kPosters * kPosts);
    EXPECT_EQ(counts[3].load(), kPosters * kPosts);
    for (CFMachPortRef tap : taps) {
        CGEventTapEnable(tap, false);
    }
}

// Posts, stops and restarts of the loop, switching the tap, all at once: every post returns.
TEST(Concurrency, PostsRacingStopsAndSwitchesNeverHang) {
    std::atomic<int> count{0};
    CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                                         vstest::kKeyEvents, countCall, &count);
    std::atomic<bool> done{false};
    std::atomic<bool> ended{false};
    std::promise<CFRunLoopRef> ready;
    std::thread loopThread([&] {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        CFRunLoopAddSource(loop, CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0),
                           kCFRunLoopCommonModes);
        // Handed over only once the source is in the loop, so the stopper and the posters start
        // with a loop that can serve the tap.
        ready.set_value(loop);
        while (!done.load()) {
            CFRunLoopRun();
        }
        ended = true;
    });
    CFRunLoopRef loop = ready.get_future().get();
    // Ten minutes, so a post that gets stuck shows up as a hang instead of being rescued by the
    // time-out.
    VirtualSessionSetTapTimeout(600000);
    std::thread stopper([&] {
        for (int i = 0; i < 300; ++i) {
            CFRunLoopStop(loop);
            // Off at i = 0, 3, 6 and so on, on otherwise; the last pass, i = 299, leaves the tap
            // on.
            CGEventTapEnable(tap, i % 3 != 0);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
        posters.emplace_back([] {
            for (int i = 0; i < 300; ++i) {
                vstest::postKey(kCGSessionEventTap, static_cast<CGKeyCode>(i));
            }
        });
    }
    for (auto &t : posters) {
        t.join();
    }
    stopper.join();
    // Set only after the posters are joined: until then the thread must re-enter its loop after
    // each stop, or a post could wait for a loop that never runs again.
    done = true;
    // A stop between two runs is lost, so the last one is sent until the thread has left its loop.
    while (!ended.load()) {
        CFRunLoopStop(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loopThread.join();
    VirtualSessionSetTapTimeout(1000);
    // 3 posters * 300 posts is the ceiling; events posted while the tap is off pass it uncounted.
    EXPECT_LE(count.load(), 900);
    CGEventTapEnable(tap, false);
}

} // namespace
