// Version-0 run loop sources and timers: signal and wake-up, invalidation, ownership, repeating and
// parked timers, and the idle wait.
#include "SessionHarness.h"

#include <cmath>
#include <ctime>

namespace {

using vstest::SessionTest;

// In seconds, some 31,700 years after 2001: a timer with this fire date counts as parked.
constexpr CFAbsoluteTime kFarFuture = 1.0e12;

using vstest::Callee;
using vstest::makeSource;
using vstest::makeTimer;

// A thread that adds what `setUp` adds to its own loop, runs it once, and notes when the run returned.
class Runner {
public:
    // The promise hands the loop over after setUp has filled it, so the constructor returns with
    // the sources in place, and setUp may use references to the caller's locals. `loop` inside the
    // lambda is a local that hides the member, which the constructing thread fills from the
    // future.
    explicit Runner(std::function<void(CFRunLoopRef)> setUp) {
        std::promise<CFRunLoopRef> made;
        std::future<CFRunLoopRef> known = made.get_future();
        thread_ = std::thread([this, setUp, made = std::move(made)]() mutable {
            CFRunLoopRef loop = CFRunLoopGetCurrent();
            setUp(loop);
            made.set_value(loop);
            CFRunLoopRun();
            returned = true;
        });
        id = thread_.get_id();
        loop = known.get();
    }
    // Joining blocks until the run returns, so a loop that still has something to serve must be
    // stopped before its Runner goes.
    ~Runner() { join(); }
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;
    // Waits for a run that ends by itself.
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::thread::id id;
    CFRunLoopRef loop = nullptr;
    std::atomic<bool> returned{false};

private:
    std::thread thread_;
};

std::size_t calls(const vstest::Journal &journal, const std::string &name) {
    return journal.count(name, kCGEventNull);
}

bool reaches(const vstest::Journal &journal, const std::string &name, std::size_t n) {
    return journal.waitFor([&](const std::vector<vstest::Seen> &seen) {
        return std::count_if(seen.begin(), seen.end(), [&](const vstest::Seen &s) {
                   return s.tap == name;
               }) >= static_cast<std::ptrdiff_t>(n);
    });
}

// Runs until stopped: its loop has a source that nothing signals.
class Sources : public SessionTest {
protected:
    // The thread is ended before the sources are invalidated and released, and the harness comes
    // last. A test's local Callees are already destroyed at this point while the loop still runs,
    // so a test has to finish with the loop idle and its timers invalidated.
    void TearDown() override {
        if (runner_ != nullptr) {
            // Stop is sent again after each short sleep until the run is seen to have returned, so
            // teardown does not depend on one stop arriving while the loop is running.
            while (!runner_->returned.load()) {
                CFRunLoopStop(runner_->loop);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            runner_.reset();
        }
        for (CFRunLoopSourceRef source : made_) {
            CFRunLoopSourceInvalidate(source);
            CFRelease(source);
        }
        SessionTest::TearDown();
    }
    // A running loop that holds these sources (and keeps running on a source of its own).
    Runner &run(std::vector<CFRunLoopSourceRef> sources, std::vector<CFMachPortRef> taps = {}) {
        // From here the fixture owns the sources: TearDown invalidates and releases them, so the
        // tests must not release them. Call run() once per test; a second call would destroy the
        // first Runner, whose join would wait on a loop kept alive by its keeper.
        made_.insert(made_.end(), sources.begin(), sources.end());
        // Never signaled; without it a loop given no sources, as in run({}), would have nothing to
        // serve and return at once.
        made_.push_back(makeSource(idle_));
        CFRunLoopSourceRef keeper = made_.back();
        runner_ = std::make_unique<Runner>([=](CFRunLoopRef loop) {
            for (CFRunLoopSourceRef s : sources) {
                CFRunLoopAddSource(loop, s, kCFRunLoopDefaultMode);
            }
            for (CFMachPortRef t : taps) {
                CFRunLoopAddSource(loop, CFMachPortCreateRunLoopSource(kCFAllocatorDefault, t, 0),
                                   kCFRunLoopCommonModes);
            }
            CFRunLoopAddSource(loop, keeper, kCFRunLoopCommonModes);
        });
        // The wait makes sure the loop runs before a test signals it. It is an EXPECT because a
        // fatal ASSERT needs a function returning void.
        EXPECT_TRUE(VirtualSessionWaitForRunLoop(runner_->loop, vstest::kWaitMs));
        return *runner_;
    }

private:
    Callee idle_{"keeper", &journal, {}};
    std::vector<CFRunLoopSourceRef> made_;
    std::unique_ptr<Runner> runner_;
};

TEST_F(Sources, ASignalPerformsOnTheLoopThreadOnlyAfterAWakeUpAndOncePerSignal) {
    Callee callee{"S", &journal, {}};
    CFRunLoopSourceRef source = makeSource(callee);
    Runner &runner = run({source});
    // The loop must be asleep before the signals; one still on its way to sleep could notice them
    // without a wake-up and spoil the next check.
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    CFRunLoopSourceSignal(source);
    CFRunLoopSourceSignal(source);
    EXPECT_FALSE(VirtualSessionWaitForIdle(100)) << "the sleeping loop has not seen the signal";
    EXPECT_EQ(calls(journal, "S"), 0u);
    CFRunLoopWakeUp(runner.loop);
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    EXPECT_EQ(calls(journal, "S"), 1u) << "two signals before the loop got round to them: one perform";
    CFRunLoopSourceSignal(source);
    CFRunLoopWakeUp(runner.loop);
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    ASSERT_EQ(calls(journal, "S"), 2u);
    for (const auto &seen : journal.all()) {
        EXPECT_EQ(seen.thread, runner.id);
    }
}

// The loop serves the signal when it wakes for a delivery, with no wake-up of its own.
TEST_F(Sources, ASignalIsServedWhenTheLoopWakesForAnythingElse) {
    Callee callee{"S", &journal, {}};
    CFRunLoopSourceRef source = makeSource(callee);
    run({source}, {tap("T", kCGSessionEventTap, kCGTailAppendEventTap)});
    CFRunLoopSourceSignal(source);
    vstest::postKey(kCGSessionEventTap, 5);
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    // The signal was set before the key was posted, yet the tap's callback comes first: the wake
    // serves the delivery, then the source.
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"T:5", "S:0"}));
}

