// The session's answers about itself, the NSLog stand-in, and the cursor.
#include "SessionHarness.h"

#include <cmath>
#include <vector>

namespace {

// Each case runs in a process of its own under CTest; run directly, the cases put back what they set.
TEST(Settings, DefaultsAreThoseOfATrustedCurrentMac) {
    EXPECT_TRUE(AXIsProcessTrusted());
    EXPECT_TRUE(AXAPIEnabled());
    EXPECT_GT(NSAppKitVersionNumber, 1299.0);
    EXPECT_EQ(VirtualSessionMainWindowNumber(), 0);
}

// Types 204, 205 and 206 select ANSI, ISO and JIS. The others tried here, zero, a negative and 207
// just past the range, fall back to ANSI rather than failing.
TEST(Settings, KeyboardLayoutsByGestaltType) {
    const struct {
        std::int16_t type;
        PhysicalKeyboardLayoutType layout;
    } cases[] = {{204, kKeyboardANSI}, {205, kKeyboardISO}, {206, kKeyboardJIS},
                 {0, kKeyboardANSI},   {-1, kKeyboardANSI}, {207, kKeyboardANSI}};
    for (const auto &c : cases) {
        EXPECT_EQ(KBGetLayoutType(c.type), c.layout) << c.type;
    }
    EXPECT_EQ(kKeyboardISO, 0x49534F20u); // 'ISO '
}

// Every key event posted carries the virtual keyboard's type, unless its poster set one.
TEST(Settings, PostedKeyEventsNameTheVirtualKeyboard) {
    // Static because the callback below has no captures and so can convert to a plain function
    // pointer; cleared because a static outlives one run when the case is repeated in the same
    // process.
    static std::vector<std::int64_t> seen;
    seen.clear();
    VirtualSessionSetApplications(
        [](CGEventRef event, void *) {
            seen.push_back(CGEventGetIntegerValueField(event, kCGKeyboardEventKeyboardType));
        },
        nullptr);
    // This key is posted with the type untouched and arrives as 204, the next one after the setter
    // as 205, and the third keeps the 206 written into it.
    vstest::postKey(kCGHIDEventTap, 10);
    VirtualSessionSetKeyboardType(205);
    vstest::postKey(kCGHIDEventTap, 10);
    CGEventRef own = CGEventCreateKeyboardEvent(nullptr, 10, true);
    CGEventSetIntegerValueField(own, kCGKeyboardEventKeyboardType, 206);
    CGEventPost(kCGHIDEventTap, own);
    EXPECT_EQ(CGEventGetIntegerValueField(own, kCGKeyboardEventKeyboardType), 206)
        << "the poster's event is its own";
    CFRelease(own);
    // Removed so that later keys in this process no longer reach `seen`. The vector is read
    // without a wait, so the case relies on a post having been delivered by the time it returns.
    VirtualSessionSetApplications(nullptr, nullptr);
    VirtualSessionSetKeyboardType(204);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{204, 205, 206}));
}

TEST(Settings, SettersChangeTheAnswers) {
    const double appKit = NSAppKitVersionNumber;
    // The two flags are set to opposite values, then swapped, so that mixed-up arguments or one
    // flag answering for both would show.
    VirtualSessionSetAccessibility(false, true);
    EXPECT_FALSE(AXIsProcessTrusted());
    EXPECT_TRUE(AXAPIEnabled());
    VirtualSessionSetAccessibility(true, false);
    EXPECT_TRUE(AXIsProcessTrusted());
    EXPECT_FALSE(AXAPIEnabled());
    VirtualSessionSetAccessibility(true, true);

    VirtualSessionSetAppKitVersion(1138.5);
    EXPECT_EQ(NSAppKitVersionNumber, 1138.5);
    VirtualSessionSetAppKitVersion(appKit);

    // Needs 47 bits: cut to 32 it would read back as -1, so this catches a narrower type along the
    // way.
    VirtualSessionSetMainWindowNumber(0x7FFFFFFFFFFFLL);
    EXPECT_EQ(VirtualSessionMainWindowNumber(), 0x7FFFFFFFFFFFLL);
    VirtualSessionSetMainWindowNumber(-3);
    EXPECT_EQ(VirtualSessionMainWindowNumber(), -3);
    VirtualSessionSetMainWindowNumber(0);
}

