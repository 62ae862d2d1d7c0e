// Registrations from start to end, as a viewer makes them: several of one window, loops that start
// while their window has focus, loops that end in any order, endEventLoop, and the taps they leave
// (or do not leave) in the system. For each sequence: what each registration's handler got, what the
// Mac got, and that every report came on its registration's own thread.
#include <dirent.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Hands.h"
#include "ListedTaps.h"
#include "keyboard/Registration.h"
#include "keyboard/WindowRegistry.h"

namespace {

using hands::Keyboard;
using hands::kWaitMs;
using hands::Mac;
using hands::Window;

constexpr long long kWindowA = 0x4810;
constexpr long long kWindowB = 0x4820;

using testsupport::listedTaps;

// The process's threads by name, the JVM's own compiler and collector threads left out: the JVM
// starts more of those as it warms up.
std::multiset<std::string> threads() {
    std::multiset<std::string> names;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("C1 Comp", 0) != 0 && name.rfind("C2 Comp", 0) != 0 &&
                name.rfind("GC Thread", 0) != 0 && name.rfind("G1 ", 0) != 0) {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

// Steps, separated by "; ":
//   register A|B             a new registration of window A or B on a thread of its own (A1, A2, ...)
//   end An                   that registration's loop is stopped (a stop from another thread)
//   endloop A|B              endEventLoop for the window; every registration of it returns
//   focus A|B|off            setProcessMacMessages: the window gets focus, or none has it
//   pass on|off              setPassthroughEnabled for window A
//   down K, up K, mod K      keys, as in the hands table (a modifier goes down if up, up if down)
//   timeout, userdisable     the session disables window A's current tap for a time-out, for user input
//   advance MS               the simulated clock moves on
//   wallclock S              the date is set S seconds from the clock (0 puts it back)
//   secure on|off            secure event input (the acting loop looks at it every 100 ms)
//   tapon A|B, tapoff A|B    the window's current tap is listed enabled, disabled
struct Sequence {
    const char *name;
    const char *steps;
    const char *got; // "A1 [...] A2 [...] B1 [...] mac [...]", every registration in the order made
};

void PrintTo(const Sequence &s, std::ostream *os) {
    *os << s.name;
}

const Sequence kSequences[] = {
    // A loop that starts while its window has focus reads the keyboard at its start: Command held
    // went to the Mac, so Cmd-Tab does too.
    {"FocusGivenBeforeTheRegistration", "focus A; mod 55; register A; tapon A; down 48; up 48; mod 55",
     "A1 [] mac [flags 55, down 48, up 48, flags 55]"},
    {"ASecondRegistrationOfAFocusedWindow",
     "register A; focus A; mod 55; register A; down 48; up 48; mod 55; down 0; up 0",
     "A1 [] A2 [P 30 1, R 30 1] mac [flags 55, down 48, up 48, flags 55]"},
    // The newest registration acts; when it ends the newest still running takes over and reads the
    // keyboard: a key held across the hand-over was released by the loop that ended, and its key-up
    // goes nowhere.
    {"TheNewestActsAndTheOneBeforeTakesOver",
     "register A; focus A; register A; down 0; end A2; up 0; down 11; up 11",
     "A1 [P 48 1, R 48 1] A2 [P 30 1, R 30 1] mac []"},
    {"AnEndedLoopNeverTakesOver",
     "register A; register A; register A; focus A; end A2; end A3; tapon A; down 0; up 0",
     "A1 [P 30 1, R 30 1] A2 [] A3 [] mac []"},
    {"TheLoopTakingOverLooksAtSecureInput",
     "register A; register A; focus A; end A2; down 0; secure on; up 0; secure off",
     "A1 [P 30 1, R 30 1] A2 [] mac [up 0]"},
    {"AnOlderLoopEndingChangesNothing", "register A; register A; focus A; down 0; end A1; up 0",
     "A1 [] A2 [P 30 1, R 30 1] mac []"},
    // A key the older loop reported and released as the newer began is the newer's Mac key by its
    // reading; the older loop's end hands on that the remote got its press, so its autorepeats and
    // key-up go nowhere, never to the Mac.
    {"AKeyReleasedAsANewerLoopBeganStaysReleasedOnceTheOlderEnds",
     "register A; focus A; down 0; register A; repeat 0; end A1; repeat 0; up 0",
     "A1 [P 30 1, R 30 1] A2 [] mac []"},
    // The same for a local-only key reported under pass-through: once pass-through is off its
    // key-up is the plain rules' Mac key, but it follows its press, which the older loop reported,
    // and goes nowhere. Left published, it would make a later loop taking over delete the key-up of
    // the next press, which went to the Mac.
    {"ALocalOnlyKeyReportedByAnOlderLoopThatEndedGoesNowhereWithoutPassThrough",
     "register A; pass on; focus A; down 160; register A; pass off; end A1; up 160; register A; down 160; "
     "end A3; up 160",
     "A1 [P 0 1, R 0 1] A2 [] A3 [] mac [down 160, up 160]"},
    // A loop whose tap user input left off cannot know whether a key it released stayed down:
    // Control came up and went down again to the Mac past its tap, and its key-up goes there too
    // once the older loop takes the window over.
    {"ALoopLeftOffHandsOnNoReleasedKey",
     "register A; register A; focus A; userdisable; userdisable; mod 59; userdisable; tapoff A; mod 59; mod "
     "59; end A2; mod 59",
     "A1 [] A2 [P 29 1, R 29 1] mac [flags 59, flags 59, flags 59]"},
    // A Command key posted with its class bit alone (as programs post it): its side tells its way.
    {"FocusGainWithAPostedCommandShortcut",
     "register A; register B; focus A; flags 55 100100; down 48; up 48; flags 55 100; down 0; up 0",
     "A1 [P 30 1, R 30 1] B1 [] mac [flags 55, down 48, up 48, flags 55]"},
    // A tap listens only while its window has focus.
    {"TheTapIsOffWithoutFocus", "register A; tapoff A; down 0; up 0; focus A; tapon A; down 0; up 0",
     "A1 [P 30 1, R 30 1] mac [down 0, up 0]"},
    {"FocusLeavingSendsItsBatchThenTheTapGoesOff", "register A; focus A; down 0; focus off; tapoff A; up 0",
     "A1 [P 30 1, R 30 1] mac [up 0]"},
    {"FocusMovingSwitchesTheTaps",
     "register A; register B; focus A; tapon A; tapoff B; focus B; tapoff A; tapon B; down 0; up 0",
     "A1 [] B1 [P 30 1, R 30 1] mac []"},
    // endEventLoop ends every loop of the window, releasing what it holds.
    {"EndEventLoopEndsEveryLoopOfTheWindow", "register A; register A; focus A; down 0; endloop A; up 0",
     "A1 [] A2 [P 30 1, R 30 1] mac [up 0]"},
    {"EndEventLoopLeavesOtherWindowsAlone", "register A; register B; focus B; endloop A; down 0; up 0",
     "A1 [] B1 [P 30 1, R 30 1] mac []"},
    // The system's disables: a time-out and user input are made up for and the tap goes on again.
    {"TimeOutReEnables", "register A; focus A; down 0; timeout; tapon A; up 0; down 11; up 11",
     "A1 [P 30 1, R 30 1, P 48 1, R 48 1] mac [up 0]"},
    {"UserInputReEnables", "register A; focus A; down 0; userdisable; tapon A; up 0; down 11; up 11",
     "A1 [P 30 1, R 30 1, P 48 1, R 48 1] mac [up 0]"},
    {"TheThirdUserInputDisableInTenSecondsLeavesItOff",
     "register A; focus A; userdisable; userdisable; tapon A; userdisable; tapoff A; down 0; up 0; focus "
     "off; "
     "focus A; tapon A; down 11; up 11",
     "A1 [P 48 1, R 48 1] mac [down 0, up 0]"},
    // Focus arriving starts the user-input count afresh: after two disables, focus leaving and
    // coming back, one more disable is the first of a new count, and the tap goes on again.
    {"FocusArrivingStartsTheUserInputCountAfresh",
     "register A; focus A; userdisable; userdisable; focus off; focus A; userdisable; tapon A; down 0; up 0",
     "A1 [P 30 1, R 30 1] mac []"},
    // The ten seconds are counted on the uptime clock: the date set back an hour does not make a
    // disable 20 s later the third within ten seconds.
    {"TheUserInputCountIgnoresTheDateBeingSetBack",
     "register A; focus A; userdisable; userdisable; advance 20000; wallclock -3600; userdisable; tapon A; "
     "down 0; up 0",
     "A1 [P 30 1, R 30 1] mac []"},
    // The modifier safety net: flags with no modifier class bit release what the remote holds, Caps
    // Lock on or not.
    {"NoModifierBitWithCapsLockOnReleasesModifiers", "register A; focus A; caps; mod 56; flags 57 10100",
     "A1 [P 58 3, R 58 3, P 42 3, P 58 3, R 58 3, R 42 3] mac []"},
};

using Registrations = hands::SequenceTable<Sequence>;

CFMachPortRef currentTap(long long window) {
    ProcessorPin pin;
    return WindowRegistry::getInstanceForWindow(window, &pin)->m_eventTap.load();
}

bool listedEnabled(CFMachPortRef tap) {
    const std::uint32_t id = VirtualSessionTapID(tap);
    for (const CGEventTapInformation &info : listedTaps()) {
        if (info.eventTapID == id) {
            return info.enabled;
        }
    }
    ADD_FAILURE() << "the tap is not listed";
    return false;
}

} // namespace

TEST_P(Registrations, EachRegistrationGetsWhatTheUserTyped) {
    const Sequence &s = GetParam();
    JNIEnv *env = jvmtest::env();
    Mac mac;
    Keyboard keyboard;
    std::vector<std::pair<std::string, std::unique_ptr<Window>>> registrations;
    auto windowOf = [](const std::string &name) { return name[0] == 'B' ? kWindowB : kWindowA; };
    auto find = [&](const std::string &name) -> Window & {
        for (auto &r : registrations) {
            if (r.first == name) {
                return *r.second;
            }
        }
        ADD_FAILURE() << "no registration " << name;
        return *registrations.front().second;
    };

    hands::forEachStep(s.steps, [&](const std::string &verb, const std::string &arg,
                                    const std::string &arg2) {
        if (verb == "register") {
            int n = 1;
            for (auto &r : registrations) {
                n += r.first[0] == arg[0] ? 1 : 0;
            }
            registrations.emplace_back(arg + std::to_string(n), std::make_unique<Window>(windowOf(arg)));
        } else if (verb == "end") {
            find(arg).end();
        } else if (verb == "endloop") {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(env, nullptr, windowOf(arg));
            for (auto &r : registrations) {
                if (r.first[0] == arg[0]) {
                    r.second->join();
                }
            }
        } else if (verb == "focus") {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(
                env, nullptr, arg == "off" ? kWindowA : windowOf(arg), arg == "off" ? JNI_FALSE : JNI_TRUE);
        } else if (verb == "pass") {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(env, nullptr, kWindowA,
                                                                                arg == "on");
        } else if (hands::typeStep(keyboard, verb, arg, arg2)) {
            // one of the keyboard's own steps
        } else if (verb == "timeout" || verb == "userdisable") {
            EXPECT_TRUE(VirtualSessionDisableTap(VirtualSessionTapID(currentTap(kWindowA)),
                                                 verb == "timeout" ? kCGEventTapDisabledByTimeout
                                                                   : kCGEventTapDisabledByUserInput));
        } else if (verb == "advance") {
            VirtualSessionAdvanceClock(std::stoi(arg));
        } else if (verb == "wallclock") {
            VirtualSessionSetWallClockOffset(std::stod(arg));
        } else if (verb == "secure") {
            VirtualSessionSetSecureInput(arg == "on");
            hands::letTheLoopLook();
        } else if (verb == "tapon" || verb == "tapoff") {
            EXPECT_EQ(listedEnabled(currentTap(windowOf(arg))), verb == "tapon");
        } else {
            FAIL() << "unknown step";
        }
        hands::settle();
    });

    std::string got;
    for (auto &r : registrations) {
        got += r.first + " [" + r.second->reports() + "] ";
        EXPECT_TRUE(r.second->reportedOnItsThread()) << r.first;
    }
    got += "mac [" + mac.take() + "]";
    EXPECT_EQ(got, s.got);
    EXPECT_FALSE(jvmtest::takeException(env));
}

INSTANTIATE_TEST_SUITE_P(Sequences, Registrations, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

// Every ended loop takes its tap out of the system: many register/end cycles leave the session's
// table of taps and the process's threads where they were, and a key typed after each end meets no
// tap of an ended loop (one left on would hold it up for the time-out, one left listed would fill
// the table).
TEST(RegistrationCycles, LeaveNothingInTheSystem) {
    VirtualSessionSetTapTimeout(2000);
    JNIEnv *env = jvmtest::env();
    Mac mac;
    Keyboard keyboard;
    std::size_t tapsBefore = 0;
    std::multiset<std::string> threadsBefore;
    // The first cycles warm the JVM up (it starts a cleaner thread, say); the rest must change nothing.
    constexpr int kWarmUp = 20;
    for (int cycle = 0; cycle < kWarmUp + 600; ++cycle) {
        if (cycle == kWarmUp) {
            ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
            tapsBefore = listedTaps().size();
            threadsBefore = threads();
            mac.take();
        }
        {
            Window window(kWindowA + cycle % 3);
            if (cycle % 2 == 0) {
                Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, window.id(),
                                                                                    JNI_TRUE);
            }
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(env, nullptr, window.id());
            window.join();
        }
        keyboard.key(0, true);
        keyboard.key(0, false);
    }
    ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
    EXPECT_EQ(listedTaps().size(), tapsBefore);
    EXPECT_EQ(threads(), threadsBefore);
    // Every key typed after an end reached the Mac: no tap of an ended loop held it up or took it.
    std::string expected;
    for (int cycle = kWarmUp; cycle < kWarmUp + 600; ++cycle) {
        expected += cycle == kWarmUp ? "down 0, up 0" : ", down 0, up 0";
    }
    EXPECT_EQ(mac.take(), expected);
    keytest::releaseAllProcessors();
}

// ---- Hand-overs between registrations of one window, played in one order ----

namespace {

// The window's BlockingHandler: "blockNext" (its next report waits) or "release" (it goes on).
void tellHandler(const Window &window, const char *method) {
    JNIEnv *env = jvmtest::env();
    jclass cls = env->GetObjectClass(window.handler());
    env->CallVoidMethod(window.handler(), env->GetMethodID(cls, method, "()V"));
    env->DeleteLocalRef(cls);
    EXPECT_FALSE(jvmtest::takeException(env));
}

void blockNextReport(const Window &window) {
    tellHandler(window, "blockNext");
}

void releaseReport(const Window &window) {
    tellHandler(window, "release");
}

// A key posted on a thread of its own, as the window server delivers keys while the viewer works.
std::thread typeAside(Keyboard &keyboard, int keyCode, bool down) {
    return std::thread([&keyboard, keyCode, down] { keyboard.key(keyCode, down); });
}

class HandOver : public ::testing::Test {
protected:
    void SetUp() override { VirtualSessionSetTapTimeout(20000); } // a key held up would stall the test
    void TearDown() override {
        VirtualSessionSetTapTimeout(1000);
        VirtualSessionSetSecureInput(false);
        keytest::releaseAllProcessors();
        hands::useSimulatedClock(false); // a test that used it may have stopped half-way
    }
    // Focus to the window, its loops settled.
    void focus(long long window) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, window, JNI_TRUE);
        ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    }
    // With `first` the focused window A's only loop: B goes down and `first`'s handler is held in
    // its report, so A's press waits on `first`'s tap (its route holds only that tap); a second
    // registration of A begins, and then the handler goes on. B and A are left down.
    std::unique_ptr<Window> aNewerRegistrationWithAOnItsWay(Window &first) {
        CFMachPortRef firstTap = currentTap(kWindowA);
        blockNextReport(first);
        std::thread pressB = typeAside(keyboard, 11, true);
        EXPECT_TRUE(testsupport::eventually([&] { return first.reports() == "P 48 1"; }));
        std::thread pressA = typeAside(keyboard, 0, true);
        EXPECT_TRUE(testsupport::eventually(
            [&] { return VirtualSessionTapQueuedDeliveries(VirtualSessionTapID(firstTap)) == 1; }));
        auto second = std::make_unique<Window>(kWindowA); // the newer loop takes the window; its tap is on
        EXPECT_NE(currentTap(kWindowA), firstTap);
        releaseReport(first);
        pressB.join();
        pressA.join();
        return second;
    }

