// The filter from event to Java: what each event sequence reports, whether each event is deleted
// or passed on, and the states left behind.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KeyboardTestSupport.h"
#include "keyboard/ScanCodeTable.h"
#include "tracing/VMCTrace.h"

using namespace keytest;

namespace {

constexpr CGEventType kDown = kCGEventKeyDown;
constexpr CGEventType kUp = kCGEventKeyUp;
constexpr CGEventType kFlags = kCGEventFlagsChanged;

// Bit 0 stands for key code 54 and bit 8 for key code 62, so keyBit(56) is 1u << 2, or 0x4. The
// argument must not be below 54, because a negative shift count is undefined.
constexpr std::uint32_t keyBit(int keyCode) {
    return 1u << (keyCode - 54);
}

// The flags hold a class bit, such as 0x20000 for either Shift key, and device bits that tell the
// two sides apart: 0x2 for the left Shift and 0x4 for the right. The test over kSequences does not
// read `repeat`; the loop test does.
struct Event {
    CGEventType type;
    int keyCode;
    CGEventFlags flags;
    bool repeat = false; // an autorepeat key down
};

struct Sequence {
    const char *name;
    bool passThru;
    std::uint32_t keysBefore;  // modifier keys already down, their presses reported to the remote
    std::uint32_t localBefore; // and those whose downs went to the Mac
    std::vector<Event> events;
    // One letter for each event in the same order, so a string shorter or longer than the list of
    // events fails the comparison.
    const char *outcomes; // per event: D deleted, P passed on
    // Each report is P for a press or R for a release, then the decimal scan code, then the lock
    // state. Key code 0 has scan code 0x1E, so with Caps Lock on its press reads "P 30 3". An
    // event that is passed on adds nothing here.
    const char *reports;  // what the handler received, in order
    std::uint32_t keysAfter;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Sequence. Without it a failing test would print the row as raw bytes.
void PrintTo(const Sequence &s, std::ostream *os) {
    *os << s.name;
}

const Sequence kSequences[] = {
    {"KeyDownAndUp", false, 0, 0, {{kDown, 0, 0x100}, {kUp, 0, 0x100}}, "DD", "P 30 1, R 30 1", 0},
    {"CapsLockBitGivesState3", false, 0, 0, {{kDown, 0, 0x10100}}, "D", "P 30 3", 0},
    {"CommandShortcutStaysLocal",
     false,
     0,
     0,
     {{kFlags, 55, 0x100108}, {kDown, 48, 0x100108}, {kUp, 48, 0x100108}, {kFlags, 55, 0x100}},
     "PPPP",
     "",
     0},
    {"CommandShortcutGoesRemoteWithPassThrough",
     true,
     0,
     0,
     {{kFlags, 55, 0x100108}, {kDown, 48, 0x100108}, {kUp, 48, 0x100108}, {kFlags, 55, 0x100}},
     "DDDD",
     "P 107 1, P 15 1, R 15 1, R 107 1",
     0},
    {"RightCommandHeldKeepsKeysLocal",
     false,
     0,
     0,
     {{kFlags, 54, 0x100110}, {kDown, 0, 0x100110}},
     "PP",
     "",
     keyBit(54)},
    {"LeftAndRightShiftTrackedApart",
     false,
     0,
     0,
     {{kFlags, 56, 0x20102}, {kFlags, 60, 0x20106}, {kFlags, 60, 0x20102}, {kFlags, 56, 0x100}},
     "DDDD",
     "P 42 1, P 54 1, R 54 1, R 42 1",
     0},
    {"StaleControlClearedSilently",
     false,
     0,
     keyBit(59),
     {{kFlags, 56, 0x20102}, {kFlags, 56, 0x100}},
     "DD",
     "P 42 1, R 42 1",
     0},
    {"CapsLockOnThenOff",
     false,
     0,
     0,
     {{kFlags, 57, 0x10100}, {kFlags, 57, 0x100}},
     "DD",
     "P 58 3, R 58 3, P 58 1, R 58 1",
     0},
    {"FunctionKeyPassesUnreported", false, 0, 0, {{kFlags, 63, 0x800100}}, "P", "", 0},
    {"KeyCodes130And160StayLocal", false, 0, 0, {{kDown, 130, 0x100}, {kUp, 160, 0x100}}, "PP", "", 0},
    {"KeyCodesWithoutScanCodeReportedWithPassThrough",
     true,
     0,
     0,
     {{kDown, 130, 0x100}, {kDown, 160, 0x100}, {kDown, 155, 0x100}, {kUp, 65535, 0x100}},
     "DDDD",
     "P 0 1, P 0 1, P 0 1, R 0 1",
     0},
    // No modifier class bit: no modifier is held, Caps Lock on or not; the Shift the remote still
    // holds is released too.
    {"CapsBitBesidesNoModifierBitStillClears",
     false,
     0,
     0,
     {{kFlags, 56, 0x20102}, {kFlags, 59, 0x60103}, {kFlags, 59, 0x10100}},
     "DDD",
     "P 42 1, P 29 1, R 29 3, R 42 3",
     0},
    // The flags say that no modifier is down: whatever the key's state, this is its release.
    {"OptionWithNoModifierFlagsIsARelease", false, keyBit(58), 0, {{kFlags, 58, 0x100}}, "D", "R 56 1", 0},
    {"ClassBitAloneTogglesByTheKeysState",
     false,
     0,
     0,
     {{kFlags, 56, 0x20100}, {kFlags, 56, 0x20100}},
     "DD",
     "P 42 1, R 42 1",
     0},
    {"RightControlAndRightOption",
     false,
     0,
     0,
     {{kFlags, 62, 0x42100}, {kFlags, 61, 0xC2100}},
     "DD",
     "P 29 1, P 56 1",
     keyBit(62) | keyBit(61)},
    {"UserInputDisablePassesUnhandled",
     false,
     0,
     0,
     {{kCGEventTapDisabledByUserInput, 0, 0x100}},
     "P",
     "",
     0},
    {"UnknownTypePasses", false, 0, 0, {{kCGEventLeftMouseDown, 0, 0x100}}, "P", "", 0},
};

class FilterSequence : public BoundLoop, public ::testing::WithParamInterface<Sequence> {};

} // namespace

TEST_P(FilterSequence, ReportsDeletesAndTracksAsExpected) {
    const Sequence &s = GetParam();
    WindowRegistry::setFocus(*kep, 1);
    WindowRegistry::KeyboardPassThru(*kep, s.passThru);
    loop->serve();
    for (int keyCode = 54; keyCode <= 62; ++keyCode) {
        if ((s.keysBefore & keyBit(keyCode)) != 0) {
            loop->eventLoop().sides.set(keyCode, KeySide::Remote);
        } else if ((s.localBefore & keyBit(keyCode)) != 0) {
            loop->eventLoop().sides.set(keyCode, KeySide::Local);
        }
    }

    std::string outcomes;
    for (const Event &e : s.events) {
        outcomes += filterOnce(e.type, e.keyCode, e.flags);
    }
    EXPECT_EQ(outcomes, s.outcomes);
    EXPECT_EQ(calls(), s.reports);
    EXPECT_EQ(kep->m_modifierKeys.load(), s.keysAfter);
    // The pair flags say whether either key of the pair is down.
    const std::uint32_t k = s.keysAfter;
    EXPECT_EQ(kep->m_commandDown.load(), (k & (keyBit(54) | keyBit(55))) != 0);
    EXPECT_EQ(kep->m_shiftDown.load(), (k & (keyBit(56) | keyBit(60))) != 0);
    EXPECT_EQ(kep->m_optionDown.load(), (k & (keyBit(58) | keyBit(61))) != 0);
    EXPECT_EQ(kep->m_controlDown.load(), (k & (keyBit(59) | keyBit(62))) != 0);
    EXPECT_FALSE(env->ExceptionCheck());
}

// The row's name becomes part of the test's name, so it must be unique within the array and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Filter, FilterSequence, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// The filter in a loop's tap, which keeps where each key's down went: a release goes where its
// press went, whatever Command and pass-through say by then.
struct LoopSequence {
    const char *name;
    bool passThru;
    // A row starts with a new loop that has seen no press. One that opens with a release or an
    // autorepeat therefore stands for a key whose press went elsewhere.
    std::vector<Event> events;
    const char *outcomes;
    const char *reports;
};

void PrintTo(const LoopSequence &s, std::ostream *os) {
    *os << s.name;
}

// In KeyDownOfAKeyHeldRemotelyIsAPressEvenUnderCommand key 0 goes remote and Command stays local,
// yet the second down of key 0 is reported, because the remote still holds that key, and its up
// follows it. In NoModifierFlagsReleaseEveryModifierTheRemoteHolds key 63 itself passes, but its
// flags 0x100 show no modifier down, so this one event releases Shift (42) and then Control (29).
// Key codes from 256 up are not matched to an earlier press, so a lone up of 300 is still
// reported.
const LoopSequence kLoopSequences[] = {
    {"KeyDownAndUp", false, {{kDown, 0, 0x100}, {kUp, 0, 0x100}}, "DD", "P 30 1, R 30 1"},
    {"KeyUpOfAKeyNotPressedHereGoesToTheMac", false, {{kUp, 0, 0x100}}, "P", ""},
    {"AutorepeatOfAKeyNotPressedHereGoesToTheMacAndSoDoesItsUp",
     false,
     {{kDown, 0, 0x100, true}, {kDown, 0, 0x100, true}, {kUp, 0, 0x100}},
     "PPP",
     ""},
    {"AutorepeatOfAReportedKeyIsReported",
     false,
     {{kDown, 0, 0x100}, {kDown, 0, 0x100, true}, {kUp, 0, 0x100}},
     "DDD",
     "P 30 1, P 30 1, R 30 1"},
    {"KeyDownOfAKeyHeldRemotelyIsAPressEvenUnderCommand",
     false,
     {{kDown, 0, 0x100},
      {kFlags, 55, 0x100108},
      {kDown, 0, 0x100108},
      {kUp, 0, 0x100108},
      {kFlags, 55, 0x100}},
     "DPDDP",
     "P 30 1, P 30 1, R 30 1"},
    {"CommandShortcutStaysLocal",
     false,
     {{kFlags, 55, 0x100108}, {kDown, 48, 0x100108}, {kUp, 48, 0x100108}, {kFlags, 55, 0x100}},
     "PPPP",
     ""},
    {"CommandShortcutGoesRemoteWithPassThrough",
     true,
     {{kFlags, 55, 0x100108}, {kDown, 48, 0x100108}, {kUp, 48, 0x100108}, {kFlags, 55, 0x100}},
     "DDDD",
     "P 107 1, P 15 1, R 15 1, R 107 1"},
    {"ReleaseOfAModifierNotPressedHereGoesToTheMac", false, {{kFlags, 56, 0x100}}, "P", ""},
    {"ClassBitAloneIsDecidedByTheKeysSide",
     false,
     {{kFlags, 56, 0x20100}, {kFlags, 56, 0x20100}},
     "DD",
     "P 42 1, R 42 1"},
    {"OtherKeysDeviceBitMeansThisOneIsUp",
     false,
     {{kFlags, 56, 0x20102}, {kFlags, 60, 0x20106}, {kFlags, 56, 0x20104}, {kFlags, 60, 0x100}},
     "DDDD",
     "P 42 1, P 54 1, R 42 1, R 54 1"},
    {"NoModifierFlagsReleaseEveryModifierTheRemoteHolds",
     false,
     {{kFlags, 59, 0x40101}, {kFlags, 56, 0x60103}, {kFlags, 63, 0x100}},
     "DDP",
     "P 29 1, P 42 1, R 42 1, R 29 1"},
    {"KeyCodesFrom256UpFollowThePlainRules",
     false,
     {{kUp, 300, 0x100}, {kDown, 300, 0x100, true}},
     "DD",
     "R 0 1, P 0 1"},
    {"LocalOnlyKeyPressedWithPassThroughGoesRemote", true, {{kDown, 130, 0x100}}, "D", "P 0 1"},
};

// A parameterized fixture has a single parameter type, so the LoopSequence rows need a fixture
// apart from FilterSequence.
class LoopFilterSequence : public BoundProcessor, public ::testing::WithParamInterface<LoopSequence> {};

} // namespace

