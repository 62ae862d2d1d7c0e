// The travel of a posted event: order, deletion, replacement, listen-only taps, masks, refusal.
#include "SessionHarness.h"

namespace {

using vstest::SessionTest;

struct RouteCase {
    CGEventTapLocation postedAt;
    std::vector<std::string> expected;
};

void PrintTo(const RouteCase &c, std::ostream *os) {
    *os << "posted at " << c.postedAt;
}

std::string routeName(const ::testing::TestParamInfo<RouteCase> &info) {
    static const char *const names[] = {"FromHid", "FromSession", "FromAnnotatedSession"};
    return names[info.param.postedAt];
}

class Route : public SessionTest, public ::testing::WithParamInterface<RouteCase> {};

// Taps made in this order: the later head-inserted ones come first at their location, the
// tail-appended ones last, and the locations follow one another from where the event was posted.
TEST_P(Route, FollowsLocationsThenPlacements) {
    std::vector<CFMachPortRef> taps = {
        tap("S1", kCGSessionEventTap, kCGTailAppendEventTap),
        tap("S2", kCGSessionEventTap, kCGHeadInsertEventTap),
        tap("H1", kCGHIDEventTap, kCGTailAppendEventTap),
        tap("A1", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly),
        tap("S3", kCGSessionEventTap, kCGTailAppendEventTap),
        tap("H2", kCGHIDEventTap, kCGHeadInsertEventTap),
        tap("A2", kCGAnnotatedSessionEventTap, kCGHeadInsertEventTap),
    };
    // Two loops, so that the route crosses threads both ways.
    serve({taps[0], taps[2], taps[4]});
    serve({taps[1], taps[3], taps[5], taps[6]});
    vstest::postKey(GetParam().postedAt, 4);
    EXPECT_EQ(journal.route(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, Route,
    ::testing::Values(RouteCase{kCGHIDEventTap, {"H2:4", "H1:4", "S2:4", "S1:4", "S3:4", "A2:4", "A1:4"}},
                      RouteCase{kCGSessionEventTap, {"S2:4", "S1:4", "S3:4", "A2:4", "A1:4"}},
                      RouteCase{kCGAnnotatedSessionEventTap, {"A2:4", "A1:4"}}),
    routeName);

TEST_F(SessionTest, DeletionEndsTheTravel) {
    CFMachPortRef before = tap("H", kCGHIDEventTap, kCGTailAppendEventTap);
    CFMachPortRef deleter = tap("S1", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                                vstest::kKeyEvents, [](CGEventType, CGEventRef) { return CGEventRef{}; });
    CFMachPortRef after = tap("S2", kCGSessionEventTap, kCGTailAppendEventTap);
    CFMachPortRef apps =
        tap("A", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly);
    serve({before, deleter, after, apps});
    vstest::postKey(kCGHIDEventTap, 9);
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"H:9", "S1:9"}));
}

struct ChangeCase {
    const char *name;
    vstest::Behaviour behaviour;
    std::int64_t key;
    CGEventFlags flags;
};

void PrintTo(const ChangeCase &c, std::ostream *os) {
    *os << c.name;
}

class Change : public SessionTest, public ::testing::WithParamInterface<ChangeCase> {};