    JNIEnv *env = jvmtest::env();
    Mac mac;
    Keyboard keyboard;
};

} // namespace

// A key on its way before a second registration of the focused window began (its route holds only
// the first registration's tap) reaches that tap after the newer loop took the window: the first
// loop still judges it, and its release, which passes the newer tap unseen there, goes to the same
// handler. Nothing reaches the Mac.
TEST_F(HandOver, AKeyOnItsWayBeforeANewerRegistrationIsJudgedByTheOlderLoop) {
    Window first(kWindowA);
    focus(kWindowA);
    const std::unique_ptr<Window> second = aNewerRegistrationWithAOnItsWay(first);
    keyboard.key(0, false);
    keyboard.key(11, false);
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    // B, which the older loop held, is released as the newer begins; A is the older loop's too.
    EXPECT_EQ(first.reports(), "P 48 1, R 48 1, P 30 1, R 30 1");
    EXPECT_EQ(second->reports(), "");
    EXPECT_EQ(mac.take(), "");
    keyboard.key(2, true);
    keyboard.key(2, false);
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    EXPECT_EQ(second->reports(), "P 32 1, R 32 1") << "a key typed after the newer began is the newer's";
}

// A focus call held at its step "the new focus's tap is on, g_kep still names the old focus", as a
// breakpoint would: the loop gaining focus reads the keyboard at an event that passes it then, and
// Command, pressed after that reading, is taken (reported and deleted) by the old focus, a
// pass-through window whose tap comes first. The loop gaining focus reads the keyboard again once
// focus has changed, so it finds Command held, and Command+A goes to the Mac as a shortcut.
TEST_F(HandOver, AKeyTheOldFocusTookAfterTheNewFocusReadTheKeyboardCountsAsHeld) {
    Window gaining(kWindowB);
    Window losing(kWindowA); // registered last: its tap comes first on every event's way
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, kWindowA, JNI_TRUE);
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(env, nullptr, kWindowA, JNI_TRUE);
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    VirtualSessionHoldAfterTapOn(currentTap(kWindowB));
    std::thread focusB([] {
        JNIEnv *own = nullptr;
        jvmtest::vm()->AttachCurrentThread(reinterpret_cast<void **>(&own), nullptr);
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(own, nullptr, kWindowB, JNI_TRUE);
        jvmtest::vm()->DetachCurrentThread();
    });
    ASSERT_TRUE(VirtualSessionAwaitHold(hands::kWaitMs));
    keyboard.key(11, false); // passes the old focus unseen there; the new focus reads the keyboard at it
    keyboard.modifier(55);   // Command: the old focus reports it and deletes it
    VirtualSessionReleaseHold();
    focusB.join();
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    keyboard.key(0, true);
    keyboard.key(0, false);
    keyboard.modifier(55);
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    EXPECT_EQ(losing.reports(), "P 107 1, R 107 1");
    EXPECT_EQ(gaining.reports(), "");
    EXPECT_EQ(mac.take(), "up 11, down 0, up 0, flags 55");
}

