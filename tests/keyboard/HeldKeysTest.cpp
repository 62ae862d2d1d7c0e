// The remote computer's keys follow the user's hands: viewer windows registered on threads of their
// own, keys typed into the virtual session at the HID level with the flags a Mac keyboard gives,
// and, for each sequence, what the remote computer got (on which thread) and what the Mac saw.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "Hands.h"

namespace {

using hands::Keyboard;
using hands::kWaitMs;
using hands::Mac;
using hands::Window;

// ---- The sequences --------------------------------------------------------------------------------

// Steps, separated by "; ":
//   down K, up K, repeat K   a key (virtual key code K) goes down, up, or autorepeats
//   mod K                    modifier K goes down if up, up if down; caps switches Caps Lock
//   flags K F                a flags-changed event of key code K with flags F (hex), as posted
//   focus on|off|other       setProcessMacMessages for the window (other: for the second window)
//   pass on|off              setPassthroughEnabled for the window
//   stall, resume            the window's handler blocks at its next report; lets it go again
//   userdisable              the session switches the window's tap off for user input
//   secure on|off            secure event input (the window's loop looks at it every 100 ms)
//   unregister, end          unregisterWindowById; the window's event loop ends
//   led N                    getLEDKeyStatus answers N
//   keyboard T               the keyboard's gestalt type from now on (204 ANSI, 205 ISO, 206 JIS)
struct Sequence {
    const char *name;
    const char *steps;
    const char *remote; // what the window's handler got
    const char *mac;    // what reached the local applications
    const char *other;  // what the second window's handler got
};

void PrintTo(const Sequence &s, std::ostream *os) {
    *os << s.name;
}

const Sequence kSequences[] = {
    // 1. A key held as focus leaves is released to the remote; its key-up goes to the Mac.
    {"KeyHeldAsFocusLeaves", "down 0; focus off; up 0", "P 30 1, R 30 1", "up 0", ""},
    {"KeyHeldAsFocusMovesToAnotherWindow", "down 0; focus other; up 0", "P 30 1, R 30 1", "up 0", ""},
    // 2. A modifier held as focus arrives went down on the Mac, and comes up there.
    {"ShiftHeldAsFocusArrives", "focus off; mod 56; focus on; mod 56; down 0; up 0", "P 30 1, R 30 1",
     "flags 56, flags 56", ""},
    {"CommandHeldAsFocusArrivesKeepsItsShortcutsLocal", "focus off; mod 55; focus on; down 48; up 48; mod 55",
     "", "flags 55, down 48, up 48, flags 55", ""},
    // 3. A key pressed before Command comes up on the remote.
    {"KeyReleasedWhileCommandIsDown", "down 0; mod 55; up 0; mod 55", "P 30 1, R 30 1", "flags 55, flags 55",
     ""},
    // 4. Pass-through switched while Command is held: its release goes where its press went.
    {"PassThroughOffWhileCommandIsHeld", "pass on; mod 55; pass off; mod 55", "P 107 1, R 107 1", "", ""},
    {"PassThroughOnWhileCommandIsHeld", "mod 55; pass on; mod 55", "", "flags 55, flags 55", ""},
    // 5. Flags 0x100 say that no modifier is down: the remote is told of those it holds.
    {"NoModifierFlagsReleaseTheRemotesModifiers", "mod 56; mod 59; flags 0 100",
     "P 42 1, P 29 1, R 42 1, R 29 1", "flags 0", ""},
    {"ModifierDirectionComesFromItsOwnBit", "mod 56; mod 60; mod 56; mod 60",
     "P 42 1, P 54 1, R 42 1, R 54 1", "", ""},
    // 6. A key held while the tap is off ends on the remote; the rest of it goes to the Mac.
    {"KeyHeldThroughATimeOut", "down 0; stall; down 11; up 0; resume; repeat 11; up 11",
     "P 30 1, P 48 1, R 30 1, R 48 1", "down 11, up 0, down 11, up 11", ""},
    {"KeyHeldAsTheTapIsDisabledByUserInput", "down 0; userdisable; up 0", "P 30 1, R 30 1", "up 0", ""},
    // 7. Unregistering the window and the end of its loop release what the remote holds.
    {"KeyHeldAsTheWindowIsUnregistered", "down 0; unregister; up 0; down 11; up 11",
     "P 30 1, R 30 1, P 48 1, R 48 1", "", ""},
    {"KeyHeldAsTheLoopEnds", "down 0; end; up 0", "P 30 1, R 30 1", "up 0", ""},
    // 8. Caps Lock is read from the keyboard when focus arrives and after a time-out.
    {"CapsLockReadAsFocusArrives", "focus off; caps; focus on; led 1; down 0; up 0; caps; led 0",
     "P 30 3, R 30 3, P 58 1, R 58 1", "flags 57", ""},
    {"CapsLockReadAfterATimeOut", "stall; down 0; caps; resume; led 1; up 0; caps",
     "P 30 1, R 30 1, P 58 1, R 58 1", "down 0, flags 57, up 0", ""},
    // 9. Secure event input hides key-downs and key-ups from every tap.
    {"KeyHeldAsSecureInputComesOn", "down 0; secure on; up 0; secure off; down 0; up 0",
     "P 30 1, R 30 1, P 30 1, R 30 1", "up 0", ""},
    {"KeyPressedUnderSecureInputStaysLocal", "secure on; down 11; secure off; repeat 11; up 11", "",
     "down 11, down 11, up 11", ""},
    // On an ISO keyboard the key left of 1 comes as key code 10 and the key beside left Shift as 50:
    // the remote gets them as printed (0x29 and 0x56); the Mac gets the events as they came.
    {"IsoKeysReachTheRemoteAsPrinted", "keyboard 205; down 10; up 10; down 50; up 50",
     "P 41 1, R 41 1, P 86 1, R 86 1", "", ""},
    {"AnsiKeysAsDelivered", "keyboard 204; down 10; up 10; down 50; up 50", "P 86 1, R 86 1, P 41 1, R 41 1",
     "", ""},
    {"JisKeysAsDelivered", "keyboard 206; down 10; up 10; down 50; up 50", "P 86 1, R 86 1, P 41 1, R 41 1",
     "", ""},
    {"IsoKeysGoToTheMacUnchanged", "keyboard 205; focus off; down 10; up 10; down 50; up 50", "",
     "down 10, up 10, down 50, up 50", ""},
    {"OtherKeysOfAnIsoKeyboardUnchanged", "keyboard 205; down 0; up 0; down 6; up 6",
     "P 30 1, R 30 1, P 44 1, R 44 1", "", ""},
    {"IsoKeyHeldAsFocusLeavesIsReleasedAsPrinted", "keyboard 205; down 10; focus off; up 10",
     "P 41 1, R 41 1", "up 10", ""},
    // Autorepeats of a reported key are reported; the batch order and lock state.
    {"AutorepeatOfAReportedKey", "down 0; repeat 0; up 0", "P 30 1, P 30 1, R 30 1", "", ""},
    {"ReleasesComeKeysFirstThenModifiersWithTheCapsLockState",
     "caps; mod 59; down 6; mod 56; down 0; focus off",
     "P 58 3, R 58 3, P 29 3, P 44 3, P 42 3, P 30 3, "
     "R 30 3, R 44 3, R 42 3, R 29 3",
     "", ""},
};

using HeldKeys = hands::SequenceTable<Sequence>;

} // namespace

