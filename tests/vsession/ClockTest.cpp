// The simulated clock: timers, slow callbacks and held posts follow it and never real time; settling;
// the same script gives the same deliveries in the same order.
#include "Eventually.h"
#include "SessionHarness.h"

#include <cmath>

namespace {

using vstest::Seen;
using vstest::SessionTest;

// Milliseconds of simulated time since `start`, rounded.
std::int64_t msSince(CFAbsoluteTime start) {
    return std::llround((CFAbsoluteTimeGetCurrent() - start) * 1000.0);
}

class SimulatedClock : public SessionTest {
protected:
    void SetUp() override {
        VirtualSessionUseSimulatedClock(true);
        start = CFAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        for (CFRunLoopTimerRef timer : timers_) {
            CFRunLoopTimerInvalidate(timer);
            CFRelease(timer);
        }
        SessionTest::TearDown();
        VirtualSessionUseSimulatedClock(false);
    }

    // A timer whose callout records "name:ms" (simulated milliseconds since the start) on its
    // thread, then does `also`.
    CFRunLoopTimerRef timer(const std::string &name, double at, double interval, CFRunLoopRef loop,
                            std::function<void()> also = {}) {
        callees_.push_back(std::make_unique<Timed>(Timed{name, this, std::move(also)}));
        CFRunLoopTimerContext context{};
        context.info = callees_.back().get();
        CFRunLoopTimerRef made =
            CFRunLoopTimerCreate(kCFAllocatorDefault, start + at, interval, 0, 0, fired, &context);
        CFRunLoopAddTimer(loop, made, kCFRunLoopCommonModes);
        timers_.push_back(made);
        return made;
    }

    CFAbsoluteTime start = 0.0;

private:
    struct Timed {
        std::string name;
        SimulatedClock *test;
        std::function<void()> also;
    };
    static void fired(CFRunLoopTimerRef, void *info) {
        auto *timed = static_cast<Timed *>(info);
        timed->test->journal.add(
            {timed->name, kCGEventNull, msSince(timed->test->start), 0, std::this_thread::get_id()});
        if (timed->also) {
            timed->also();
        }
    }
    std::vector<std::unique_ptr<Timed>> callees_;
    std::vector<CFRunLoopTimerRef> timers_;
};

// Timers fire when the clock passes their dates, in time order across loops (a tie in the order the
// timers were made), each on its own loop's thread, with the clock standing at the fire date.
TEST_F(SimulatedClock, TimersFollowTheClockInTimeOrderAcrossLoops) {
    EXPECT_EQ(start, std::floor(start)) << "it starts at whole seconds";
    vstest::PausableLoop one({});
    vstest::PausableLoop two({});
    timer("A", 0.3, 0.2, one.loop());
    timer("C", 0.3, 0.0, two.loop());
    timer("B", 0.4, 0.0, two.loop());
    timer("Parked", 1.0e9, 0.0, two.loop());
    one.run();
    two.run();
    ASSERT_TRUE(VirtualSessionSettle(vstest::kWaitMs));
    VirtualSessionAdvanceClock(250);
    EXPECT_TRUE(journal.all().empty());
    EXPECT_EQ(msSince(start), 250);
    VirtualSessionAdvanceClock(200);
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"A:300", "C:300", "B:400"}));
    VirtualSessionAdvanceClock(600);
    EXPECT_EQ(journal.route(),
              (std::vector<std::string>{"A:300", "C:300", "B:400", "A:500", "A:700", "A:900"}));
    EXPECT_EQ(msSince(start), 1050);
    for (const Seen &seen : journal.all()) {
        EXPECT_EQ(seen.thread, seen.tap == "A" ? one.id() : two.id()) << seen.tap;
    }
    // A loop that is not running fires its timers late, when it runs: the missed dates are skipped.
    one.pause();
    VirtualSessionAdvanceClock(300);
    EXPECT_EQ(journal.all().size(), 6u);
    one.run();
    ASSERT_TRUE(VirtualSessionSettle(vstest::kWaitMs));
    EXPECT_EQ(journal.route().back(), "A:1350");
    VirtualSessionAdvanceClock(100);
    EXPECT_EQ(journal.route().back(), "A:1350") << "its next date is a whole interval on: 1500";
    VirtualSessionAdvanceClock(50); // the same instant, reached by other steps
    EXPECT_EQ(journal.route().back(), "A:1500");
}