// The same key on its way, and the older loop ends while the key is held: the newer loop, whose
// reading found the key down, learns that the remote got its press, and its autorepeats and key-up
// go nowhere.
TEST_F(HandOver, AKeyTheOlderLoopTookOnItsWayGoesNowhereOnceThatLoopEnds) {
    Window first(kWindowA);
    focus(kWindowA);
    const std::unique_ptr<Window> second = aNewerRegistrationWithAOnItsWay(first);
    keyboard.key(11, false);
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    first.end(); // releases A, which it holds for the remote
    keyboard.key(0, true, true);
    keyboard.key(0, false);
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    EXPECT_EQ(first.reports(), "P 48 1, R 48 1, P 30 1, R 30 1");
    EXPECT_EQ(second->reports(), "");
    EXPECT_EQ(mac.take(), "");
}

// Secure input went off while the window had no focus; focus comes back to it and its newer loop
// ends. The loop taking over, held to serve the hand-over before it is published (while it still
// stands by), knows that secure input is off and tells its handler it captures: when secure input
// comes on again, the key the remote holds is released at once, since its key-up will reach no
// tap.
TEST_F(HandOver, TheLoopTakingOverKnowsSecureInputThatChangedWhileItsWindowHadNoFocus) {
    hands::useSimulatedClock(true); // the loops look at secure input only when the test says
    Window first(kWindowA, "com/quorvel/kvm/testsupport/StateRecordingHandler");
    Window second(kWindowA);
    Window other(kWindowB);
    focus(kWindowA);
    VirtualSessionSetSecureInput(true);
    hands::letTheLoopLook(); // both loops of A look
    focus(kWindowB);
    VirtualSessionSetSecureInput(false);
    hands::letTheLoopLook(); // only B's loop looks
    focus(kWindowA);         // the newer acts and looks; the older stands by and reads the keyboard
    VirtualSessionHoldAfterWakeUp(first.runLoop());
    std::thread ender([&] { second.end(); });
    ASSERT_TRUE(VirtualSessionAwaitHold(hands::kWaitMs)); // the hand-over asked, not yet published
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    VirtualSessionReleaseHold();
    ender.join();
    EXPECT_EQ(first.states(), "1") << "capturing (it stood by until now, and was told nothing)";
    keyboard.key(0, true);
    hands::settle();
    VirtualSessionSetSecureInput(true);
    hands::letTheLoopLook();
    EXPECT_EQ(first.reports(), "P 30 1, R 30 1");
    EXPECT_EQ(first.states(), "1, 3");
    keyboard.key(0, false); // hidden from every tap
    VirtualSessionSetSecureInput(false);
    hands::letTheLoopLook();
    EXPECT_EQ(first.reports(), "P 30 1, R 30 1");
    EXPECT_EQ(second.reports(), "");
    EXPECT_EQ(other.reports(), "");
    EXPECT_EQ(mac.take(), "up 0");
}

