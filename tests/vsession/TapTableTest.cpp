// The window server's table of taps: what it lists, how long, its size, the disables the system
// makes, and when a tap is freed.
#include "Eventually.h"
#include "SessionHarness.h"

#include <set>
#include <unistd.h>

namespace {

using vstest::SessionTest;

CFMachPortRef listener(CGEventTapLocation where = kCGSessionEventTap) {
    return CGEventTapCreate(where, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, vstest::kKeyEvents,
                            vstest::probeCallback, nullptr);
}

void tearDown(CFMachPortRef tap) {
    CGEventTapEnable(tap, false);
    CFMachPortInvalidate(tap);
    CFRelease(tap);
}

bool listed(std::uint32_t id) {
    for (const CGEventTapInformation &info : vstest::listedTaps()) {
        if (info.eventTapID == id) {
            return true;
        }
    }
    return false;
}

TEST(TapTable, HoldsFiveHundredTwelveTapsThenRefusesMore) {
    std::vector<CFMachPortRef> made;
    std::set<std::uint32_t> ids;
    const std::size_t before = vstest::listedTaps().size();
    while (CFMachPortRef tap = listener(static_cast<CGEventTapLocation>(made.size() % 3))) {
        made.push_back(tap);
        ASSERT_LE(made.size(), 512u);
    }
    EXPECT_EQ(made.size() + before, 512u);
    const auto all = vstest::listedTaps();
    ASSERT_EQ(all.size(), 512u);
    for (const CGEventTapInformation &info : all) {
        EXPECT_NE(info.eventTapID, 0u);
        ids.insert(info.eventTapID);
    }
    EXPECT_EQ(ids.size(), 512u) << "every ID is unique";
    EXPECT_EQ(CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                               vstest::kKeyEvents, vstest::probeCallback, nullptr),
              nullptr)
        << "active taps are refused too";

    // A tap switched off still takes its place; an invalidated one gives it up.
    CGEventTapEnable(made.back(), false);
    EXPECT_EQ(listener(), nullptr);
    tearDown(made.back());
    made.pop_back();
    CFMachPortRef again = listener();
    ASSERT_NE(again, nullptr);
    std::size_t fresh = 0;
    for (const CGEventTapInformation &info : vstest::listedTaps()) {
        fresh += ids.count(info.eventTapID) == 0 ? 1 : 0;
    }
    EXPECT_EQ(fresh, 1u) << "a new tap gets a new ID";
    made.push_back(again);

    // A partial list writes only what it has room for.
    CGEventTapInformation two[2];
    std::uint32_t count = 0;
    EXPECT_EQ(CGGetEventTapList(2, two, &count), kCGErrorSuccess);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(CGGetEventTapList(2, two, nullptr), kCGErrorIllegalArgument);
    for (CFMachPortRef tap : made) {
        tearDown(tap);
    }
    EXPECT_EQ(vstest::listedTaps().size(), before);
}

// The system holds a tap of its own: the creator's last release neither unlists nor frees it, as
// each start and stop of a library that never invalidates leaves one more registration behind.
TEST(TapTable, OnlyInvalidationUnlistsATap) {
    const std::set<std::uint32_t> before = vstest::listedIds();
    CFMachPortRef tap =
        CGEventTapCreate(kCGAnnotatedSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                         CGEventMaskBit(kCGEventKeyDown), vstest::probeCallback, nullptr);
    ASSERT_NE(tap, nullptr);
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    const std::uint32_t id = vstest::newTapId(before);
    EXPECT_EQ(VirtualSessionTapQueuedDeliveries(id), 0);
    CGEventTapInformation info = vstest::listing(id);
    EXPECT_EQ(info.tapPoint, static_cast<CGEventTapLocation>(kCGAnnotatedSessionEventTap));
    EXPECT_EQ(info.options, static_cast<CGEventTapOptions>(kCGEventTapOptionDefault));
    EXPECT_EQ(info.eventsOfInterest, CGEventMaskBit(kCGEventKeyDown));
    EXPECT_EQ(info.tappingProcess, ::getpid());
    EXPECT_EQ(info.processBeingTapped, 0);
    EXPECT_TRUE(info.enabled);

    CFRetain(tap);
    CFRelease(tap);
    CFRelease(tap); // the creator's reference: the tap lives on, listed
    CGEventTapEnable(tap, false);
    EXPECT_TRUE(CFMachPortIsValid(tap));
    EXPECT_FALSE(vstest::listing(id).enabled);
    EXPECT_TRUE(CFRunLoopSourceIsValid(source));

    CFMachPortInvalidate(tap);
    EXPECT_FALSE(listed(id));
    EXPECT_EQ(VirtualSessionTapQueuedDeliveries(id), -1);
    EXPECT_FALSE(CFMachPortIsValid(tap)) << "the source still holds the tap";
    EXPECT_FALSE(CFRunLoopSourceIsValid(source)) << "invalidating a port invalidates its source";
    EXPECT_EQ(CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0), nullptr);
    CGEventTapEnable(tap, true);
    EXPECT_FALSE(CGEventTapIsEnabled(tap)) << "an invalidated tap cannot be switched on";
    CFRelease(source); // the last reference to the source, and through it to the tap
}