TEST_P(LoopFilterSequence, SendsEachReleaseWhereItsPressWent) {
    const LoopSequence &s = GetParam();
    LoopOnThisThread loop(*kep, env);
    WindowRegistry::setFocus(*kep, 1);
    WindowRegistry::KeyboardPassThru(*kep, s.passThru);
    loop.serve();

    std::string outcomes;
    for (const Event &e : s.events) {
        CGEventRef event = makeEvent(e.type, e.keyCode, e.flags);
        CGEventSetIntegerValueField(event, kCGKeyboardEventAutorepeat, e.repeat ? 1 : 0);
        CGEventRef result = cgEventCallback(nullptr, e.type, event, nullptr);
        outcomes += result == nullptr ? 'D' : (result == event ? 'P' : '?');
        CFRelease(event);
    }
    EXPECT_EQ(outcomes, s.outcomes);
    EXPECT_EQ(calls(), s.reports);
    EXPECT_FALSE(env->ExceptionCheck());
}

INSTANTIATE_TEST_SUITE_P(Filter, LoopFilterSequence, ::testing::ValuesIn(kLoopSequences),
                         [](const auto &info) { return std::string(info.param.name); });

using Filter = BoundLoop;

TEST_F(Filter, PassesEverythingUntouchedWithoutFocus) {
    // g_kep names this processor (the first one made) but its focus is off; then g_kep is null.
    ASSERT_EQ(g_kep.load(), kep);
    ASSERT_FALSE(kep->m_hasFocus.load());
    EXPECT_EQ(filterOnce(kDown, 0, 0x100), 'P');
    WindowRegistry::setFocus(*kep, 0);
    EXPECT_EQ(g_kep.load(), nullptr);
    EXPECT_EQ(filterOnce(kDown, 0, 0x100), 'P');
    EXPECT_EQ(filterOnce(kFlags, 56, 0x20102), 'P');
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(kep->m_modifierKeys.load(), 0u);
}