TEST_P(HeldKeys, TheRemoteReleasesWhatTheUserReleases) {
    const Sequence &s = GetParam();
    JNIEnv *env = jvmtest::env();
    Mac mac;
    Window window(0x4710);
    Window other(0x4720);
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, window.id(), JNI_TRUE);
    hands::settle();
    Keyboard keyboard;

    bool stalled = false; // a stalled handler keeps its loop busy until it is resumed
    std::thread clock;    // passes the tap time-out once the stalled report began
    hands::forEachStep(s.steps, [&](const std::string &verb, const std::string &arg,
                                    const std::string &arg2) {
        if (hands::typeStep(keyboard, verb, arg, arg2)) {
            return;
        }
        if (verb == "focus") {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(
                env, nullptr, arg == "other" ? other.id() : window.id(), arg == "off" ? JNI_FALSE : JNI_TRUE);
        } else if (verb == "pass") {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(env, nullptr, window.id(),
                                                                                arg == "on");
        } else if (verb == "stall" || verb == "resume") {
            stalled = verb == "stall";
            jclass cls = env->GetObjectClass(window.handler());
            env->CallVoidMethod(window.handler(),
                                env->GetMethodID(cls, verb == "stall" ? "blockNext" : "release", "()V"));
            EXPECT_FALSE(jvmtest::takeException(env));
            env->DeleteLocalRef(cls);
            if (stalled) {
                JavaVM *vm = nullptr;
                env->GetJavaVM(&vm);
                clock = std::thread([&window, vm, before = window.reports()] {
                    JNIEnv *own = nullptr;
                    vm->AttachCurrentThread(reinterpret_cast<void **>(&own), nullptr);
                    // A report that never comes fails the sequence's expectations; the guard only
                    // keeps the test from hanging.
                    testsupport::eventually(
                        [&] { return jvmtest::callString(own, window.handler(), "calls") != before; },
                        std::chrono::milliseconds(kWaitMs));
                    vm->DetachCurrentThread();
                    VirtualSessionAdvanceClock(300);
                });
            } else if (clock.joinable()) {
                clock.join();
            }
        } else if (verb == "userdisable") {
            ProcessorPin pin;
            VirtualSessionDisableTapByUserInput(
                WindowRegistry::getInstanceForWindow(window.id(), &pin)->m_eventTap.load());
        } else if (verb == "secure") {
            VirtualSessionSetSecureInput(arg == "on");
            hands::letTheLoopLook();
        } else if (verb == "unregister") {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(env, nullptr, window.id());
        } else if (verb == "end") {
            window.end();
        } else if (verb == "keyboard") {
            VirtualSessionSetKeyboardType(static_cast<std::int16_t>(std::stoi(arg)));
        } else if (verb == "led") {
            EXPECT_EQ(
                Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLEDKeyStatus(env, nullptr, window.id(), 0),
                std::stoi(arg));
        } else {
            FAIL() << "unknown step";
        }
        if (!stalled) {
            hands::settle();
        }
    });
    if (clock.joinable()) {
        clock.join();
    }
    EXPECT_EQ(window.reports(), s.remote);
    EXPECT_EQ(other.reports(), s.other);
    EXPECT_EQ(mac.take(), s.mac);
    EXPECT_TRUE(window.reportedOnItsThread());
    EXPECT_TRUE(other.reportedOnItsThread());
    EXPECT_FALSE(jvmtest::takeException(env));
}

INSTANTIATE_TEST_SUITE_P(Sequences, HeldKeys, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });
