// Events: what a new event carries, its accessors, copies and reference counting.
#include "SessionHarness.h"

namespace {

// Checks event objects directly, mostly without posting them: each test creates an event, reads or
// changes it through the accessors, and releases what it created. The parameterized cases pair a
// key code and direction with the event type expected from creation. Later tests cover fields, the
// independence of copies, null arguments and reference counts, and the last one applies the
// release question to a tap, its source and the current loop.
struct KeyCase {
    CGKeyCode key;
    bool down;
    CGEventType type;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter in
// failure messages, in place of a dump of its bytes.
void PrintTo(const KeyCase &c, std::ostream *os) {
    *os << "key " << c.key << (c.down ? " down" : " up");
}

class KeyboardEvent : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyboardEvent, CarriesTypeKeyCodeFlagsAndCursor) {
    const KeyCase c = GetParam();
    // Must come before the event is created, because the new event takes its location from the
    // cursor. Both coordinates are exact in binary, so they can be compared with plain equality.
    CGWarpMouseCursorPosition(CGPoint{31.5, -2.0});
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, c.key, c.down);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(CGEventGetType(event), c.type);
    EXPECT_EQ(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode), c.key);
    EXPECT_EQ(CGEventGetFlags(event), kCGEventFlagMaskNonCoalesced);
    EXPECT_EQ(CGEventGetLocation(event).x, 31.5);
    EXPECT_EQ(CGEventGetLocation(event).y, -2.0);
    CFRelease(event);
}

// Key 0x39 (57) expects a plain key-down even though it is Caps Lock. 0xFFFF is the largest
// CGKeyCode and must read back as 65535, not as -1 through sign extension.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyboardEvent,
    ::testing::Values(KeyCase{0, true, kCGEventKeyDown}, KeyCase{0, false, kCGEventKeyUp},
                      KeyCase{0x39, true, kCGEventKeyDown}, KeyCase{0xFFFF, false, kCGEventKeyUp}),
    [](const ::testing::TestParamInfo<KeyCase> &info) {
        return "Key" + std::to_string(info.param.key) + (info.param.down ? "Down" : "Up");
    });

TEST(Event, SettersChangeWhatGettersRead) {
    CGEventRef event = CGEventCreate(nullptr);
    EXPECT_EQ(CGEventGetType(event), static_cast<CGEventType>(kCGEventNull));
    EXPECT_EQ(CGEventGetIntegerValueField(event, 42), 0) << "a field never set reads 0";
    CGEventSetType(event, kCGEventFlagsChanged);
    CGEventSetFlags(event, kCGEventFlagMaskShift | kCGEventFlagMaskAlphaShift);
    CGEventSetIntegerValueField(event, kCGKeyboardEventKeycode, 56);
    // Too large for 32 bits and negative, so a field that was narrowed or lost its sign would read
    // back differently.
    CGEventSetIntegerValueField(event, 42, -1234567890123LL);
    CGEventSetLocation(event, CGPoint{7.0, 8.0});
    EXPECT_EQ(CGEventGetType(event), static_cast<CGEventType>(kCGEventFlagsChanged));
    EXPECT_EQ(CGEventGetFlags(event), kCGEventFlagMaskShift | kCGEventFlagMaskAlphaShift);
    EXPECT_EQ(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode), 56);
    EXPECT_EQ(CGEventGetIntegerValueField(event, 42), -1234567890123LL);
    EXPECT_EQ(CGEventGetLocation(event).x, 7.0);
    CFRelease(event);
}