TEST_F(Filter, RecordsCapsLockFromEveryEventPastTheLocalOnlyKeys) {
    WindowRegistry::setFocus(*kep, 1);
    filterOnce(kFlags, 63, 0x10100); // unreported, but its flags still count
    EXPECT_TRUE(kep->m_capsLockOn.load());
    EXPECT_TRUE(WindowRegistry::getCapLocksKey());
    filterOnce(kDown, 130, 0x100); // key code 130 leaves before the flags are read
    EXPECT_TRUE(kep->m_capsLockOn.load());
    filterOnce(kUp, 0, 0x100);
    EXPECT_FALSE(kep->m_capsLockOn.load());
}

TEST_F(Filter, HandlerThatThrowsStillGetsTheNextKeys) {
    jvmtest::LocalRef<> throwing(env, jvmtest::newObject(env, "com/quorvel/kvm/testsupport/ThrowingHandler"));
    ASSERT_EQ(WindowRegistry::setCallbackObject(*kep, throwing, env), 0);
    remakeLoop(); // a loop reports to the handler bound when it began
    WindowRegistry::setFocus(*kep, 1);
    EXPECT_EQ(filterOnce(kDown, 0, 0x100), 'D');
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(filterOnce(kUp, 0, 0x100), 'D');
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(jvmtest::callString(env, throwing, "calls"), "P 30 1, R 30 1");
    EXPECT_EQ(calls(), ""); // the first handler was replaced
}

