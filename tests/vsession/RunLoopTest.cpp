// Run loops: one per thread, running and stopping, callbacks that post or switch taps, and the
// user-input notification.
#include "Eventually.h"
#include "SessionHarness.h"

#include <atomic>

namespace {

using vstest::SessionTest;

// A callback that opens `entered` and then keeps its loop busy until `release` opens.
vstest::Behaviour holdUntilReleased(vstest::Gate &entered, vstest::Gate &release) {
    return [&entered, &release](CGEventType, CGEventRef e) {
        entered.open();
        release.wait();
        return e;
    };
}

TEST(RunLoop, EachThreadHasItsOwn) {
    CFRunLoopRef mine = CFRunLoopGetCurrent();
    EXPECT_EQ(CFRunLoopGetCurrent(), mine);
    CFRunLoopRef other = nullptr;
    std::thread([&] { other = CFRunLoopGetCurrent(); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
}

TEST(RunLoop, RunReturnsAtOnceWithoutAServedSource) {
    CFMachPortRef tap =
        CGEventTapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly,
                         vstest::kKeyEvents, vstest::probeCallback, nullptr);
    static const int otherMode = 0;
    std::thread([&] {
        CFRunLoopRun(); // no source at all
        CFRunLoopAddSource(CFRunLoopGetCurrent(), CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0),
                           reinterpret_cast<CFStringRef>(&otherMode));
        CFRunLoopRun(); // a source in a mode that CFRunLoopRun does not serve
    }).join();
    CGEventTapEnable(tap, false);
}

// As on a Mac, a stop acts only on a running loop: one sent before the run (from the loop's own thread
// or another) is lost, and the run waits for a stop of its own.
TEST(RunLoop, AStopWhileTheLoopIsNotRunningIsLost) {
    CFMachPortRef tap =
        CGEventTapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly,
                         vstest::kKeyEvents, vstest::probeCallback, nullptr);
    std::promise<CFRunLoopRef> made;
    vstest::Gate stoppedFromHere;
    std::atomic<bool> returned{false};
    std::thread loopThread([&] {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        CFRunLoopAddSource(loop, CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0),
                           kCFRunLoopCommonModes);
        made.set_value(loop);
        EXPECT_TRUE(stoppedFromHere.wait());
        CFRunLoopStop(loop);
        CFRunLoopRun();
        returned = true;
    });
    CFRunLoopRef loop = made.get_future().get();
    CFRunLoopStop(loop);
    stoppedFromHere.open();
    // Expectations only: the thread is joined below whatever they find.
    EXPECT_TRUE(VirtualSessionWaitForRunLoop(loop, vstest::kWaitMs));
    EXPECT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs)) << "the run sleeps instead of returning";
    EXPECT_FALSE(returned.load());
    CFRunLoopStop(loop);
    loopThread.join();
    EXPECT_FALSE(VirtualSessionWaitForRunLoop(loop, 0));
    CGEventTapEnable(tap, false);
}

// A post that waits on a loop while another thread stops it keeps waiting: the delivery stays on its
// tap, and the loop's next run makes it, within the time-out. Nothing is delivered while the loop is
// stopped.
TEST_F(SessionTest, APostWaitingOnAStoppedLoopIsMadeWhenTheLoopRunsAgain) {
    VirtualSessionSetTapTimeout(600000); // a post that hangs would outlast the test's time limit
    vstest::Gate entered;
    vstest::Gate release;
    std::atomic<int> calls{0};
    CFMachPortRef slow = tap("Slow", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                             vstest::kKeyEvents, [&](CGEventType type, CGEventRef e) {
                                 return ++calls == 1 ? holdUntilReleased(entered, release)(type, e) : e;
                             });
    CFMachPortRef next = tap("Next", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    vstest::PausableLoop slowLoop({slow});
    serve({next});
    slowLoop.run();
    std::thread first([] { vstest::postKey(kCGSessionEventTap, 1); });
    ASSERT_TRUE(entered.wait());
    std::thread second([] { vstest::postKey(kCGSessionEventTap, 2); });
    ASSERT_TRUE(
        testsupport::eventually([&] { return VirtualSessionQueuedDeliveries(slowLoop.loop()) == 1; }));
    CFRunLoopStop(slowLoop.loop());
    release.open();
    first.join();
    slowLoop.pause();
    EXPECT_EQ(VirtualSessionQueuedDeliveries(slowLoop.loop()), 1) << "the held event waits on its tap";
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"Slow:1", "Next:1"}));
    slowLoop.run();
    second.join();
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"Slow:1", "Next:1", "Slow:2", "Next:2"}));
    EXPECT_TRUE(CGEventTapIsEnabled(slow));
    EXPECT_EQ(journal.all()[2].thread, slowLoop.id());
}

// A delivery that waits in the queue while its tap is switched off is not made.
TEST_F(SessionTest, ATapSwitchedOffWhileItsDeliveryWaitsIsPassedOver) {
    VirtualSessionSetTapTimeout(600000);
    vstest::Gate entered;
    vstest::Gate release;
    CFMachPortRef slow = tap("Slow", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                             vstest::kKeyEvents, holdUntilReleased(entered, release));
    CFMachPortRef waiting = tap("Waiting", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    vstest::LoopThread &loop = serve({slow, waiting});
    std::thread first([] { vstest::postKey(kCGSessionEventTap, 1); });
    ASSERT_TRUE(entered.wait());
    std::thread second([] { vstest::postKey(kCGAnnotatedSessionEventTap, 2); });
    ASSERT_TRUE(testsupport::eventually([&] { return VirtualSessionQueuedDeliveries(loop.loop()) == 1; }));
    CGEventTapEnable(waiting, false);
    release.open();
    first.join();
    second.join();
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"Slow:1"}));
}