// A callback is slow only when the simulated clock passes the tap time-out while it runs: real time
// well beyond the time-out changes nothing.
TEST_F(SimulatedClock, ASlowCallbackIsSwitchedOffOnlyWhenTheClockPassesTheTimeOut) {
    VirtualSessionSetTapTimeout(50);
    vstest::Gate entered;
    vstest::Gate release;
    CFMachPortRef slow = tap("Slow", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                             vstest::kKeyEvents, [&](CGEventType type, CGEventRef e) {
                                 if (type == kCGEventKeyDown) {
                                     entered.open();
                                     release.wait();
                                 }
                                 return e;
                             });
    CFMachPortRef next = tap("Next", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    vstest::LoopThread &slowLoop = serve({slow});
    serve({next});
    std::thread poster([] { vstest::postKey(kCGSessionEventTap, 7); });
    ASSERT_TRUE(entered.wait());
    EXPECT_FALSE(VirtualSessionSettle(200)) << "a callback in progress: 200 ms of real time pass";
    EXPECT_TRUE(CGEventTapIsEnabled(slow));
    VirtualSessionAdvanceClock(49);
    EXPECT_TRUE(CGEventTapIsEnabled(slow));
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"Slow:7"}));
    VirtualSessionAdvanceClock(1); // returns once the post has gone on
    EXPECT_FALSE(CGEventTapIsEnabled(slow));
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"Slow:7", "Next:7"}));
    poster.join();
    release.open();
    ASSERT_TRUE(VirtualSessionSettle(vstest::kWaitMs));
    const auto seen = journal.all();
    ASSERT_EQ(journal.route(), (std::vector<std::string>{"Slow:7", "Next:7", "Slow:0"}));
    EXPECT_EQ(seen[2].type, static_cast<CGEventType>(kCGEventTapDisabledByTimeout));
    EXPECT_EQ(seen[2].thread, slowLoop.id());
}

// A post held by a tap whose loop is not running waits by the clock: the loop may start until the
// time-out has passed on it, and not a moment after.
enum class Then { LoopRunsInTime, TimeOutPasses };

class HeldByTheClock : public SimulatedClock, public ::testing::WithParamInterface<Then> {};