TEST(FilterWithoutHandler, FocusedProcessorWithNoHandlerPassesEverything) {
    KeyEventProcessor *kep = WindowRegistry::getInstanceForWindow(77);
    auto loop = std::make_unique<LoopOnThisThread>(*kep, jvmtest::env());
    WindowRegistry::setFocus(*kep, 1);
    char down = 0;
    char caps = 0;
    const std::string out = traced([&] {
        down = filterOnce(kDown, 0, 0x100);
        caps = filterOnce(kFlags, 57, 0x10100);
    });
    EXPECT_EQ(down, 'P');
    EXPECT_EQ(caps, 'P');
    EXPECT_EQ(out, "");
    EXPECT_FALSE(kep->m_capsLockOn.load());
    loop.reset();
    releaseAllProcessors();
}

// Only a tap's own loop switches it: back on after a time-out while its window has focus, left off
// without focus.
TEST_F(Filter, TimeOutSwitchesTheFocusedLoopsTapBackOn) {
    CFMachPortRef tap = kep->m_eventTap.load();
    ASSERT_NE(tap, nullptr);
    WindowRegistry::setFocus(*kep, 0);
    CGEventTapEnable(tap, false);
    EXPECT_EQ(filterOnce(kCGEventTapDisabledByTimeout, 0, 0x100), 'D');
    EXPECT_FALSE(CGEventTapIsEnabled(tap)) << "without focus the tap stays off";

    WindowRegistry::setFocus(*kep, 1);
    CGEventTapEnable(tap, false);
    EXPECT_EQ(filterOnce(kCGEventTapDisabledByTimeout, 0, 0x100), 'D');
    EXPECT_TRUE(CGEventTapIsEnabled(tap));
    EXPECT_EQ(calls(), "");
}