// A loop's end switches its tap off before its batch of releases calls the handler: a key typed
// while that handler is slow waits on no tap and reaches the Mac at once (the window has no other
// loop).
TEST_F(HandOver, AKeyTypedDuringTheEndsBatchWaitsOnNoTap) {
    Window window(kWindowA);
    focus(kWindowA);
    keyboard.key(0, true); // held: the end releases it
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    blockNextReport(window); // the end's release of A blocks
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(env, nullptr, kWindowA);
    ASSERT_TRUE(testsupport::eventually([&] { return window.reports() == "P 30 1, R 30 1"; }));
    std::thread pressB = typeAside(keyboard, 11, true);
    EXPECT_TRUE(testsupport::eventually([&] { return mac.take() == "down 11"; }))
        << "the key waited on the ending loop's tap";
    releaseReport(window);
    pressB.join();
    window.join();
    keyboard.key(11, false);
    keyboard.key(0, false);
}

// The same race, hoped for rather than played: a thread types without pause while a second
// registration of the focused window begins and ends, again and again. No key reaches the Mac, and
// every press is released to the handler that got it.
TEST_F(HandOver, TypingWhileNewerRegistrationsComeAndGoReachesNoMac) {
    Window first(kWindowA);
    focus(kWindowA);
    std::atomic<bool> stop{false};
    std::thread typist([&] {
        while (!stop.load()) {
            keyboard.key(0, true);
            keyboard.key(0, false);
        }
    });
    std::string seconds;
    for (int round = 0; round < 100; ++round) {
        Window second(kWindowA);
        second.end();
        seconds += second.reports();
    }
    stop = true;
    typist.join();
    ASSERT_TRUE(VirtualSessionWaitForIdle(hands::kWaitMs));
    // No typed key reaches the Mac. A key-up alone may, in a rare order (the remote got the release
    // and the Mac ignores a key-up of a key it never saw go down); never a key's down.
    EXPECT_EQ(mac.take().find("down"), std::string::npos);
    // Each handler got presses and releases in turn, beginning with a press.
    for (const std::string &got : {first.reports(), seconds}) {
        const bool pairs =
            got.empty() || (got.rfind("P 30 1", 0) == 0 && got.find("P 30 1, P 30 1") == std::string::npos);
        EXPECT_TRUE(pairs) << got.substr(0, 200);
    }
}