// A callback that posts: taps of its own loop are called at once on its thread, others as usual;
// a listen-only tap called that way still cannot change the event.
TEST_F(SessionTest, ACallbackMayPost) {
    CFMachPortRef poster = tap("P", kCGHIDEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                               vstest::kKeyEvents, [](CGEventType, CGEventRef e) {
                                   if (CGEventGetIntegerValueField(e, kCGKeyboardEventKeycode) == 1) {
                                       vstest::postKey(kCGHIDEventTap, 2);
                                   }
                                   return e;
                               });
    CFMachPortRef listener = tap("L", kCGHIDEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly,
                                 vstest::kKeyEvents, [](CGEventType, CGEventRef e) {
                                     CGEventSetFlags(e, kCGEventFlagMaskAlternate);
                                     return CGEventRef{};
                                 });
    CFMachPortRef sameLoop = tap("B", kCGSessionEventTap, kCGTailAppendEventTap);
    CFMachPortRef otherLoop = tap("C", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    vstest::LoopThread &loopA = serve({poster, listener, sameLoop});
    vstest::LoopThread &loopB = serve({otherLoop});
    vstest::postKey(kCGHIDEventTap, 1);
    EXPECT_EQ(journal.route(),
              (std::vector<std::string>{"P:1", "P:2", "L:2", "B:2", "C:2", "L:1", "B:1", "C:1"}));
    for (const auto &seen : journal.all()) {
        EXPECT_EQ(seen.thread, seen.tap == "C" ? loopB.id() : loopA.id()) << seen.tap;
        EXPECT_EQ(seen.flags, kCGEventFlagMaskNonCoalesced) << seen.tap;
    }
}

TEST_F(SessionTest, ACallbackMaySwitchItsOwnTap) {
    CFMachPortRef self = nullptr;
    std::atomic<bool> wasOff{false};
    self = tap("T", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault, vstest::kKeyEvents,
               [&](CGEventType, CGEventRef e) {
                   CGEventTapEnable(self, false);
                   wasOff = !CGEventTapIsEnabled(self);
                   CGEventTapEnable(self, true);
                   return e;
               });
    serve({self});
    vstest::postKey(kCGSessionEventTap, 1);
    vstest::postKey(kCGSessionEventTap, 2);
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"T:1", "T:2"}));
    EXPECT_TRUE(wasOff);
    EXPECT_TRUE(CGEventTapIsEnabled(self));
}

TEST_F(SessionTest, UserInputSwitchesATapOffAndTellsItOnItsThread) {
    CFMachPortRef target = tap("T", kCGSessionEventTap, kCGTailAppendEventTap);
    CFMachPortRef next = tap("N", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    vstest::LoopThread &loop = serve({target});
    serve({next});
    VirtualSessionDisableTapByUserInput(target); // returns once the notification is delivered
    ASSERT_EQ(journal.count("T", kCGEventTapDisabledByUserInput), 1u);
    EXPECT_EQ(journal.all()[0].thread, loop.id());
    EXPECT_EQ(journal.all()[0].flags, 0u) << "the notification carries no key data";
    EXPECT_FALSE(CGEventTapIsEnabled(target));
    vstest::postKey(kCGSessionEventTap, 4);
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"T:0", "N:4"}));
}

// Called on the tap's own thread (here from its callback), the notification comes at once.
TEST_F(SessionTest, UserInputOnTheTapsOwnThreadNotifiesDirectly) {
    CFMachPortRef self = nullptr;
    self = tap("T", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault, vstest::kKeyEvents,
               [&](CGEventType type, CGEventRef e) {
                   if (type == kCGEventKeyDown) {
                       VirtualSessionDisableTapByUserInput(self);
                       journal.mark("returned");
                   }
                   return e;
               });
    serve({self});
    vstest::postKey(kCGSessionEventTap, 4);
    const auto seen = journal.all();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].type, static_cast<CGEventType>(kCGEventTapDisabledByUserInput));
    EXPECT_EQ(seen[1].thread, seen[0].thread);
    EXPECT_EQ(seen[2].tap, "returned");
}

TEST_F(SessionTest, UserInputOnATapWithoutARunningLoopOnlySwitchesItOff) {
    CFMachPortRef ended = tap("Ended", kCGSessionEventTap, kCGTailAppendEventTap);
    CFMachPortRef noLoop = tap("NoLoop", kCGSessionEventTap, kCGTailAppendEventTap);
    serve({ended}).stop();
    VirtualSessionDisableTapByUserInput(ended);
    VirtualSessionDisableTapByUserInput(noLoop);
    VirtualSessionDisableTapByUserInput(nullptr);
    EXPECT_FALSE(CGEventTapIsEnabled(ended));
    EXPECT_FALSE(CGEventTapIsEnabled(noLoop));
    EXPECT_TRUE(journal.all().empty());
}

} // namespace