// Each key code the way the remote computer receives it, written out: key codes not listed have no
// scan code. The filter's sweep over every key code on every event type (BadInput/EveryKeyCode)
// takes its expected scan codes from scanCodeFor, which this pins.
TEST(ScanCodeTable, EveryKeyCodeHasItsScanCode) {
    const std::map<int, int> expected = {
        {0, 0x1E},   {1, 0x1F},   {2, 0x20},   {3, 0x21},   {4, 0x23},   {5, 0x22},   {6, 0x2C},
        {7, 0x2D},   {8, 0x2E},   {9, 0x2F},   {10, 0x56},  {11, 0x30},  {12, 0x10},  {13, 0x11},
        {14, 0x12},  {15, 0x13},  {16, 0x15},  {17, 0x14},  {18, 0x02},  {19, 0x03},  {20, 0x04},
        {21, 0x05},  {22, 0x07},  {23, 0x06},  {24, 0x0D},  {25, 0x0A},  {26, 0x08},  {27, 0x0C},
        {28, 0x09},  {29, 0x0B},  {30, 0x1B},  {31, 0x18},  {32, 0x16},  {33, 0x1A},  {34, 0x17},
        {35, 0x19},  {36, 0x1C},  {37, 0x26},  {38, 0x24},  {39, 0x28},  {40, 0x25},  {41, 0x27},
        {42, 0x2B},  {43, 0x33},  {44, 0x35},  {45, 0x31},  {46, 0x32},  {47, 0x34},  {48, 0x0F},
        {49, 0x39},  {50, 0x29},  {51, 0x0E},  {52, 0x9C},  {53, 0x01},  {54, 0x6C},  {55, 0x6B},
        {56, 0x2A},  {57, 0x3A},  {58, 0x38},  {59, 0x1D},  {60, 0x36},  {61, 0x38},  {62, 0x1D},
        {64, 0x80},  {65, 0x53},  {67, 0x37},  {69, 0x4E},  {71, 0x45},  {75, 0x35},  {76, 0x1C},
        {78, 0x4A},  {79, 0x81},  {80, 0x82},  {81, 0x0D},  {82, 0x52},  {83, 0x4F},  {84, 0x50},
        {85, 0x51},  {86, 0x4B},  {87, 0x4C},  {88, 0x4D},  {89, 0x47},  {91, 0x48},  {92, 0x49},
        {93, 0x7D},  {94, 0x73},  {96, 0x3F},  {97, 0x40},  {98, 0x41},  {99, 0x3D},  {100, 0x42},
        {101, 0x43}, {102, 0x29}, {103, 0x57}, {104, 0x29}, {105, 0x7C}, {106, 0x7F}, {107, 0x46},
        {109, 0x44}, {110, 0x5D}, {111, 0x58}, {113, 0x7E}, {114, 0x52}, {115, 0x59}, {116, 0x5B},
        {117, 0x63}, {118, 0x3E}, {119, 0x5F}, {120, 0x3C}, {121, 0x61}, {122, 0x3B}, {123, 0x5C},
        {124, 0x5E}, {125, 0x60}, {126, 0x5A}, {144, 0x3C}, {145, 0x3B}, {154, 0x3D},
    };
    // A std::map silently keeps just one of two entries with the same key, so the count catches a
    // key code listed twice as well as one left out.
    ASSERT_EQ(expected.size(), 118u);
    // Key codes are 16 bits wide, so the loop covers the whole range. ASSERT stops at the first
    // mismatch, where EXPECT could print tens of thousands of failures.
    for (int keyCode = 0; keyCode <= 65535; ++keyCode) {
        const auto entry = expected.find(keyCode);
        ASSERT_EQ(KeyEventProcessor::scanCodeFor(keyCode), entry == expected.end() ? 0 : entry->second)
            << "key code " << keyCode;
    }
    // A negative key code has to yield 0, the answer for no scan code, rather than serve as an
    // index into the table.
    EXPECT_EQ(KeyEventProcessor::scanCodeFor(-1), 0);
}

