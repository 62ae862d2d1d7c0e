// Taps that do not answer in time.
#include "SessionHarness.h"

namespace {

using vstest::Seen;

// Short enough for the waits below, long enough for a prompt callback under a sanitizer.
constexpr std::int32_t kTimeoutMs = 300;

class TapTimeout : public vstest::SessionTest {
protected:
    void SetUp() override { VirtualSessionSetTapTimeout(kTimeoutMs); }

    // A callback that blocks on its first key down until `release` opens, having changed the event
    // first; it switches its tap back on when told of the time-out, as the library's filter does.
    vstest::Behaviour blocking(CFMachPortRef *self, const std::string &name) {
        return [this, self, name](CGEventType type, CGEventRef e) {
            if (type == kCGEventTapDisabledByTimeout) {
                CGEventTapEnable(*self, true);
            } else if (!blocked_.exchange(true)) {
                CGEventSetFlags(e, kCGEventFlagMaskCommand);
                entered.open();
                release.wait();
                journal.mark(name + " returned");
            }
            return e;
        };
    }

    static bool hasNotice(const std::vector<Seen> &seen, const std::string &tap) {
        for (const Seen &s : seen) {
            if (s.tap == tap && s.type == kCGEventTapDisabledByTimeout) {
                return true;
            }
        }
        return false;
    }

    vstest::Gate entered;
    vstest::Gate release;

private:
    std::atomic<bool> blocked_{false};
};

TEST_F(TapTimeout, ASlowTapIsSwitchedOffAndToldOnceItsLateCallbackReturned) {
    CFMachPortRef slow = nullptr;
    slow = tap("Slow", kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
               vstest::kKeyEvents, blocking(&slow, "Slow"));
    CFMachPortRef next = tap("Next", kCGAnnotatedSessionEventTap, kCGTailAppendEventTap);
    vstest::LoopThread &slowLoop = serve({slow});
    serve({next});

    vstest::postKey(kCGHIDEventTap, 3); // returns after the time-out, the callback still blocked
    EXPECT_FALSE(CGEventTapIsEnabled(slow));
    auto seen = journal.all();
    ASSERT_EQ(journal.route(), (std::vector<std::string>{"Slow:3", "Next:3"}));
    EXPECT_EQ(seen[1].flags, kCGEventFlagMaskNonCoalesced) << "the event travels on unchanged";

    vstest::postKey(kCGHIDEventTap, 4); // the switched-off tap is passed over
    release.open();
    ASSERT_TRUE(journal.waitFor([](const std::vector<Seen> &s) { return hasNotice(s, "Slow"); }));
    seen = journal.all();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2].tap, "Next");
    EXPECT_EQ(seen[2].key, 4);
    EXPECT_EQ(seen[3].tap, "Slow returned");
    EXPECT_EQ(seen[4].type, static_cast<CGEventType>(kCGEventTapDisabledByTimeout));
    EXPECT_EQ(seen[4].key, 0) << "the notice carries no key data";
    EXPECT_EQ(seen[4].flags, 0u);
    EXPECT_EQ(seen[4].thread, slowLoop.id());

    // Its callback switches it back on: the tap sees events again, and no second notice comes.
    ASSERT_TRUE(VirtualSessionWaitForLiveTaps(kCGEventTapOptionDefault, 2, vstest::kWaitMs));
    EXPECT_TRUE(CGEventTapIsEnabled(slow));
    vstest::postKey(kCGHIDEventTap, 5);
    EXPECT_EQ(journal.count("Slow", kCGEventTapDisabledByTimeout), 1u);
    EXPECT_EQ(journal.route().back(), "Next:5");
    EXPECT_EQ(journal.count("Slow", kCGEventKeyDown), 2u);
}

// A delivery whose callback never started, because its loop was busy with another tap, is replaced
// by the notice: the tap never sees the stale event.
TEST_F(TapTimeout, ATapWhoseLoopIsBusyIsToldWithoutSeeingTheEvent) {
    CFMachPortRef busy = nullptr;
    busy = tap("Busy", kCGHIDEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault, vstest::kKeyEvents,
               blocking(&busy, "Busy"));
    CFMachPortRef behind = tap("Behind", kCGSessionEventTap, kCGTailAppendEventTap);
    serve({busy, behind});

    vstest::postKey(kCGHIDEventTap, 1); // Busy times out; Behind's delivery waits behind it
    EXPECT_FALSE(CGEventTapIsEnabled(busy));
    EXPECT_FALSE(CGEventTapIsEnabled(behind));
    release.open();
    ASSERT_TRUE(journal.waitFor([](const std::vector<Seen> &s) { return hasNotice(s, "Behind"); }));
    EXPECT_EQ(journal.count("Behind", kCGEventKeyDown), 0u);
    EXPECT_EQ(journal.count("Busy", kCGEventTapDisabledByTimeout), 1u);
    EXPECT_EQ(journal.count("Behind", kCGEventTapDisabledByTimeout), 1u);
    const auto seen = journal.all();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].tap, "Busy returned");
}

// A listen-only tap cannot hold an event up: the post goes on without it, and it stays on.
TEST_F(TapTimeout, ASlowListenOnlyTapIsNotSwitchedOff) {
    CFMachPortRef watcher = nullptr;
    watcher = tap("Watch", kCGHIDEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly,
                  vstest::kKeyEvents, blocking(&watcher, "Watch"));
    CFMachPortRef next = tap("Next", kCGSessionEventTap, kCGTailAppendEventTap);
    serve({watcher});
    serve({next});
    vstest::postKey(kCGHIDEventTap, 2);
    EXPECT_TRUE(CGEventTapIsEnabled(watcher));
    EXPECT_EQ(journal.count("Next", kCGEventKeyDown), 1u);
    release.open();
    ASSERT_TRUE(journal.waitFor([](const std::vector<Seen> &s) { return s.size() == 3; }));
    vstest::postKey(kCGHIDEventTap, 6);
    EXPECT_EQ(journal.count("Watch", kCGEventKeyDown), 2u);
    EXPECT_EQ(journal.count("Watch", kCGEventTapDisabledByTimeout), 0u);
}

} // namespace