// An invalidated tap is never called again, and its source leaves its loop: the loop, which had no
// other source, returns from its run. A post that meets it does not wait for it.
TEST_F(SessionTest, AnInvalidatedTapIsNeverCalledAgain) {
    VirtualSessionSetTapTimeout(600000); // a wait for it would outlast the test's time limit
    vstest::Probe &seen = probe("T");
    CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                                         vstest::kKeyEvents, vstest::probeCallback, &seen);
    vstest::LoopThread loop({tap});
    vstest::postKey(kCGSessionEventTap, 1);
    CFMachPortInvalidate(tap);
    vstest::postKey(kCGSessionEventTap, 2);
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"T:1"}));
    EXPECT_TRUE(testsupport::eventually([&] { return !VirtualSessionWaitForRunLoop(loop.loop(), 0); }))
        << "its run returned: the loop has nothing left";
    loop.stop();
    CFRelease(tap);
}

// Switching a tap off or invalidating it lets go of the posts it holds; removing or invalidating its
// source does not, since the window server still waits for an enabled tap.
enum class LetGo { SwitchOff, Invalidate };

class HeldPosts : public SessionTest, public ::testing::WithParamInterface<LetGo> {};

TEST_P(HeldPosts, EndOnlyWhenTheTapIsSwitchedOffOrInvalidated) {
    VirtualSessionSetTapTimeout(600000);
    vstest::Probe &seen = probe("T");
    const std::set<std::uint32_t> before = vstest::listedIds();
    CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                                         vstest::kKeyEvents, vstest::probeCallback, &seen);
    const std::uint32_t id = vstest::newTapId(before);
    CFMachPortRef next = this->tap("Next", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    serve({next});
    vstest::PausableLoop loop({tap});
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    CFRunLoopRemoveSource(loop.loop(), source, kCFRunLoopDefaultMode);
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
    EXPECT_TRUE(CFMachPortIsValid(tap));
    std::thread poster([] { vstest::postKey(kCGSessionEventTap, 3); });
    ASSERT_TRUE(testsupport::eventually([&] { return VirtualSessionTapQueuedDeliveries(id) == 1; }))
        << "the post waits on the tap";
    EXPECT_TRUE(journal.all().empty());
    if (GetParam() == LetGo::SwitchOff) {
        CGEventTapEnable(tap, false);
    } else {
        CFMachPortInvalidate(tap);
    }
    poster.join();
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"Next:3"}));
    tearDown(tap);
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldPosts, ::testing::Values(LetGo::SwitchOff, LetGo::Invalidate),
                         [](const ::testing::TestParamInfo<LetGo> &info) {
                             return std::string(info.param == LetGo::SwitchOff ? "SwitchOff" : "Invalidate");
                         });

// The system switches a tap off for either reason: the tap is no longer enabled, and its callback is
// told once, on its loop's thread, with no key data.
class DisableTap : public SessionTest, public ::testing::WithParamInterface<CGEventType> {};