// The table as a whole: the keys that report a code, each code one byte, and the codes the remote
// computer receives from more than one key (it cannot tell those keys apart).
struct SharedScanCode {
    std::uint16_t scanCode;
    const char *keys; // key code and name of each, in key code order
};

// Three key codes, 50, 102 and 104, report 0x29, so its text joins three entries. Each text must
// match the one the test builds character for character, including the ", " between entries.
const SharedScanCode kSharedScanCodes[] = {
    {0x0D, "24 Equal, 81 Keypad Equals"},   {0x1C, "36 Return, 76 Keypad Enter"},
    {0x1D, "59 Control, 62 Right Control"}, {0x29, "50 Grave, 102 JIS Eisu, 104 JIS Kana"},
    {0x35, "44 Slash, 75 Keypad Divide"},   {0x38, "58 Option, 61 Right Option"},
    {0x3B, "122 F1, 145 Unknown"},          {0x3C, "120 F2, 144 Unknown"},
    {0x3D, "99 F3, 154 Unknown"},           {0x52, "82 Keypad 0, 114 Help"},
};

TEST(ScanCodeTable, KeysWithACodeAndTheCodesTheyShare) {
    int withCode = 0;
    std::map<std::uint16_t, std::string> keysOf;
    for (unsigned keyCode = 0; keyCode < g_aDarwinToSet1.size(); ++keyCode) {
        const std::uint16_t scanCode = g_aDarwinToSet1[keyCode];
        const ScanCodeRow *row = scancode::rowOf(keyCode);
        // A key code without a row counts as scan code 0, so the array and the rows must agree on
        // the gaps as well as on the codes.
        EXPECT_EQ(scanCode, row != nullptr ? row->scanCode : 0) << "key code " << keyCode;
        EXPECT_LE(scanCode, 0xFF) << "key code " << keyCode;
        if (scanCode == 0) {
            continue;
        }
        // The EXPECT above lets the test go on with a null row, so this check has to stop it
        // before row->name is read.
        ASSERT_NE(row, nullptr) << "key code " << keyCode;
        ++withCode;
        std::string &keys = keysOf[scanCode];
        // Key codes rise through the loop, so the entries come out in ascending order: 36 and then
        // 76 give "36 Return, 76 Keypad Enter".
        keys += (keys.empty() ? "" : ", ") + std::to_string(keyCode) + " " + row->name;
    }
    EXPECT_EQ(withCode, 118);
    std::map<std::uint16_t, std::string> shared;
    for (const auto &[scanCode, keys] : keysOf) {
        // A comma is taken as the sign of a joined list, which holds as long as no row's name
        // contains one.
        if (keys.find(',') != std::string::npos) {
            shared[scanCode] = keys;
        }
    }
    std::map<std::uint16_t, std::string> expected;
    for (const SharedScanCode &s : kSharedScanCodes) {
        expected[s.scanCode] = s.keys;
    }
    // Comparing whole maps fails on a shared code that is missing as well as on a new one. The
    // maps sort by scan code, so the order of kSharedScanCodes does not matter.
    EXPECT_EQ(shared, expected);
}