// The keyboard fields (autorepeat, key code, keyboard type) and any other field are kept apart: each
// reads what was set in it, and a copy carries them all.
TEST(Event, KeyboardFieldsAndOtherFieldsKeepTheirValues) {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 40, true);
    EXPECT_EQ(CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat), 0) << "a new key is no repeat";
    // Mixes named keyboard fields with arbitrary numbers, up to the highest 32-bit field number.
    // The values differ from one another, so two fields sharing storage would show up as a wrong
    // value.
    const std::pair<CGEventField, std::int64_t> fields[] = {{kCGKeyboardEventAutorepeat, 1},
                                                            {kCGKeyboardEventKeyboardType, 205},
                                                            {7, -7},
                                                            {11, 11},
                                                            {0xFFFFFFFF, 3}};
    for (const auto &[field, value] : fields) {
        CGEventSetIntegerValueField(event, field, value);
    }
    CGEventRef copy = CGEventCreateCopy(event);
    // The original goes first, so the reads below succeed only if the copy holds its own values.
    CFRelease(event);
    for (const auto &[field, value] : fields) {
        EXPECT_EQ(CGEventGetIntegerValueField(copy, field), value) << "field " << field;
    }
    // Set at creation and not in the loop above, so this shows that the other setters left the key
    // code alone.
    EXPECT_EQ(CGEventGetIntegerValueField(copy, kCGKeyboardEventKeycode), 40);
    CFRelease(copy);
}

// Changes the copy's key code, flags and type, then reads all three from the original. Reading the
// copy after the original is released checks independence in the other direction.
TEST(Event, CopyIsIndependent) {
    CGEventRef original = CGEventCreateKeyboardEvent(nullptr, 12, true);
    CGEventRef copy = CGEventCreateCopy(original);
    CGEventSetIntegerValueField(copy, kCGKeyboardEventKeycode, 13);
    CGEventSetFlags(copy, kCGEventFlagMaskCommand);
    CGEventSetType(copy, kCGEventKeyUp);
    EXPECT_EQ(CGEventGetIntegerValueField(original, kCGKeyboardEventKeycode), 12);
    EXPECT_EQ(CGEventGetFlags(original), kCGEventFlagMaskNonCoalesced);
    EXPECT_EQ(CGEventGetType(original), static_cast<CGEventType>(kCGEventKeyDown));
    CFRelease(original);
    EXPECT_EQ(CGEventGetIntegerValueField(copy, kCGKeyboardEventKeycode), 13);
    CFRelease(copy);
}

// The setters, the post and the release pass by simply returning; the getters must give zero, and
// copying or retaining null must give null.
TEST(Event, NullEventIsTolerated) {
    CGEventSetType(nullptr, kCGEventKeyDown);
    CGEventSetFlags(nullptr, 1);
    CGEventSetIntegerValueField(nullptr, kCGKeyboardEventKeycode, 1);
    CGEventSetLocation(nullptr, CGPoint{1.0, 1.0});
    EXPECT_EQ(CGEventGetType(nullptr), 0u);
    EXPECT_EQ(CGEventGetFlags(nullptr), 0u);
    EXPECT_EQ(CGEventGetIntegerValueField(nullptr, kCGKeyboardEventKeycode), 0);
    EXPECT_EQ(CGEventGetLocation(nullptr).x, 0.0);
    EXPECT_EQ(CGEventCreateCopy(nullptr), nullptr);
    CGEventPost(kCGHIDEventTap, nullptr);
    CFRelease(nullptr);
    EXPECT_EQ(CFRetain(nullptr), nullptr);
}

// The sanitizer builds turn an early free into a use-after-free and a missing one into a leak.
TEST(Event, LastReleaseFreesIt) {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 3, true);
    // Retaining returns the same pointer and raises the count from one to two, so the event needs
    // two releases: the first leaves it readable, the second ends it.
    EXPECT_EQ(CFRetain(event), event);
    CFRelease(event);
    EXPECT_EQ(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode), 3) << "one reference is left";
    CFRelease(event);
}

// The tap is deliberately used after its release: here releasing a tap, its source or a loop must
// not switch the tap off or make its reference unusable.
TEST(Event, ReleasingTapsSourcesAndLoopsLeavesThemWorking) {
    CFMachPortRef tap =
        CGEventTapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly,
                         vstest::kKeyEvents, vstest::probeCallback, nullptr);
    ASSERT_NE(tap, nullptr);
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    EXPECT_EQ(CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0), source) << "a tap has one source";
    CFRelease(tap);
    CFRelease(source);
    CFRelease(CFRunLoopGetCurrent());
    EXPECT_TRUE(CGEventTapIsEnabled(tap));
    // Also keeps the tap, which was created with a null userInfo, from staying enabled into later
    // tests.
    CGEventTapEnable(tap, false);
    EXPECT_FALSE(CGEventTapIsEnabled(tap));
}

} // namespace