// What an active tap answers is what the next tap sees; the poster's own event stays as it was.
TEST_P(Change, AnActiveTapsAnswerTravelsOn) {
    CFMachPortRef changer = tap("C", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                                vstest::kKeyEvents, GetParam().behaviour);
    CFMachPortRef next = tap("N", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    serve({changer});
    serve({next});
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 5, true);
    CGEventPost(kCGSessionEventTap, event);
    const auto seen = journal.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].key, GetParam().key);
    EXPECT_EQ(seen[1].flags, GetParam().flags);
    EXPECT_EQ(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode), 5);
    EXPECT_EQ(CGEventGetFlags(event), kCGEventFlagMaskNonCoalesced);
    CFRelease(event);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Change,
    ::testing::Values(ChangeCase{"ChangedInPlace",
                                 [](CGEventType, CGEventRef e) {
                                     CGEventSetFlags(e, kCGEventFlagMaskShift);
                                     return e;
                                 },
                                 5, kCGEventFlagMaskShift},
                      // A new event in the answer is the session's to release (the leak check sees it).
                      ChangeCase{"Replaced",
                                 [](CGEventType, CGEventRef) {
                                     CGEventRef other = CGEventCreateKeyboardEvent(nullptr, 7, true);
                                     CGEventSetFlags(other, kCGEventFlagMaskCommand);
                                     return other;
                                 },
                                 7, kCGEventFlagMaskCommand}),
    [](const ::testing::TestParamInfo<ChangeCase> &info) { return std::string(info.param.name); });

// On its own loop's thread or another's, a listen-only tap sees the event and its answer counts for
// nothing: deleting, changing in place or replacing.
TEST_F(SessionTest, AListenOnlyTapCannotChangeOrDeleteTheEvent) {
    CFMachPortRef deletes = tap("L1", kCGHIDEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly,
                                vstest::kKeyEvents, [](CGEventType, CGEventRef e) {
                                    CGEventSetFlags(e, kCGEventFlagMaskControl);
                                    CGEventSetIntegerValueField(e, kCGKeyboardEventKeycode, 1);
                                    return CGEventRef{};
                                });
    CFMachPortRef replaces =
        tap("L2", kCGHIDEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, vstest::kKeyEvents,
            [](CGEventType, CGEventRef) { return CGEventCreateKeyboardEvent(nullptr, 2, false); });
    CFMachPortRef next = tap("N", kCGSessionEventTap, kCGTailAppendEventTap);
    serve({deletes, replaces});
    serve({next});
    vstest::postKey(kCGHIDEventTap, 40);
    const auto seen = journal.all();
    ASSERT_EQ(journal.route(), (std::vector<std::string>{"L1:40", "L2:40", "N:40"}));
    EXPECT_EQ(seen[2].flags, kCGEventFlagMaskNonCoalesced);
    EXPECT_EQ(seen[2].type, static_cast<CGEventType>(kCGEventKeyDown));
}

TEST_F(SessionTest, ATapSeesOnlyTheTypesInItsMask) {
    CFMachPortRef downs = tap("D", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                              CGEventMaskBit(kCGEventKeyDown));
    CFMachPortRef ups = tap("U", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly,
                            CGEventMaskBit(kCGEventKeyUp));
    CFMachPortRef all = tap("E", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault, ~0ull);
    serve({downs, ups, all});
    vstest::postKey(kCGSessionEventTap, 1, true);
    vstest::postKey(kCGSessionEventTap, 2, false);
    for (CGEventType type : {static_cast<CGEventType>(kCGEventFlagsChanged), 64u, 70u,
                             static_cast<CGEventType>(kCGEventTapDisabledByTimeout)}) {
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(type), true);
        CGEventSetType(event, type);
        CGEventPost(kCGSessionEventTap, event);
        CFRelease(event);
    }
    // Types beyond the mask's 64 bits match no mask.
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"D:1", "E:1", "U:2", "E:2", "E:12"}));
}

TEST_F(SessionTest, AnUntrustedProcessGetsOnlyListenOnlyTaps) {
    VirtualSessionSetAccessibility(false, true);
    for (CGEventTapLocation where : {kCGHIDEventTap, kCGSessionEventTap, kCGAnnotatedSessionEventTap}) {
        EXPECT_EQ(CGEventTapCreate(where, kCGHeadInsertEventTap, kCGEventTapOptionDefault, vstest::kKeyEvents,
                                   vstest::probeCallback, nullptr),
                  nullptr)
            << where;
    }
    CFMachPortRef watcher = tap("L", kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly);
    serve({watcher});
    vstest::postKey(kCGHIDEventTap, 3);
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"L:3"}));
    // The API switch alone does not refuse taps: trust does.
    VirtualSessionSetAccessibility(true, false);
    EXPECT_NE(tap("S", kCGSessionEventTap, kCGHeadInsertEventTap), nullptr);
}