// endEventLoop for a registration that has bound its handler but not yet begun its loop: the loop
// ends as soon as it runs (a stop sent to a run loop that is not running would be lost). For a
// window without a loop it does nothing and makes no processor.
TEST(EndEventLoop, ARegistrationNotYetRunningEndsAsSoonAsItsLoopRuns) {
    JNIEnv *env = jvmtest::env();
    jobject handler = jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler");
    ProcessorPin pin;
    KeyEventProcessor *kep = WindowRegistry::getInstanceForWindow(kWindowA, &pin);
    ASSERT_EQ(WindowRegistry::setCallbackObject(*kep, handler, env), 0);
    BoundRegistration registration(*kep);
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(env, nullptr, kWindowA);
    const std::size_t tapsBefore = listedTaps().size();
    EXPECT_EQ(registration.run(), 1) << "the loop ran and ended";
    EXPECT_EQ(listedTaps().size(), tapsBefore);
    EXPECT_FALSE(WindowRegistry::loopRunning(kWindowA));
    pin.reset();
    env->DeleteLocalRef(handler);
    keytest::releaseAllProcessors();
}

TEST(EndEventLoop, ForAWindowWithoutALoopDoesNothing) {
    JNIEnv *env = jvmtest::env();
    const long before = KeyEventProcessor::liveCount();
    for (jlong window : {jlong{0}, jlong{0x4899}, jlong{-5}}) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(env, nullptr, window);
        EXPECT_EQ(Java_com_quorvel_kvm_nativekeyboard_NativeKVM_isEventLoopRunning(env, nullptr, window),
                  JNI_FALSE);
    }
    EXPECT_EQ(KeyEventProcessor::liveCount(), before) << "no processor was made";
    EXPECT_TRUE(KeyEventProcessor::m_instanceList.empty());
    EXPECT_FALSE(jvmtest::takeException(env));
}

