// The HID system state: what the events posted at the HID location leave down, whatever the taps and
// secure input do with them.
#include "SessionHarness.h"

#include <random>

namespace {

using vstest::SessionTest;

constexpr CGEventFlags kNone = kCGEventFlagMaskNonCoalesced;

struct Post {
    CGEventType type;
    CGKeyCode key;
    CGEventFlags flags;
};

void post(const Post &p, CGEventTapLocation where = kCGHIDEventTap) {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, p.key, true);
    CGEventSetType(event, p.type);
    CGEventSetFlags(event, p.flags);
    CGEventPost(where, event);
    CFRelease(event);
}

// Every key up and no modifier down, whatever an earlier case left.
void releaseEverything() {
    for (CGKeyCode key = 0; key < 256; ++key) {
        post({kCGEventKeyUp, key, kNone});
    }
    for (CGKeyCode key = 54; key <= 62; ++key) {
        post({kCGEventFlagsChanged, key, kNone});
    }
}

std::vector<CGKeyCode> keysDown() {
    std::vector<CGKeyCode> down;
    for (CGKeyCode key = 0; key < 300; ++key) {
        if (CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, key)) {
            down.push_back(key);
        }
    }
    return down;
}

struct HidCase {
    const char *name;
    std::vector<Post> posts;
    std::vector<CGKeyCode> down;
};

void PrintTo(const HidCase &c, std::ostream *os) {
    *os << c.name;
}

class HidState : public SessionTest, public ::testing::WithParamInterface<HidCase> {
protected:
    void SetUp() override { releaseEverything(); }
};

TEST_P(HidState, FollowsThePostedEvents) {
    const HidCase &c = GetParam();
    for (const Post &p : c.posts) {
        post(p);
    }
    EXPECT_EQ(keysDown(), c.down);
    const CGEventFlags last = c.posts.back().flags;
    EXPECT_EQ(CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState), last);
    EXPECT_EQ(CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState), last);
    for (CGKeyCode key : c.down) {
        EXPECT_TRUE(CGEventSourceKeyState(kCGEventSourceStateCombinedSessionState, key)) << key;
        EXPECT_FALSE(CGEventSourceKeyState(kCGEventSourceStatePrivate, key)) << key;
    }
    EXPECT_EQ(CGEventSourceFlagsState(kCGEventSourceStatePrivate), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Posts, HidState,
    ::testing::Values(
        HidCase{"KeysGoDownAndUp",
                {{kCGEventKeyDown, 0, kNone}, {kCGEventKeyDown, 12, kNone}, {kCGEventKeyUp, 0, kNone}},
                {12}},
        // Left Shift, right Shift, left Shift up; then Command, then right Control.
        HidCase{"ModifiersByTheirOwnDeviceBit",
                {{kCGEventFlagsChanged, 56, 0x20102},
                 {kCGEventFlagsChanged, 60, 0x20106},
                 {kCGEventFlagsChanged, 56, 0x20104},
                 {kCGEventFlagsChanged, 55, 0x12010c},
                 {kCGEventFlagsChanged, 62, 0x16210c}},
                {55, 60, 62}},
        // Events that carry no device bit: Option and Control go down, then Option up.
        HidCase{"ModifiersByTheClassBitWithoutDeviceBits",
                {{kCGEventFlagsChanged, 58, 0x80100},
                 {kCGEventFlagsChanged, 59, 0xc0100},
                 {kCGEventFlagsChanged, 58, 0x40100}},
                {59}},
        // The left Command key's device bit says that the right one is not the one down.
        HidCase{"TheOtherSidesDeviceBitOutweighsTheClassBit", {{kCGEventFlagsChanged, 54, 0x100108}}, {}},
        HidCase{
            "CapsLockIsNeverDown", {{kCGEventFlagsChanged, 57, 0x10100}, {kCGEventKeyDown, 57, 0x10100}}, {}},
        HidCase{"OtherFlagsChangedKeysChangeNoKey",
                {{kCGEventFlagsChanged, 63, 0x800100}, {kCGEventFlagsChanged, 0, 0x20102}},
                {}},
        // 256 and 511 would land on keys 0 and 255 if the key code were cut to a byte.
        HidCase{"KeyCodesAbove255AreNeverDown",
                {{kCGEventKeyDown, 256, kNone}, {kCGEventKeyDown, 511, kNone}, {kCGEventKeyDown, 3, kNone}},
                {3}}),
    [](const ::testing::TestParamInfo<HidCase> &info) { return std::string(info.param.name); });

// Whatever happens to the event on its way, the key went down as it entered, before the first tap.
enum class Fate { NoTap, DeletedByATap, TapSwitchedOff, SecureInput };

class HidStateFate : public SessionTest, public ::testing::WithParamInterface<Fate> {
protected:
    void SetUp() override { releaseEverything(); }
};