TEST_F(Sources, ASignalDuringPerformRunsItAgain) {
    CFRunLoopSourceRef source = nullptr;
    Callee callee{"S", &journal, [&] {
                      // The run in progress is already in the journal here, so the count is 1 in
                      // the first run and 2 in the second, which therefore does not signal again.
                      // The null `source` is captured by reference and filled in before the first
                      // signal.
                      if (calls(journal, "S") == 1) {
                          CFRunLoopSourceSignal(source);
                      }
                  }};
    source = makeSource(callee);
    Runner &runner = run({source});
    CFRunLoopSourceSignal(source);
    CFRunLoopWakeUp(runner.loop);
    ASSERT_TRUE(reaches(journal, "S", 2));
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    EXPECT_EQ(calls(journal, "S"), 2u);
}

// Signaled sources run by order; one of them invalidates another that is signaled too, which then
// never runs, and no later signal brings it back.
TEST_F(Sources, AnInvalidatedSourceNeverPerforms) {
    // Made in reverse because First's lambda needs `later`. On the wake-up, FromHere (order 0) is
    // already invalid, First (order 1) runs and invalidates Later (order 2), whose signal is still
    // pending; so the route holds First alone.
    Callee laterCallee{"Later", &journal, {}};
    CFRunLoopSourceRef later = makeSource(laterCallee, 2);
    Callee firstCallee{"First", &journal, [&] { CFRunLoopSourceInvalidate(later); }};
    CFRunLoopSourceRef first = makeSource(firstCallee, 1);
    Callee fromHereCallee{"FromHere", &journal, {}};
    CFRunLoopSourceRef fromHere = makeSource(fromHereCallee, 0);
    Runner &runner = run({later, first, fromHere});
    CFRunLoopSourceSignal(later);
    CFRunLoopSourceSignal(first);
    CFRunLoopSourceSignal(fromHere);
    CFRunLoopSourceInvalidate(fromHere); // from this thread, signaled but not yet seen
    CFRunLoopWakeUp(runner.loop);
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    CFRunLoopSourceSignal(later);
    CFRunLoopSourceSignal(fromHere);
    CFRunLoopWakeUp(runner.loop);
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"First:0"}));
    EXPECT_FALSE(CFRunLoopSourceIsValid(later));
    EXPECT_FALSE(CFRunLoopSourceIsValid(fromHere));
    EXPECT_TRUE(CFRunLoopSourceIsValid(first));
}