// A thread whose first registration's loop has ended registers a second window: the first tap is
// gone from the system and from the thread's run loop, so only the second window's tap sees keys,
// and a time-out on it switches that tap on again.
TEST(EndEventLoop, ASecondRegistrationOnTheSameThreadMeetsNoTapOfTheFirst) {
    JNIEnv *env = jvmtest::env();
    Mac mac;
    Keyboard keyboard;
    std::atomic<CFRunLoopRef> runLoop{nullptr};
    std::atomic<int> registrations{0};
    jobject first =
        env->NewGlobalRef(jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler"));
    jobject second =
        env->NewGlobalRef(jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler"));
    const std::size_t tapsBefore = listedTaps().size();
    std::thread thread([&] {
        JNIEnv *own = nullptr;
        jvmtest::vm()->AttachCurrentThread(reinterpret_cast<void **>(&own), nullptr);
        runLoop = CFRunLoopGetCurrent();
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(own, nullptr, kWindowA, first);
        ++registrations;
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(own, nullptr, kWindowB, second);
        ++registrations;
        jvmtest::vm()->DetachCurrentThread();
    });
    ASSERT_TRUE(testsupport::eventually([&] { return runLoop.load() != nullptr; }));
    ASSERT_TRUE(testsupport::eventually([&] { return WindowRegistry::loopRunning(kWindowA); }));
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, kWindowA, JNI_TRUE);
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(env, nullptr, kWindowA);
    ASSERT_TRUE(testsupport::eventually([&] { return registrations.load() == 1; }));
    ASSERT_TRUE(testsupport::eventually([&] { return WindowRegistry::loopRunning(kWindowB); }));
    EXPECT_EQ(listedTaps().size(), tapsBefore + 1) << "only the second registration's tap is listed";

    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, kWindowB, JNI_TRUE);
    ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
    EXPECT_TRUE(
        VirtualSessionDisableTap(VirtualSessionTapID(currentTap(kWindowB)), kCGEventTapDisabledByTimeout));
    ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
    EXPECT_TRUE(CGEventTapIsEnabled(currentTap(kWindowB))) << "the time-out switched the second tap on again";
    keyboard.key(0, true);
    keyboard.key(0, false);
    ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
    EXPECT_EQ(jvmtest::callString(env, first, "calls"), "");
    EXPECT_EQ(jvmtest::callString(env, second, "calls"), "P 30 1, R 30 1");
    EXPECT_EQ(mac.take(), "");

    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_endEventLoop(env, nullptr, kWindowB);
    thread.join();
    EXPECT_EQ(listedTaps().size(), tapsBefore);
    env->DeleteGlobalRef(first);
    env->DeleteGlobalRef(second);
    keytest::releaseAllProcessors();
}