TEST_F(Filter, TracesEachStepOfAKeyDown) {
    WindowRegistry::setFocus(*kep, 1);
    const std::string out = traced([] { filterOnce(kDown, 0, 0x10100); });
    EXPECT_EQ(out, "cgEventCallback:  Start ***********\n"
                   "cgEventCallback: keycode...0 eventType 10\n"
                   "cgEventCallback: capsLock oncgEventCallback: caps lock status...2 lockkeystate::3\n"
                   "cgEventCallback: Type: key down\n"
                   "KeyEventProcessor::notifyKeyPressed: keyCode 0 ScanCode 30 caps/numLock 3 vvvvvv\n"
                   "cgEventCallback: End***********\n");
}

TEST_F(Filter, TracesTheLocalOnlyKeyAndTheTimeOut) {
    WindowRegistry::setFocus(*kep, 1);
    const std::string out = traced([] {
        filterOnce(kDown, 160, 0x100);
        filterOnce(kCGEventTapDisabledByTimeout, 0, 0x100);
    });
    EXPECT_EQ(out, "cgEventCallback:  Start ***********\n"
                   "cgEventCallback: keycode...160 eventType 10\n"
                   "cgEventCallback:  Start ***********\n"
                   "cgEventCallback: *********** EVENT TAP DISABLED BY TIMEOUT ***********\n"
                   "cgEventCallback: End***********\n");
}

// The trace keeps the key code the event delivered; the scan code is the one the remote gets.
TEST_F(Filter, TracesAnIsoKeyWithItsDeliveredKeyCodeAndThePrintedKeysScanCode) {
    LoopOnThisThread loop(*kep, env);
    WindowRegistry::setFocus(*kep, 1);
    CGEventRef event = makeEvent(kDown, 10, 0x100);
    CGEventSetIntegerValueField(event, kCGKeyboardEventKeyboardType, 205);
    const std::string out =
        traced([&] { EXPECT_EQ(cgEventCallback(nullptr, kDown, event, nullptr), nullptr); });
    CFRelease(event);
    EXPECT_EQ(linesStartingWith(out, {"cgEventCallback: keycode", "KeyEventProcessor::"}),
              "cgEventCallback: keycode...10 eventType 10\n"
              "KeyEventProcessor::notifyKeyPressed: keyCode 10 ScanCode 41 caps/numLock 1 vvvvvv\n");
    EXPECT_EQ(calls(), "P 41 1");
}