// A loop whose last source goes, or whose only timer has fired once, has nothing left: its run returns.
TEST(RunLoopEnd, TheRunReturnsWhenNothingIsLeftToServe) {
    vstest::Journal journal;
    Callee callee{"S", &journal, {}};
    CFRunLoopSourceRef source = makeSource(callee);
    Runner bySource([source](CFRunLoopRef loop) { CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes); });
    ASSERT_TRUE(VirtualSessionWaitForRunLoop(bySource.loop, vstest::kWaitMs));
    // No wake-up follows: the invalidation itself has to get the sleeping loop to look again. If
    // it did not, join() would hang rather than fail.
    CFRunLoopSourceInvalidate(source);
    bySource.join();
    CFRelease(source);

    Callee once{"Once", &journal, {}};
    CFRunLoopTimerRef timer = makeTimer(once, 0.0, 0.0); // a fire date long past: at once
    Runner byTimer([timer](CFRunLoopRef loop) { CFRunLoopAddTimer(loop, timer, kCFRunLoopDefaultMode); });
    byTimer.join();
    EXPECT_FALSE(CFRunLoopTimerIsValid(timer)) << "a timer that does not repeat goes once it has fired";
    CFRelease(timer);
    ASSERT_EQ(journal.route(), (std::vector<std::string>{"Once:0"}));
    EXPECT_EQ(journal.all()[0].thread, byTimer.id);
}

// ---- Timers ----

TEST(Timers, ARepeatingTimerFiresOnItsLoopThreadUntilItInvalidatesItself) {
    vstest::Journal journal;
    CFRunLoopTimerRef timer = nullptr;
    Callee callee{"T", &journal, [&] {
                      // The third run is already counted here, so the timer ends with exactly
                      // three entries and nothing left for the loop.
                      if (calls(journal, "T") == 3) {
                          CFRunLoopTimerInvalidate(timer);
                      }
                  }};
    timer = makeTimer(callee, CFAbsoluteTimeGetCurrent(), 0.001);
    Runner runner([timer](CFRunLoopRef loop) { CFRunLoopAddTimer(loop, timer, kCFRunLoopCommonModes); });
    runner.join(); // the timer was all the loop had
    CFRelease(timer);
    const auto seen = journal.all();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto &s : seen) {
        EXPECT_EQ(s.thread, runner.id);
    }
}

// A parked timer leaves its loop idle; brought forward it fires and goes on repeating; parked again
// from another thread it stops, even if it was firing then.
TEST_F(Sources, AParkedTimerLeavesItsLoopIdle) {
    Callee callee{"T", &journal, {}};
    CFRunLoopTimerRef timer = makeTimer(callee, kFarFuture, 0.1);
    Runner &runner = run({});
    CFRunLoopAddTimer(runner.loop, timer, kCFRunLoopCommonModes);
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    EXPECT_EQ(calls(journal, "T"), 0u);
    CFRunLoopTimerSetNextFireDate(timer, CFAbsoluteTimeGetCurrent() - 5.0);
    ASSERT_TRUE(reaches(journal, "T", 2));
    CFRunLoopTimerSetNextFireDate(timer, kFarFuture);
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    // Read after the idle wait, since a firing may have been under way when the date was set. That
    // firing must not replace the far date with its next 0.1 s step, which the check below
    // confirms.
    const std::size_t parked = calls(journal, "T");
    EXPECT_EQ(CFRunLoopTimerGetNextFireDate(timer), kFarFuture);
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    EXPECT_EQ(calls(journal, "T"), parked);
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    for (const auto &seen : journal.all()) {
        EXPECT_EQ(seen.thread, runner.id);
    }
}

// A timer added in a mode that CFRunLoopRun does not serve is not added; nor is one added to a
// second loop, or one already invalidated.
TEST(Timers, OnlyOneServedLoopTakesATimer) {
    vstest::Journal journal;
    Callee callee{"T", &journal, {}};
    // Supplies an address that differs from both known modes. It is not a real string, so the case
    // relies on the mode being compared as a pointer and not read.
    static const int otherMode = 0;
    CFRunLoopTimerRef first = makeTimer(callee, 0.0, 0.0);
    CFRunLoopTimerRef gone = makeTimer(callee, 0.0, 0.0);
    CFRunLoopTimerInvalidate(gone);
    Runner ignored([&](CFRunLoopRef loop) {
        CFRunLoopAddTimer(loop, first, reinterpret_cast<CFStringRef>(&otherMode));
        CFRunLoopAddTimer(loop, gone, kCFRunLoopCommonModes);
    });
    ignored.join(); // nothing to serve: the run returned at once
    Runner taker([&](CFRunLoopRef loop) { CFRunLoopAddTimer(loop, first, kCFRunLoopCommonModes); });
    taker.join();
    // By now `first` has fired and is no longer valid, so this loop has nothing to serve and
    // join() returns.
    Runner second([&](CFRunLoopRef loop) { CFRunLoopAddTimer(loop, first, kCFRunLoopCommonModes); });
    second.join();
    CFRelease(first);
    CFRelease(gone);
    ASSERT_EQ(journal.all().size(), 1u);
    EXPECT_EQ(journal.all()[0].thread, taker.id);
}