// Focus moves from window A to window B at the moment Command comes up (it went to the Mac, as A's
// shortcut). Whichever way the two fall, B then takes plain keys for the remote computer: it never
// keeps a Command the user let go. The race is run many times, other threads using the registry
// meanwhile.
TEST(FocusRace, CommandReleasedAsFocusMovesLeavesNoStaleCommand) {
    // A loop slower than the tap time-out (a loaded machine) loses keys to the Mac by design; the
    // race is judged without such gaps.
    VirtualSessionSetTapTimeout(30000);
    JNIEnv *env = jvmtest::env();
    Mac mac;
    Window a(kWindowA);
    Window b(kWindowB);
    std::atomic<bool> busy{true};
    std::thread registryUser([&] {
        JNIEnv *own = nullptr;
        jvmtest::vm()->AttachCurrentThread(reinterpret_cast<void **>(&own), nullptr);
        for (jlong other = 0x4900; busy.load(); other = other == 0x4940 ? 0x4900 : other + 1) {
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLEDKeyStatus(own, nullptr, other, 0);
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(own, nullptr, other);
        }
        jvmtest::vm()->DetachCurrentThread();
    });
    constexpr int kTries = 3000;
    int stale = 0;
    for (int i = 0; i < kTries; ++i) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, a.id(), JNI_TRUE);
        Keyboard::flagsChanged(55, kCGEventFlagMaskCommand | 0x8 | kCGEventFlagMaskNonCoalesced);
        std::thread mover([&] {
            JNIEnv *own = nullptr;
            jvmtest::vm()->AttachCurrentThread(reinterpret_cast<void **>(&own), nullptr);
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(own, nullptr, b.id(),
                                                                                JNI_TRUE);
            jvmtest::vm()->DetachCurrentThread();
        });
        Keyboard::flagsChanged(55,
                               kCGEventFlagMaskNonCoalesced | (i % 2 == 0 ? kCGEventFlagMaskAlphaShift : 0));
        mover.join();
        const std::size_t before = b.reports().size();
        mac.take();
        Keyboard keyboard;
        keyboard.key(0, true);
        keyboard.key(0, false);
        ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
        const std::string got = b.reports().substr(before);
        if (got != (before == 0 ? "" : ", ") + std::string("P 30 1, R 30 1")) {
            ++stale;
            ProcessorPin pin;
            KeyEventProcessor *kb = WindowRegistry::getInstanceForWindow(b.id(), &pin);
            ADD_FAILURE() << "try " << i << ": B got [" << got << "], the Mac [" << mac.take()
                          << "]; B's modifier bits " << kb->m_modifierKeys.load();
            break;
        }
    }
    busy = false;
    registryUser.join();
    EXPECT_EQ(stale, 0) << "of " << kTries << " tries";
    EXPECT_EQ(a.reports(), "");
    EXPECT_TRUE(b.reportedOnItsThread());
    keytest::releaseAllProcessors();
}

// Focus moves from window B to window A while the user types; B's tap, the newer, meets each event
// first. Every key press meets a viewer's tap that takes it, B's before the move and A's after: none
// slips through to the Mac in between (A's tap is on before B stops judging keys for the remote
// computer). A release may reach the Mac: the release of a key B gave back as it lost focus, which A
// found down as it took over. (The other way round, a press can meet A's tap before the move and B's
// after it, and reach the Mac: see docs/reliability.md.)
TEST(FocusRace, KeysTypedAsFocusMovesReachAViewerNeverTheMac) {
    VirtualSessionSetTapTimeout(30000);
    JNIEnv *env = jvmtest::env();
    Mac mac;
    Window a(kWindowA);
    Window b(kWindowB);
    constexpr int kTries = 3000;
    for (int i = 0; i < kTries; ++i) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, b.id(), JNI_TRUE);
        ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
        std::atomic<bool> moved{false};
        std::thread mover([&] {
            JNIEnv *own = nullptr;
            jvmtest::vm()->AttachCurrentThread(reinterpret_cast<void **>(&own), nullptr);
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(own, nullptr, a.id(),
                                                                                JNI_TRUE);
            moved = true;
            jvmtest::vm()->DetachCurrentThread();
        });
        Keyboard keyboard;
        for (int typed = 0; typed < 2 || !moved.load(); ++typed) {
            keyboard.key(0, true);
            keyboard.key(0, false);
        }
        mover.join();
        ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
        const std::string reached = mac.take();
        if (reached.find("down") != std::string::npos) {
            ADD_FAILURE() << "try " << i << ": the Mac got [" << reached << "]";
            break;
        }
    }
    EXPECT_TRUE(a.reportedOnItsThread());
    EXPECT_TRUE(b.reportedOnItsThread());
    keytest::releaseAllProcessors();
}

namespace {

// Presses Command on another thread while `window` gains focus on this one.
void pressCommandAsFocusArrives(JNIEnv *env, Keyboard &keyboard, jlong window) {
    std::thread typist([&] { keyboard.modifier(55); });
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, window, JNI_TRUE);
    typist.join();
}

// With Command held, types A and lets Command go; what the Mac got of that.
std::string typeAAndReleaseCommand(Keyboard &keyboard, Mac &mac) {
    EXPECT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
    mac.take();
    keyboard.key(0, true);
    keyboard.key(0, false);
    keyboard.modifier(55);
    EXPECT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
    return mac.take();
}

} // namespace

