// Enabled taps that no running loop serves: the window server waits for them, each post for the tap
// time-out, and a loop that begins serving the tap in time still gets the event.
#include "Eventually.h"
#include "SessionHarness.h"

namespace {

using vstest::Seen;
using vstest::SessionTest;

// The loop has stopped: the post waits the whole time-out, then the tap is switched off, the event
// goes on, and the notification waits until the loop runs again. The next post does not wait.
TEST_F(SessionTest, ATapWhoseLoopStoppedHoldsAPostForTheTimeOutAndIsToldWhenItRunsAgain) {
    VirtualSessionSetTapTimeout(200);
    CFMachPortRef stopped = tap("Stopped", kCGSessionEventTap, kCGTailAppendEventTap);
    CFMachPortRef next = tap("Next", kCGSessionEventTap, kCGTailAppendEventTap);
    vstest::PausableLoop loop({stopped});
    serve({next});
    loop.run();
    vstest::postKey(kCGSessionEventTap, 1);
    loop.pause();
    vstest::postKey(kCGSessionEventTap, 2); // returns after the time-out
    EXPECT_FALSE(CGEventTapIsEnabled(stopped));
    EXPECT_FALSE(vstest::listing(idOf(stopped)).enabled);
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"Stopped:1", "Next:1", "Next:2"}));
    EXPECT_EQ(VirtualSessionQueuedDeliveries(loop.loop()), 1) << "the notification waits";
    vstest::postKey(kCGSessionEventTap, 3); // passed over
    loop.run();
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    const auto seen = journal.all();
    ASSERT_EQ(journal.route(),
              (std::vector<std::string>{"Stopped:1", "Next:1", "Next:2", "Next:3", "Stopped:0"}));
    EXPECT_EQ(seen[4].type, static_cast<CGEventType>(kCGEventTapDisabledByTimeout));
    EXPECT_EQ(seen[4].thread, loop.id());
}

// Within the time-out, the held event reaches the tap: when its loop starts running, or when its
// source, taken out of one loop, is added to another that runs.
enum class Served { LoopStarts, SourceMoves };

class HeldEvent : public SessionTest, public ::testing::WithParamInterface<Served> {};

TEST_P(HeldEvent, ReachesTheTapWhenALoopServesItInTime) {
    VirtualSessionSetTapTimeout(600000); // a post that hangs would outlast the test's time limit
    CFMachPortRef held = tap("Held", kCGSessionEventTap, kCGTailAppendEventTap);
    CFMachPortRef other = tap("Other", kCGSessionEventTap, kCGTailAppendEventTap);
    const std::uint32_t id = idOf(held);
    vstest::PausableLoop first({held});
    vstest::PausableLoop second({other});
    second.run();
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, held, 0);
    if (GetParam() == Served::SourceMoves) {
        first.run();
        CFRunLoopRemoveSource(first.loop(), source, kCFRunLoopCommonModes);
    }
    std::thread poster([] { vstest::postKey(kCGSessionEventTap, 5); });
    ASSERT_TRUE(testsupport::eventually([&] { return VirtualSessionTapQueuedDeliveries(id) == 1; }));
    EXPECT_TRUE(journal.all().empty());
    if (GetParam() == Served::LoopStarts) {
        first.run();
    } else {
        CFRunLoopAddSource(second.loop(), source, kCFRunLoopCommonModes);
    }
    poster.join();
    CFRelease(source);
    const auto seen = journal.all();
    ASSERT_EQ(journal.route(), (std::vector<std::string>{"Held:5", "Other:5"}));
    EXPECT_EQ(seen[0].thread, GetParam() == Served::LoopStarts ? first.id() : second.id());
    EXPECT_TRUE(CGEventTapIsEnabled(held));
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldEvent, ::testing::Values(Served::LoopStarts, Served::SourceMoves),
                         [](const ::testing::TestParamInfo<Served> &info) {
                             return std::string(info.param == Served::LoopStarts ? "LoopStarts"
                                                                                 : "SourceMoves");
                         });

} // namespace