TEST(Taps, CreationRejectsWhatNoTapCanBe) {
    EXPECT_EQ(CGEventTapCreate(3, kCGHeadInsertEventTap, kCGEventTapOptionDefault, vstest::kKeyEvents,
                               vstest::probeCallback, nullptr),
              nullptr);
    EXPECT_EQ(CGEventTapCreate(kCGSessionEventTap, 2, kCGEventTapOptionDefault, vstest::kKeyEvents,
                               vstest::probeCallback, nullptr),
              nullptr);
    EXPECT_EQ(CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, 2, vstest::kKeyEvents,
                               vstest::probeCallback, nullptr),
              nullptr);
    EXPECT_EQ(CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                               vstest::kKeyEvents, nullptr, nullptr),
              nullptr);
}

// Passed over: a tap switched off, and a listen-only tap that no running loop serves. The window
// server waits for an active tap that no running loop serves, whether its source is in no loop, in
// the posting thread's own loop that is not running, or in a loop that has ended: each holds the post
// for the time-out and is switched off, so the next post passes them over.
TEST_F(SessionTest, TapsThatNoRunningLoopServesHoldThePostOnceThenArePassedOver) {
    VirtualSessionSetTapTimeout(100);
    CFMachPortRef off = tap("Off", kCGHIDEventTap, kCGTailAppendEventTap);
    CFMachPortRef noLoop = tap("NoLoop", kCGHIDEventTap, kCGTailAppendEventTap);
    CFMachPortRef idleHere = tap("IdleHere", kCGHIDEventTap, kCGTailAppendEventTap);
    CFMachPortRef ended = tap("Ended", kCGHIDEventTap, kCGTailAppendEventTap);
    CFMachPortRef watcher =
        tap("Watcher", kCGHIDEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly);
    CFMachPortRef live = tap("Live", kCGSessionEventTap, kCGTailAppendEventTap);
    vstest::addSources(CFRunLoopGetCurrent(), {idleHere});
    serve({off, live});
    serve({ended}).stop();
    CGEventTapEnable(off, false);
    EXPECT_FALSE(CGEventTapIsEnabled(off));
    vstest::postKey(kCGHIDEventTap, 6);
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"Live:6"}));
    for (CFMachPortRef held : {noLoop, idleHere, ended}) {
        EXPECT_FALSE(CGEventTapIsEnabled(held)) << "timed out";
    }
    EXPECT_TRUE(CGEventTapIsEnabled(watcher)) << "a listen-only tap holds nothing up";
    EXPECT_EQ(VirtualSessionLiveTapCount(kCGEventTapOptionDefault), 1);
    // Each timed-out tap's notification waits for its loop.
    EXPECT_EQ(VirtualSessionQueuedDeliveries(CFRunLoopGetCurrent()), 1);

    CGEventTapEnable(off, true);
    vstest::postKey(kCGHIDEventTap, 8);
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"Live:6", "Off:8", "Live:8"}));
}

// A tap on another thread gets a copy of the event, keyboard fields and all.
TEST_F(SessionTest, TapsReadTheAutorepeatField) {
    std::vector<std::int64_t> repeats;
    CFMachPortRef reader =
        tap("R", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault, vstest::kKeyEvents,
            [&](CGEventType, CGEventRef e) {
                repeats.push_back(CGEventGetIntegerValueField(e, kCGKeyboardEventAutorepeat));
                return e;
            });
    serve({reader});
    for (std::int64_t repeat : {0, 1}) {
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 4, true);
        CGEventSetIntegerValueField(event, kCGKeyboardEventAutorepeat, repeat);
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
    }
    EXPECT_EQ(repeats, (std::vector<std::int64_t>{0, 1}));
}

} // namespace
