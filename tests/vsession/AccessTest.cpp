// The Accessibility permission as the session models it: the dialog asked for and counted, the
// answers of the 10.15 calls, what an untrusted process's active tap is given, and the option
// dictionary's references. Each case runs in a process of its own under CTest.
#include "SessionHarness.h"

#include "ListedTaps.h"

namespace {

constexpr CGEventMask kKeyBits = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp);

bool askWithPrompt(bool prompt) {
    const void *keys[] = {kAXTrustedCheckOptionPrompt};
    const void *values[] = {prompt ? kCFBooleanTrue : kCFBooleanFalse};
    CFDictionaryRef options =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(CFDictionaryGetValue(options, kAXTrustedCheckOptionPrompt), values[0]);
    const bool trusted = AXIsProcessTrustedWithOptions(options);
    CFRelease(options);
    return trusted;
}

CFMachPortRef activeTap(CGEventMask mask) {
    return CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, mask,
                            vstest::probeCallback, nullptr);
}

void tearDown(CFMachPortRef tap) {
    CGEventTapEnable(tap, false);
    CFMachPortInvalidate(tap);
    CFRelease(tap);
}

// The answer is that of the moment; the dialog is counted, each ask anew, and only while missing.
TEST(Access, APromptIsAskedForWithoutChangingTheAnswer) {
    VirtualSessionTakeAccessibilityPrompts();
    const struct {
        bool granted;
        bool prompt;
        int prompts;
    } rows[] = {{true, true, 0}, {true, false, 0}, {false, false, 0}, {false, true, 1}};
    for (const auto &row : rows) {
        VirtualSessionUserSetsAccessibility(row.granted);
        EXPECT_EQ(askWithPrompt(row.prompt), row.granted);
        EXPECT_EQ(AXIsProcessTrusted(), row.granted);
        EXPECT_EQ(CGPreflightPostEventAccess(), row.granted);
        EXPECT_EQ(VirtualSessionTakeAccessibilityPrompts(), row.prompts) << row.granted << row.prompt;
        EXPECT_EQ(CGRequestPostEventAccess(), row.granted);
        EXPECT_EQ(VirtualSessionTakeAccessibilityPrompts(), row.granted ? 0 : 1);
    }
    EXPECT_FALSE(askWithPrompt(true));
    EXPECT_FALSE(askWithPrompt(true));
    EXPECT_EQ(VirtualSessionTakeAccessibilityPrompts(), 2);
    EXPECT_FALSE(AXIsProcessTrustedWithOptions(nullptr));
    EXPECT_EQ(VirtualSessionTakeAccessibilityPrompts(), 0);
    VirtualSessionUserSetsAccessibility(true);

    // Input Monitoring, a permission of its own: granted at start.
    EXPECT_TRUE(CGPreflightListenEventAccess());
    VirtualSessionUserSetsInputMonitoring(false);
    EXPECT_FALSE(CGRequestListenEventAccess());
    EXPECT_EQ(VirtualSessionTakeInputMonitoringPrompts(), 1);
    EXPECT_TRUE(AXIsProcessTrusted());
    VirtualSessionUserSetsInputMonitoring(true);
}

// Untrusted: refused, or made without its key bits (listed so), refused when nothing is left; the
// first keyboard tap opens the dialog, once.
TEST(Access, AnUntrustedActiveTapIsRefusedOrLosesItsKeyBits) {
    VirtualSessionTakeAccessibilityPrompts();
    VirtualSessionUserSetsAccessibility(false);
    EXPECT_EQ(activeTap(vstest::kKeyEvents), nullptr);
    EXPECT_EQ(VirtualSessionTakeAccessibilityPrompts(), 1);
    EXPECT_EQ(activeTap(vstest::kKeyEvents), nullptr);
    EXPECT_EQ(VirtualSessionTakeAccessibilityPrompts(), 0);

    VirtualSessionSetUntrustedTapKeysCleared(true);
    CFMachPortRef tap = activeTap(vstest::kKeyEvents);
    ASSERT_NE(tap, nullptr);
    const uint32_t id = VirtualSessionTapID(tap);
    bool listed = false;
    for (const CGEventTapInformation &info : testsupport::listedTaps()) {
        if (info.eventTapID == id) {
            listed = true;
            EXPECT_EQ(info.eventsOfInterest, vstest::kKeyEvents & ~kKeyBits);
        }
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(activeTap(kKeyBits), nullptr) << "nothing left of the mask";
    CFMachPortRef watching =
        CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly, kKeyBits,
                         vstest::probeCallback, nullptr);
    ASSERT_NE(watching, nullptr) << "watching needs no trust";
    tearDown(watching);

    // Granted later: a new tap gets its mask; the one made before keeps what it was given.
    VirtualSessionUserSetsAccessibility(true);
    CFMachPortRef granted = activeTap(vstest::kKeyEvents);
    ASSERT_NE(granted, nullptr);
    for (const CGEventTapInformation &info : testsupport::listedTaps()) {
        if (info.eventTapID == VirtualSessionTapID(granted)) {
            EXPECT_EQ(info.eventsOfInterest, vstest::kKeyEvents);
        }
        if (info.eventTapID == id) {
            EXPECT_EQ(info.eventsOfInterest, vstest::kKeyEvents & ~kKeyBits);
        }
    }
    tearDown(granted);
    tearDown(tap);
    VirtualSessionSetUntrustedTapKeysCleared(false);
}

// Made with the CFType call-backs, a dictionary holds its keys and values and frees itself at zero.
TEST(Access, ADictionaryHoldsItsValues) {
    CGEventRef event = CGEventCreate(nullptr);
    const void *keys[] = {kAXTrustedCheckOptionPrompt};
    const void *values[] = {event};
    CFDictionaryRef dictionary =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    CFRelease(event); // the dictionary's reference keeps it
    EXPECT_EQ(CGEventGetType(
                  static_cast<CGEventRef>(const_cast<void *>(CFDictionaryGetValue(dictionary, keys[0])))),
              CGEventGetType(event));
    EXPECT_EQ(CFDictionaryGetValue(dictionary, kCFBooleanTrue), nullptr);
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    CFRelease(dictionary);
    EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 1, nullptr, nullptr), nullptr);
}

} // namespace