TEST_P(HeldByTheClock, APostHeldByAStoppedLoopWaitsForTheClock) {
    VirtualSessionSetTapTimeout(1000);
    CFMachPortRef held = tap("Held", kCGSessionEventTap, kCGTailAppendEventTap);
    CFMachPortRef next = tap("Next", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    const std::uint32_t id = idOf(held);
    vstest::PausableLoop loop({held});
    serve({next});
    std::thread poster([] { vstest::postKey(kCGSessionEventTap, 7); });
    ASSERT_TRUE(testsupport::eventually([&] { return VirtualSessionTapQueuedDeliveries(id) == 1; }));
    EXPECT_TRUE(VirtualSessionSettle(vstest::kWaitMs)) << "the post waits for a loop, or the clock";
    VirtualSessionAdvanceClock(999);
    EXPECT_EQ(VirtualSessionTapQueuedDeliveries(id), 1);
    EXPECT_TRUE(CGEventTapIsEnabled(held));
    if (GetParam() == Then::LoopRunsInTime) {
        loop.run();
        poster.join();
        EXPECT_EQ(journal.route(), (std::vector<std::string>{"Held:7", "Next:7"}));
        EXPECT_TRUE(CGEventTapIsEnabled(held));
        return;
    }
    VirtualSessionAdvanceClock(1);
    poster.join();
    EXPECT_FALSE(CGEventTapIsEnabled(held));
    EXPECT_EQ(VirtualSessionTapQueuedDeliveries(id), 1) << "the notification waits for the loop";
    loop.run();
    ASSERT_TRUE(VirtualSessionSettle(vstest::kWaitMs));
    const auto seen = journal.all();
    ASSERT_EQ(journal.route(), (std::vector<std::string>{"Next:7", "Held:0"}));
    EXPECT_EQ(seen[1].type, static_cast<CGEventType>(kCGEventTapDisabledByTimeout));
    EXPECT_EQ(seen[1].thread, loop.id());
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldByTheClock, ::testing::Values(Then::LoopRunsInTime, Then::TimeOutPasses),
                         [](const ::testing::TestParamInfo<Then> &info) {
                             return std::string(info.param == Then::LoopRunsInTime ? "LoopRunsInTime"
                                                                                   : "TimeOutPasses");
                         });

// Settling waits for every delivery and notification that a running loop can serve, and for nothing
// that cannot go on by itself.
TEST_F(SessionTest, SettleReturnsOnceNothingIsPending) {
    vstest::Gate entered;
    vstest::Gate release;
    std::atomic<bool> blocking{false};
    CFMachPortRef target = tap("T", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                               vstest::kKeyEvents, [&](CGEventType, CGEventRef e) {
                                   if (blocking.load()) {
                                       entered.open();
                                       release.wait();
                                   }
                                   return e;
                               });
    vstest::LoopThread &loop = serve({target});
    const std::uint32_t id = idOf(target);
    // A notification is sent without waiting; settling waits for it.
    ASSERT_TRUE(VirtualSessionDisableTap(id, kCGEventTapDisabledByUserInput));
    ASSERT_TRUE(VirtualSessionSettle(vstest::kWaitMs));
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"T:0"}));

    // A callback in progress keeps the session busy until it returns, and then the post goes on.
    CGEventTapEnable(target, true);
    blocking = true;
    VirtualSessionSetTapTimeout(600000);
    std::thread poster([] { vstest::postKey(kCGSessionEventTap, 3); });
    ASSERT_TRUE(entered.wait());
    EXPECT_FALSE(VirtualSessionSettle(50));
    release.open();
    ASSERT_TRUE(VirtualSessionSettle(vstest::kWaitMs));
    EXPECT_EQ(VirtualSessionQueuedDeliveries(loop.loop()), 0);
    poster.join();
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"T:0", "T:3"}));

    // A source signaled without a wake-up is not served until the loop wakes: it does not count.
    vstest::Callee callee{"S", &journal, {}};
    CFRunLoopSourceRef source = vstest::makeSource(callee);
    CFRunLoopAddSource(loop.loop(), source, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(source);
    EXPECT_TRUE(VirtualSessionSettle(vstest::kWaitMs));
    EXPECT_FALSE(VirtualSessionWaitForIdle(0)) << "which the idle wait counts as busy";
    CFRunLoopWakeUp(loop.loop());
    ASSERT_TRUE(VirtualSessionSettle(vstest::kWaitMs));
    EXPECT_TRUE(VirtualSessionWaitForIdle(0));
    EXPECT_EQ(journal.route().back(), "S:0");
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
}