// The first window registered is the focused processor's slot before any focus call, without focus.
// The user holds Command as its focus arrives (Cmd-Tab into the viewer): whether the press meets
// the tap before or after the focus call, it is the Mac's, and Command+A is the Mac's shortcut.
TEST(FocusRace, CommandPressedAsTheFirstWindowGainsFocusStaysHeld) {
    VirtualSessionSetTapTimeout(30000);
    JNIEnv *env = jvmtest::env();
    Mac mac;
    constexpr int kTries = 1000;
    for (int i = 0; i < kTries; ++i) {
        Window window(kWindowA);
        Keyboard keyboard;
        pressCommandAsFocusArrives(env, keyboard, window.id());
        const std::string reached = typeAAndReleaseCommand(keyboard, mac);
        const std::string reported = window.reports();
        window.end();
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(env, nullptr, window.id());
        if (reached != "down 0, up 0, flags 55" || !reported.empty()) {
            ADD_FAILURE() << "try " << i << ": the Mac got [" << reached << "], the handler [" << reported
                          << "]";
            break;
        }
    }
    keytest::releaseAllProcessors();
}

// Focus moves from window A (pass-through on, its tap first on the route) to window B (pass-through
// off) as the user presses Command: A reports it and deletes it, or B finds it down. Either way B
// knows Command is held, and Command+A is the Mac's shortcut.
TEST(FocusRace, CommandTakenByTheOldFocusAsFocusMovesIsHeldForTheNewOne) {
    VirtualSessionSetTapTimeout(30000);
    JNIEnv *env = jvmtest::env();
    Mac mac;
    Window b(kWindowB);
    Window a(kWindowA); // the newer tap: first on the route
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(env, nullptr, a.id(), JNI_TRUE);
    constexpr int kTries = 1000;
    for (int i = 0; i < kTries; ++i) {
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, a.id(), JNI_TRUE);
        ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
        const std::size_t before = b.reports().size();
        Keyboard keyboard;
        pressCommandAsFocusArrives(env, keyboard, b.id());
        const std::string reached = typeAAndReleaseCommand(keyboard, mac);
        const std::string reported = b.reports().substr(before);
        if (reached.find("down 0, up 0") == std::string::npos || !reported.empty()) {
            ADD_FAILURE() << "try " << i << ": the Mac got [" << reached << "], B [" << reported << "]";
            break;
        }
    }
    keytest::releaseAllProcessors();
}

// User input disabled the tap of window A's loop three times: it stays off until focus arrives. A
// newer registration of A acts meanwhile; when it ends, the older loop takes the window over with its
// tap still off, so keys typed as the newer one ends reach it or the Mac, never the older one.
TEST(TakeOver, ALoopLeftOffForUserInputStaysOffAsItTakesTheWindowOver) {
    VirtualSessionSetTapTimeout(30000);
    JNIEnv *env = jvmtest::env();
    Mac mac;
    constexpr int kTries = 300;
    for (int i = 0; i < kTries; ++i) {
        Window older(kWindowA);
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, older.id(),
                                                                            JNI_TRUE);
        for (int disable = 0; disable < 3; ++disable) {
            ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
            ASSERT_TRUE(VirtualSessionDisableTap(VirtualSessionTapID(currentTap(kWindowA)),
                                                 kCGEventTapDisabledByUserInput));
        }
        ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
        auto newer = std::make_unique<Window>(kWindowA);
        ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
        std::atomic<bool> ended{false};
        std::thread typist([&] {
            Keyboard keyboard;
            for (int typed = 0; typed < 2 || !ended.load(); ++typed) {
                keyboard.key(0, true);
                keyboard.key(0, false);
            }
        });
        newer->end();
        ended = true;
        typist.join();
        ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
        const std::string reported = older.reports();
        newer.reset();
        older.end();
        Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(env, nullptr, older.id());
        mac.take();
        if (!reported.empty()) {
            ADD_FAILURE() << "try " << i << ": the older loop reported [" << reported << "]";
            break;
        }
    }
    keytest::releaseAllProcessors();
}

// Without focus a window's tap is off: a key typed into another application never reaches the
// viewer's process, so nothing of it is traced; the key typed right after focus returns is captured.
TEST(TapOffWithoutFocus, AKeyTypedElsewhereLeavesNoTraceAndTheNextOneIsCaptured) {
    JNIEnv *env = jvmtest::env();
    Mac mac;
    Window window(kWindowA);
    Keyboard keyboard;
    const std::string typedElsewhere = keytest::traced([&] {
        keyboard.key(0, true);
        keyboard.key(0, false);
        ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
    });
    EXPECT_EQ(keytest::linesStartingWith(typedElsewhere, {"cgEventCallback:"}), "");
    EXPECT_EQ(mac.take(), "down 0, up 0");
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, window.id(), JNI_TRUE);
    keyboard.key(11, true);
    keyboard.key(11, false);
    ASSERT_TRUE(VirtualSessionWaitForIdle(kWaitMs));
    EXPECT_EQ(window.reports(), "P 48 1, R 48 1");
    EXPECT_EQ(mac.take(), "");
    keytest::releaseAllProcessors();
}