TEST_P(DisableTap, SwitchesAListedTapOffAndTellsItOnItsThread) {
    const CGEventType why = GetParam();
    CFMachPortRef target = tap("T", kCGSessionEventTap, kCGTailAppendEventTap);
    CFMachPortRef next = tap("N", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    vstest::LoopThread &loop = serve({target});
    serve({next});
    const std::uint32_t id = idOf(target);
    ASSERT_TRUE(vstest::listing(id).enabled);
    EXPECT_FALSE(VirtualSessionDisableTap(id, kCGEventKeyDown)) << "not a reason the system has";
    EXPECT_TRUE(vstest::listing(id).enabled);
    ASSERT_TRUE(VirtualSessionDisableTap(id, why));
    EXPECT_FALSE(vstest::listing(id).enabled);
    EXPECT_FALSE(CGEventTapIsEnabled(target));
    ASSERT_TRUE(journal.waitFor([](const std::vector<vstest::Seen> &s) { return !s.empty(); }));
    EXPECT_TRUE(VirtualSessionDisableTap(id, why)) << "already off: no second notification";
    vstest::postKey(kCGSessionEventTap, 4);
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    const auto seen = journal.all();
    ASSERT_EQ(journal.route(), (std::vector<std::string>{"T:0", "N:4"}));
    EXPECT_EQ(seen[0].type, why);
    EXPECT_EQ(seen[0].flags, 0u);
    EXPECT_EQ(seen[0].thread, loop.id());

    CFMachPortInvalidate(target);
    EXPECT_FALSE(VirtualSessionDisableTap(id, why)) << "no longer listed";
    EXPECT_FALSE(VirtualSessionDisableTap(0, why));
}

INSTANTIATE_TEST_SUITE_P(Reasons, DisableTap,
                         ::testing::Values(static_cast<CGEventType>(kCGEventTapDisabledByTimeout),
                                           static_cast<CGEventType>(kCGEventTapDisabledByUserInput)),
                         [](const ::testing::TestParamInfo<CGEventType> &info) {
                             return std::string(info.param == kCGEventTapDisabledByTimeout ? "Timeout"
                                                                                           : "UserInput");
                         });

// A notification for a tap whose loop is not running waits for the loop.
TEST_F(SessionTest, ADisableNotificationWaitsForItsLoopToRun) {
    CFMachPortRef target = tap("T", kCGSessionEventTap, kCGTailAppendEventTap);
    vstest::PausableLoop loop({target});
    const std::uint32_t id = idOf(target);
    ASSERT_TRUE(VirtualSessionDisableTap(id, kCGEventTapDisabledByUserInput));
    EXPECT_EQ(VirtualSessionQueuedDeliveries(loop.loop()), 1);
    EXPECT_TRUE(journal.all().empty());
    loop.run();
    ASSERT_TRUE(VirtualSessionWaitForIdle(vstest::kWaitMs));
    ASSERT_EQ(journal.count("T", kCGEventTapDisabledByUserInput), 1u);
    EXPECT_EQ(journal.all()[0].thread, loop.id());
}

// A tap torn down while its callback runs, and while another post waits for it: the callback
// finishes, the waiting post goes on without it, and the tap is freed after both, not before (which
// AddressSanitizer would report as a use after free).
TEST_F(SessionTest, ATapTornDownDuringItsCallbackIsFreedAfterIt) {
    VirtualSessionSetTapTimeout(600000);
    vstest::Gate entered;
    vstest::Gate release;
    vstest::Probe &seen = probe("T", [&](CGEventType, CGEventRef e) {
        entered.open();
        release.wait();
        return e;
    });
    const std::int32_t before = VirtualSessionTapObjects();
    CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                                         vstest::kKeyEvents, vstest::probeCallback, &seen);
    CFMachPortRef keeper = this->tap("Keeper", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    serve({keeper});
    vstest::LoopThread &loop = serve({tap});
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    std::thread first([] { vstest::postKey(kCGSessionEventTap, 1); });
    ASSERT_TRUE(entered.wait());
    std::thread second([] { vstest::postKey(kCGSessionEventTap, 2); });
    ASSERT_TRUE(testsupport::eventually([&] { return VirtualSessionQueuedDeliveries(loop.loop()) == 1; }));
    CGEventTapEnable(tap, false);
    CFRunLoopRemoveSource(loop.loop(), source, kCFRunLoopCommonModes);
    CFRunLoopSourceInvalidate(source);
    CFMachPortInvalidate(tap);
    CFRelease(source);
    CFRelease(tap);
    second.join(); // passed over: it reaches the next tap at once
    EXPECT_EQ(VirtualSessionTapObjects(), before + 2) << "the callback in progress holds its tap";
    release.open();
    first.join();
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"T:1", "Keeper:2", "Keeper:1"}));
    EXPECT_TRUE(testsupport::eventually([&] { return VirtualSessionTapObjects() == before + 1; }))
        << "only Keeper is left";
}

// Taps released before or after their invalidation are freed once both have happened.
TEST(TapLifetime, ATapIsFreedOnceInvalidAndUnreferenced) {
    const std::int32_t before = VirtualSessionTapObjects();
    CFMachPortRef released = listener();
    CFRelease(released);
    EXPECT_EQ(VirtualSessionTapObjects(), before + 1) << "the window server holds it";
    CFMachPortInvalidate(released);
    EXPECT_EQ(VirtualSessionTapObjects(), before);

    CFMachPortRef withSource = listener();
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, withSource, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    CFMachPortInvalidate(withSource);
    CFRelease(withSource);
    EXPECT_EQ(VirtualSessionTapObjects(), before + 1) << "its source holds it";
    CFRelease(source);
    EXPECT_EQ(VirtualSessionTapObjects(), before);
}

} // namespace