TEST(Settings, LogWritesOneLineToStandardError) {
    ::testing::internal::CaptureStderr();
    VirtualSessionLog("keyboard is not accessible");
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.empty());
    // The first newline is also the last character, which means exactly one line. The check for
    // empty output above keeps size() - 1 from wrapping around.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    const std::string tail = "keyboard is not accessible\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

struct Where {
    double x;
    double y;
};

void PrintTo(const Where &w, std::ostream *os) {
    *os << "(" << w.x << ", " << w.y << ")";
}

class Cursor : public ::testing::TestWithParam<Where> {};

// No displays: positions off any screen are kept as they are.
TEST_P(Cursor, WarpMovesWhatNewEventsRead) {
    const Where w = GetParam();
    EXPECT_EQ(CGWarpMouseCursorPosition(CGPoint{w.x, w.y}), kCGErrorSuccess);
    for (CGEventRef event : {CGEventCreate(nullptr), CGEventCreateKeyboardEvent(nullptr, 1, true)}) {
        EXPECT_EQ(CGEventGetLocation(event).x, w.x);
        EXPECT_EQ(CGEventGetLocation(event).y, w.y);
        CFRelease(event);
    }
}

// 3e9 exceeds the signed 32-bit maximum of 2147483647, and the negative and fractional values
// would be changed by an unsigned or integer type, so coordinates have to survive as floating
// point.
INSTANTIATE_TEST_SUITE_P(Positions, Cursor,
                         ::testing::Values(Where{0.0, 0.0}, Where{640.25, 480.75}, Where{-100.0, -0.5},
                                           Where{1e9, 3e9}));

TEST(Cursor, AnEventKeepsThePositionItWasMadeAt) {
    CGWarpMouseCursorPosition(CGPoint{1.0, 2.0});
    CGEventRef event = CGEventCreate(nullptr);
    CGWarpMouseCursorPosition(CGPoint{3.0, 4.0});
    EXPECT_EQ(CGEventGetLocation(event).x, 1.0);
    CFRelease(event);
}

// A warp leaves the local mouse still (on a Mac for about 0.25 s) until the mouse is associated again.
TEST(Cursor, AWarpHoldsTheMouseUntilItIsAssociatedAgain) {
    EXPECT_TRUE(VirtualSessionMouseAssociated());
    CGWarpMouseCursorPosition(CGPoint{5.0, 6.0});
    EXPECT_FALSE(VirtualSessionMouseAssociated());
    EXPECT_EQ(CGAssociateMouseAndMouseCursorPosition(true), kCGErrorSuccess);
    EXPECT_TRUE(VirtualSessionMouseAssociated());
    CGAssociateMouseAndMouseCursorPosition(false);
    EXPECT_FALSE(VirtualSessionMouseAssociated());
    CGAssociateMouseAndMouseCursorPosition(true);
}

// A Mac may refuse an active tap while AXIsProcessTrusted() answers true; watching is still allowed.
TEST(Settings, RefusedTapsOverrideTrustForActiveTapsOnly) {
    auto create = [](CGEventTapOptions options) {
        return CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, options, vstest::kKeyEvents,
                                vstest::probeCallback, nullptr);
    };
    // Trust still reads true in this state, so the refusal shows in the null result of
    // CGEventTapCreate and not in the trust answer. A listen-only tap is made under the same
    // setting.
    VirtualSessionSetRefuseTaps(true);
    EXPECT_TRUE(AXIsProcessTrusted());
    EXPECT_EQ(create(kCGEventTapOptionDefault), nullptr);
    EXPECT_NE(create(kCGEventTapOptionListenOnly), nullptr);
    VirtualSessionSetRefuseTaps(false);
    EXPECT_NE(create(kCGEventTapOptionDefault), nullptr);
}

} // namespace