// One script of loops, taps, timers that post and disable taps, a slow callback that times out, and
// posts between advances; what each callback saw, where and when.
std::vector<std::string> playScript() {
    vstest::Journal journal;
    std::vector<std::unique_ptr<vstest::Probe>> probes;
    auto tapAt = [&](const std::string &name, CGEventTapLocation where, CGEventTapOptions options,
                     vstest::Behaviour behaviour) {
        probes.push_back(
            std::make_unique<vstest::Probe>(vstest::Probe{name, &journal, std::move(behaviour)}));
        vstest::Probe &probe = *probes.back();
        probe.tap = CGEventTapCreate(where, kCGTailAppendEventTap, options, vstest::kKeyEvents,
                                     vstest::probeCallback, &probe);
        return probe.tap;
    };
    VirtualSessionUseSimulatedClock(true);
    VirtualSessionSetTapTimeout(40);
    const CFAbsoluteTime start = CFAbsoluteTimeGetCurrent();
    const std::set<std::uint32_t> before = vstest::listedIds();
    CFMachPortRef a = tapAt("A", kCGHIDEventTap, kCGEventTapOptionDefault, {});
    const std::uint32_t idOfA = vstest::newTapId(before);
    CFMachPortRef c = tapAt("C", kCGSessionEventTap, kCGEventTapOptionListenOnly, {});
    CFMachPortRef b =
        tapAt("B", kCGSessionEventTap, kCGEventTapOptionDefault, [&](CGEventType type, CGEventRef e) {
            if (type == kCGEventTapDisabledByTimeout) {
                CGEventTapEnable(probes[2]->tap, true); // as the library's filter does
            }
            return e;
        });
    auto note = [&](const std::string &what) {
        journal.add(
            {what + "@" + std::to_string(msSince(start)), kCGEventNull, 0, 0, std::this_thread::get_id()});
    };
    struct Step {
        std::function<void()> run;
    };
    std::vector<std::unique_ptr<Step>> steps;
    auto timerOn = [&](CFRunLoopRef loop, double at, double interval, std::function<void()> run) {
        steps.push_back(std::make_unique<Step>(Step{std::move(run)}));
        CFRunLoopTimerContext context{};
        context.info = steps.back().get();
        CFRunLoopTimerRef t = CFRunLoopTimerCreate(
            kCFAllocatorDefault, start + at, interval, 0, 0,
            [](CFRunLoopTimerRef, void *info) { static_cast<Step *>(info)->run(); }, &context);
        CFRunLoopAddTimer(loop, t, kCFRunLoopCommonModes);
        return t;
    };
    std::vector<CFRunLoopTimerRef> timers;
    {
        vstest::PausableLoop one({a, c});
        vstest::PausableLoop two({b});
        int typed = 0;
        timers.push_back(timerOn(one.loop(), 0.1, 0.1, [&] {
            note("tick");
            vstest::postKey(kCGHIDEventTap, static_cast<CGKeyCode>(++typed));
        }));
        timers.push_back(timerOn(two.loop(), 0.1, 0.0, [&] { note("two"); }));
        timers.push_back(timerOn(two.loop(), 0.25, 0.0, [&] {
            note("disable");
            VirtualSessionDisableTap(idOfA, kCGEventTapDisabledByUserInput);
        }));
        one.run();
        two.run();
        VirtualSessionAdvanceClock(100);
        vstest::postKey(kCGSessionEventTap, 50);
        two.pause(); // B's loop stops: the tick's post waits for it, and B times out
        VirtualSessionAdvanceClock(100);
        VirtualSessionAdvanceClock(100);
        two.run();
        VirtualSessionAdvanceClock(300);
        EXPECT_TRUE(VirtualSessionSettle(vstest::kWaitMs));
        for (CFRunLoopTimerRef t : timers) {
            CFRunLoopTimerInvalidate(t);
            CFRelease(t);
        }
    }
    for (const auto &probe : probes) {
        CGEventTapEnable(probe->tap, false);
        CFMachPortInvalidate(probe->tap);
        CFRelease(probe->tap);
    }
    VirtualSessionSetTapTimeout(1000);
    VirtualSessionUseSimulatedClock(false);
    std::vector<std::string> trace;
    for (const Seen &seen : journal.all()) {
        trace.push_back(seen.tap + ":" + std::to_string(seen.key) + ":" + std::to_string(seen.type));
    }
    return trace;
}

TEST(Determinism, TheSameScriptGivesTheSameDeliveriesInTheSameOrder) {
    const std::vector<std::string> first = playScript();
    const std::vector<std::string> second = playScript();
    EXPECT_EQ(first, second);
    EXPECT_GT(first.size(), 20u);
    const std::vector<std::string> third = playScript();
    EXPECT_EQ(first, third);
}

} // namespace