TEST(Timers, AbsoluteTimeCountsFrom2001) {
    const double unix = static_cast<double>(std::time(nullptr));
    // 31 years with 8 leap days are 11323 days, and times 86400 that gives the 978307200 seconds
    // from 1970 to 2001. The 5 s margin covers std::time's whole seconds and the gap between the
    // two readings.
    EXPECT_LT(std::fabs(CFAbsoluteTimeGetCurrent() - (unix - 978307200.0)), 5.0);
}

// ---- Ownership ----

struct Counts {
    std::atomic<int> retains{0};
    std::atomic<int> releases{0};
    std::atomic<int> schedules{0};
    std::atomic<int> cancels{0};
};

Counts &countsOf(const void *info) {
    return *static_cast<Counts *>(const_cast<void *>(info));
}

// The object keeps the returned pointer as its info, so this must hand back the same one for the
// other callbacks to reach the counters.
const void *countRetain(const void *info) {
    ++countsOf(info).retains;
    return info;
}

void countRelease(const void *info) {
    ++countsOf(info).releases;
}

void countSchedule(void *info, CFRunLoopRef, CFStringRef mode) {
    EXPECT_EQ(mode, kCFRunLoopDefaultMode);
    ++countsOf(info).schedules;
}

void countCancel(void *info, CFRunLoopRef, CFStringRef) {
    ++countsOf(info).cancels;
}

// The sources made with this are not signaled and the timers are parked, so neither this nor
// noTimer gets to run; a timer cannot be created without a callback all the same.
void noPerform(void *) {}

void noTimer(CFRunLoopTimerRef, void *) {}

enum class Counted { Source, Timer };

// The context is a local: creation copies it, while `counts` is reached by pointer and has to
// outlive the object. The caller owns the one reference returned.
CFTypeRef makeCounted(Counted kind, Counts &counts) {
    if (kind == Counted::Source) {
        CFRunLoopSourceContext c{0,       &counts, countRetain,   countRelease, nullptr,
                                 nullptr, nullptr, countSchedule, countCancel,  noPerform};
        return CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &c);
    }
    CFRunLoopTimerContext c{0, &counts, countRetain, countRelease, nullptr};
    return CFRunLoopTimerCreate(kCFAllocatorDefault, kFarFuture, 1.0, 0, 0, noTimer, &c);
}

void addToLoop(Counted kind, CFTypeRef object, CFRunLoopRef loop) {
    if (kind == Counted::Source) {
        auto source = static_cast<CFRunLoopSourceRef>(const_cast<void *>(object));
        CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    } else {
        CFRunLoopAddTimer(loop, static_cast<CFRunLoopTimerRef>(const_cast<void *>(object)),
                          kCFRunLoopDefaultMode);
    }
}

void invalidate(Counted kind, CFTypeRef object) {
    if (kind == Counted::Source) {
        CFRunLoopSourceInvalidate(static_cast<CFRunLoopSourceRef>(const_cast<void *>(object)));
    } else {
        CFRunLoopTimerInvalidate(static_cast<CFRunLoopTimerRef>(const_cast<void *>(object)));
    }
}

void PrintTo(Counted kind, std::ostream *os) {
    *os << (kind == Counted::Source ? "a version-0 source" : "a timer");
}

class Ownership : public ::testing::TestWithParam<Counted> {};