TEST_P(HidStateFate, IsSetBeforeAndWhateverTheTapsDo) {
    const Fate fate = GetParam();
    std::vector<bool> downWhenSeen;
    CFMachPortRef hid =
        tap("H", kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, vstest::kKeyEvents,
            [&](CGEventType, CGEventRef e) {
                downWhenSeen.push_back(CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, 7));
                return fate == Fate::DeletedByATap ? CGEventRef{} : e;
            });
    if (fate != Fate::NoTap) {
        serve({hid});
    }
    CGEventTapEnable(hid, fate != Fate::TapSwitchedOff);
    VirtualSessionSetSecureInput(fate == Fate::SecureInput);
    post({kCGEventKeyDown, 7, 0x20102});
    EXPECT_EQ(keysDown(), (std::vector<CGKeyCode>{7}));
    EXPECT_EQ(CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState), 0x20102u);
    post({kCGEventKeyUp, 7, kNone});
    EXPECT_EQ(keysDown(), (std::vector<CGKeyCode>{}));
    if (fate == Fate::DeletedByATap) {
        EXPECT_EQ(downWhenSeen, (std::vector<bool>{true, false}));
    } else {
        EXPECT_TRUE(downWhenSeen.empty());
    }
}

const char *nameOf(Fate fate) {
    static const char *const names[] = {"NoTap", "DeletedByATap", "TapSwitchedOff", "SecureInput"};
    return names[static_cast<int>(fate)];
}

void PrintTo(Fate fate, std::ostream *os) {
    *os << nameOf(fate);
}

std::string fateName(const ::testing::TestParamInfo<Fate> &info) {
    return nameOf(info.param);
}

INSTANTIATE_TEST_SUITE_P(Fates, HidStateFate,
                         ::testing::Values(Fate::NoTap, Fate::DeletedByATap, Fate::TapSwitchedOff,
                                           Fate::SecureInput),
                         fateName);

TEST_F(SessionTest, EventsPostedPastTheHidLocationLeaveTheHidStateAlone) {
    releaseEverything();
    post({kCGEventKeyDown, 9, 0x20102}, kCGSessionEventTap);
    post({kCGEventFlagsChanged, 56, 0x20102}, kCGAnnotatedSessionEventTap);
    EXPECT_EQ(keysDown(), (std::vector<CGKeyCode>{}));
    EXPECT_EQ(CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState), kNone);
}

// Property: with posters on many threads, each owning its keys, every key ends as its owner's last
// post left it, and a reader on another thread never sees a key down that nobody pressed
// (ThreadSanitizer checks the reads).
TEST(HidStateConcurrency, EachKeyEndsAsItsLastPostLeftIt) {
    releaseEverything();
    constexpr int kPosters = 4;
    constexpr int kKeysEach = 8;
    std::vector<std::vector<bool>> last(kPosters, std::vector<bool>(kKeysEach, false));
    std::atomic<bool> posting{true};
    // The keys no poster owns are never seen down while the others change around them.
    std::thread reader([&] {
        bool strayDown = false;
        while (posting.load()) {
            for (CGKeyCode key = 0; key < 2 * kPosters * kKeysEach; ++key) {
                const bool down = CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, key);
                strayDown = strayDown || (down && key >= kPosters * kKeysEach);
            }
        }
        EXPECT_FALSE(strayDown);
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([p, &last] {
            std::mt19937 random(static_cast<unsigned>(p) + 1);
            for (int i = 0; i < 500; ++i) {
                const int k = static_cast<int>(random() % kKeysEach);
                const bool down = random() % 2 == 0;
                post({down ? kCGEventKeyDown : kCGEventKeyUp, static_cast<CGKeyCode>(p * kKeysEach + k),
                      kNone});
                last[p][k] = down;
            }
        });
    }
    for (auto &t : posters) {
        t.join();
    }
    posting = false;
    reader.join();
    for (int p = 0; p < kPosters; ++p) {
        for (int k = 0; k < kKeysEach; ++k) {
            EXPECT_EQ(CGEventSourceKeyState(kCGEventSourceStateHIDSystemState,
                                            static_cast<CGKeyCode>(p * kKeysEach + k)),
                      last[p][k])
                << "key " << p * kKeysEach + k;
        }
    }
}

// Secure event input keeps key-down and key-up events from every tap; flags-changed events pass.
TEST_F(SessionTest, SecureInputWithholdsKeysButNotModifierChanges) {
    CFMachPortRef watcher = tap("W", kCGHIDEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly);
    CFMachPortRef filter = tap("F", kCGSessionEventTap, kCGTailAppendEventTap);
    serve({watcher});
    serve({filter});
    VirtualSessionSetSecureInput(true);
    EXPECT_TRUE(IsSecureEventInputEnabled());
    post({kCGEventKeyDown, 4, kNone});
    post({kCGEventFlagsChanged, 56, 0x20102});
    post({kCGEventKeyUp, 4, 0x20102});
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"W:56", "F:56"}));
    VirtualSessionSetSecureInput(false);
    EXPECT_FALSE(IsSecureEventInputEnabled());
    post({kCGEventKeyDown, 5, kNone});
    EXPECT_EQ(journal.route(), (std::vector<std::string>{"W:56", "F:56", "W:5", "F:5"}));
}

} // namespace