// Counters only: no allocation of the test's own comes between the object and its release.
TEST_P(Ownership, TheReleaseCallbackComesOnceWhenTheLastReferenceGoes) {
    const Counted kind = GetParam();
    Counts counts;
    CFTypeRef object = makeCounted(kind, counts);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(counts.retains.load(), 1);
    // CFRetain and CFRelease change the object's own count and do not call the info callbacks,
    // hence retains is still 1 at the end.
    EXPECT_EQ(CFRetain(object), object);
    CFRelease(object);
    // References go from 1 (the creator) to 2 with the first add, stay at 2 with the second, drop
    // to 1 with the invalidation, stay at 1 with its repeat, and reach 0 with the last CFRelease,
    // which is when the release callback comes. Nothing runs this thread's loop; it merely holds
    // the object.
    addToLoop(kind, object, CFRunLoopGetCurrent());
    addToLoop(kind, object, CFRunLoopGetCurrent()); // already there: no second reference
    EXPECT_EQ(counts.releases.load(), 0) << "the loop and the creator hold it";
    invalidate(kind, object);
    invalidate(kind, object); // the loop's reference goes once
    EXPECT_EQ(counts.releases.load(), 0) << "the creator still holds it";
    CFRelease(object);
    EXPECT_EQ(counts.releases.load(), 1);
    EXPECT_EQ(counts.retains.load(), 1);
    const int expectScheduled = kind == Counted::Source ? 1 : 0;
    EXPECT_EQ(counts.schedules.load(), expectScheduled);
    EXPECT_EQ(counts.cancels.load(), expectScheduled);

    Counts never;
    CFRelease(makeCounted(kind, never)); // never in a loop: freed by its one release
    EXPECT_EQ(never.releases.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ownership, ::testing::Values(Counted::Source, Counted::Timer),
                         [](const ::testing::TestParamInfo<Counted> &info) {
                             // Test name suffixes may hold only letters, digits and underscores,
                             // so the PrintTo text with its spaces and hyphen would not do.
                             return std::string(info.param == Counted::Source ? "Source" : "Timer");
                         });

// Taken out of its loop, a source is cancelled there and stays valid; it can go back in.
TEST(Ownership, ARemovedSourceIsCancelledAndStaysValid) {
    Counts counts;
    auto source = static_cast<CFRunLoopSourceRef>(const_cast<void *>(makeCounted(Counted::Source, counts)));
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    EXPECT_EQ(counts.cancels.load(), 1);
    EXPECT_TRUE(CFRunLoopSourceIsValid(source));
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    EXPECT_EQ(counts.schedules.load(), 2);
    // This gives up the creator's reference, so the loop's is the last. `source` may be used in
    // the invalidation below just because the loop holds it, and not after that.
    CFRelease(source);
    EXPECT_EQ(counts.releases.load(), 0);
    CFRunLoopSourceInvalidate(source);
    EXPECT_EQ(counts.releases.load(), 1);
}

TEST(Ownership, OnlyVersionZeroSourcesAreMade) {
    CFRunLoopSourceContext context{};
    context.version = 1;
    EXPECT_EQ(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context), nullptr);
    EXPECT_EQ(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, nullptr), nullptr);
    EXPECT_EQ(CFRunLoopTimerCreate(kCFAllocatorDefault, 0.0, 0.0, 0, 0, nullptr, nullptr), nullptr);
}

// ---- Stopping and idling ----

TEST(RunLoopStop, AStopFromACallbackEndsTheRunOnceItReturns) {
    vstest::Journal journal;
    // The source stays valid, so the run ends because of the stop and not because the loop ran out
    // of things to serve.
    Callee callee{"S", &journal, [] { CFRunLoopStop(CFRunLoopGetCurrent()); }};
    CFRunLoopSourceRef source = makeSource(callee);
    // Signaled before it is in a loop: the signal has to be kept on the source until the loop
    // first looks.
    CFRunLoopSourceSignal(source);
    Runner runner([source](CFRunLoopRef loop) {
        CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
        CFRunLoopWakeUp(loop); // sent before the run: its first sleep ends at once
    });
    runner.join();
    EXPECT_EQ(calls(journal, "S"), 1u);
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
}

TEST_F(SessionTest, TheIdleWaitWaitsForTheCallbackInProgress) {
    vstest::Gate entered;
    vstest::Gate release;
    // Long enough that the tap is not disabled as too slow while its callback is held.
    VirtualSessionSetTapTimeout(600000);
    CFMachPortRef slow = tap("Slow", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                             vstest::kKeyEvents, [&](CGEventType, CGEventRef e) {
                                 entered.open();
                                 release.wait();
                                 return e;
                             });
    serve({slow});
    // On its own thread, since a post through an active tap may wait for the callback and this
    // thread has to open the gate.
    std::thread poster([] { vstest::postKey(kCGSessionEventTap, 1); });
    ASSERT_TRUE(entered.wait());
    EXPECT_FALSE(VirtualSessionWaitForIdle(50));
    release.open();
    poster.join();
    EXPECT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
}

} // namespace
