// Input the filter and the entry points must survive without losing or corrupting anything:
// handlers that cannot be bound or that throw, event types the filter does not know, every key
// code on every event type, and tap notifications without an event.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeyboardTestSupport.h"
#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "keyboard/EventLoop.h"
#include "keyboard/JavaCallback.h"
#include "tracing/VMCTrace.h"

using namespace keytest;

namespace {

constexpr jlong kWindow = 0x5150; // BoundProcessor's window

int occurrences(const std::string &text, const std::string &part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The calling thread made the loop thread of `kep`, as startProcessingEvents does around its run
// loop: a tap of its own made current and the binding of the moment captured.
class LoopScope {
public:
    explicit LoopScope(KeyEventProcessor &kep) : m_registration(kep, makeFilterTap(), jvmtest::env()) {}

private:
    LoopRegistration m_registration;
};

// ---- Handlers that cannot be bound ---------------------------------------------------------------

struct RefusedHandler {
    const char *name;
    const char *className; // null: a null handler; "class": a Class object
    const char *line;      // what setCallbackObject traces
    bool pressedBound;     // whether the look-up found keyPressed(int, int)
    bool releasedBound;    // and keyReleased(int, int)
};

void PrintTo(const RefusedHandler &h, std::ostream *os) {
    *os << h.name;
}

const RefusedHandler kRefusedHandlers[] = {
    {"Null", nullptr, "Unable to get class for specified KeyEventHandler.", false, false},
    {"PressOnly", "com/quorvel/kvm/testsupport/PressOnlyHandler",
     "Specified event handler does not appear to implement the correct interface.", true, false},
    {"OtherSignatures", "com/quorvel/kvm/testsupport/WrongSignatureHandler",
     "Specified event handler does not appear to implement the correct interface.", false, false},
    {"AString", "java/lang/String",
     "Specified event handler does not appear to implement the correct interface.", false, false},
    {"AClassObject", "class", "Specified event handler does not appear to implement the correct interface.",
     false, false},
};

class RefusedHandlerTest : public BoundProcessor, public ::testing::WithParamInterface<RefusedHandler> {};

} // namespace

// A refused binding leaves nothing pending and binds nothing: on a processor of its own, what the
// look-up found stays for the trace to see. A refused registration returns at once, says why, and
// leaves the window's processor, its handler and its keys as they were.
TEST_P(RefusedHandlerTest, RegistrationFailsWithTraceLinesAndTheBoundHandlerKeepsItsKeys) {
    const RefusedHandler &h = GetParam();
    jobject made = nullptr;
    if (h.className != nullptr && std::string(h.className) == "class") {
        made = env->FindClass("com/quorvel/kvm/testsupport/RecordingHandler");
    } else if (h.className != nullptr) {
        made = jvmtest::newObject(env, h.className);
        ASSERT_NE(made, nullptr);
    }
    jvmtest::LocalRef<> bad(env, made);
    {
        KeyEventProcessor fresh(9);
        EXPECT_EQ(WindowRegistry::setCallbackObject(fresh, bad, env), 1);
        EXPECT_FALSE(env->ExceptionCheck()) << "a failed lookup must not leave NoSuchMethodError pending";
        EXPECT_EQ(fresh.m_env.load(), env);
        EXPECT_EQ(fresh.m_callbackObject.load(), bad.get());
        EXPECT_EQ(fresh.m_keyPressedMethod.load() != nullptr, h.pressedBound);
        EXPECT_EQ(fresh.m_keyReleasedMethod.load() != nullptr, h.releasedBound);
        EXPECT_EQ(fresh.m_binding.load(), nullptr);
        EXPECT_EQ(javacall::liveGlobalRefs(), 1) << "only the window's own handler is bound";
    }
    WindowRegistry::setFocus(*kep, 1);
    JavaBinding *before = kep->m_binding.load();
    ASSERT_NE(before, nullptr);

    jboolean registered = JNI_TRUE;
    const std::string lines = traced([&] {
        registered =
            Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(env, nullptr, kWindow, bad);
    });
    EXPECT_EQ(registered, JNI_FALSE);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_NE(lines.find(std::string("KeyEventProcessor::setCallbackObject: ") + h.line + "\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(
        lines.find("Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById: KeyEventProcessor "
                   "setCallbackObject failed\n"),
        std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("startProcessingEvents"), std::string::npos) << "no loop was started";
    EXPECT_EQ(VirtualSessionLiveTapCount(kCGEventTapOptionDefault), 0);

    EXPECT_EQ(WindowRegistry::getInstanceForWindow(kWindow), kep) << "the window stays registered";
    EXPECT_EQ(kep->m_binding.load(), before);
    EXPECT_EQ(javacall::liveGlobalRefs(), 1);
    LoopScope loop(*kep);
    EXPECT_EQ(filterOnce(kCGEventKeyDown, 0, kNoModifiers), 'D');
    EXPECT_EQ(filterOnce(kCGEventKeyUp, 0, kNoModifiers), 'D');
    EXPECT_EQ(calls(), "P 30 1, R 30 1");
}

INSTANTIATE_TEST_SUITE_P(BadInput, RefusedHandlerTest, ::testing::ValuesIn(kRefusedHandlers),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A handler that throws on every call ---------------------------------------------------------

using ThrowingHandlerTest = BoundProcessor;

// Each key is still reported, nothing is left pending for the next call (Caps Lock makes two calls
// for one event), and each exception is traced once.
TEST_F(ThrowingHandlerTest, EveryKeyStillArrivesAndEachFailureIsTraced) {
    jvmtest::LocalRef<> throwing(env, jvmtest::newObject(env, "com/quorvel/kvm/testsupport/ThrowingHandler"));
    ASSERT_EQ(WindowRegistry::setCallbackObject(*kep, throwing, env), 0);
    WindowRegistry::setFocus(*kep, 1);
    auto loop = std::make_unique<LoopScope>(*kep);
    std::string outcomes;
    const std::string lines = traced([&] {
        for (const auto &e : std::vector<std::tuple<CGEventType, int, CGEventFlags>>{
                 {kCGEventKeyDown, 0, kNoModifiers},
                 {kCGEventKeyUp, 0, kNoModifiers},
                 {kCGEventFlagsChanged, 57, kNoModifiers | kCaps},
                 {kCGEventFlagsChanged, 56, kNoModifiers | kCaps | kCGEventFlagMaskShift},
                 {kCGEventFlagsChanged, 56, kNoModifiers | kCaps},
             }) {
            outcomes += filterOnce(std::get<0>(e), std::get<1>(e), std::get<2>(e));
            EXPECT_FALSE(env->ExceptionCheck());
        }
    });
    loop.reset();
    EXPECT_EQ(outcomes, "DDDDD");
    EXPECT_EQ(jvmtest::callString(env, throwing, "calls"), "P 30 1, R 30 1, P 58 3, R 58 3, P 42 3, R 42 3");
    EXPECT_EQ(occurrences(lines, "KeyEventProcessor::notifyKeyPressed: the handler threw; the exception was "
                                 "described and cleared\n"),
              3)
        << lines;
    EXPECT_EQ(occurrences(lines, "KeyEventProcessor::notifyKeyReleased: the handler threw; the exception was "
                                 "described and cleared\n"),
              3)
        << lines;
    EXPECT_EQ(kep->m_modifierKeys.load(), 0u);
}

// ---- Event types the filter does not know --------------------------------------------------------

namespace {
struct UnknownType {
    CGEventType type;
};
class UnknownTypeTest : public BoundProcessor, public ::testing::WithParamInterface<UnknownType> {};
} // namespace

// Such an event goes on untouched and unreported, with the common lines only. Its flags still give
// the Caps Lock state; a modifier's key code in it flips nothing.
TEST_P(UnknownTypeTest, PassesOnUnreportedAndFlipsNoModifier) {
    const UnknownType &u = GetParam();
    WindowRegistry::setFocus(*kep, 1);
    WindowRegistry::KeyboardPassThru(*kep, true);
    LoopScope loop(*kep);
    char outcome = '?';
    const std::string lines = traced([&] { outcome = filterOnce(u.type, 56, kNoModifiers | kCaps); });
    EXPECT_EQ(outcome, 'P');
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(kep->m_capsLockOn.load());
    EXPECT_EQ(kep->m_modifierKeys.load(), 0u);
    EXPECT_EQ(lines, "cgEventCallback:  Start ***********\n"
                     "cgEventCallback: keycode...56 eventType " +
                         std::to_string(static_cast<int>(u.type)) +
                         "\n"
                         "cgEventCallback: capsLock oncgEventCallback: caps lock status...2 lockkeystate::3\n"
                         "cgEventCallback: End***********\n");
    EXPECT_EQ(filterOnce(kCGEventKeyDown, 0, kNoModifiers), 'D') << "the next key is handled as usual";
    EXPECT_EQ(calls(), "P 30 1");
}

INSTANTIATE_TEST_SUITE_P(BadInput, UnknownTypeTest,
                         ::testing::Values(UnknownType{0}, UnknownType{1}, UnknownType{5}, UnknownType{13},
                                           UnknownType{14}, UnknownType{29}, UnknownType{0xFFFFFFFDu},
                                           UnknownType{0x7FFFFFFFu}),
                         [](const auto &info) { return "Type" + std::to_string(info.param.type); });

// ---- Every key code on every event type ----------------------------------------------------------

namespace {

// What the filter does with key code `k` of `type` (flags 0x100: no modifier down, Caps Lock off):
// the outcome, and the reports it adds to `reports`.
char expectedFor(CGEventType type, unsigned k, bool passThru, std::string &reports) {
    auto report = [&reports](const char *kind, unsigned keyCode) {
        if (!reports.empty()) {
            reports += ", ";
        }
        reports += std::string(kind) + " " + std::to_string(KeyEventProcessor::scanCodeFor(keyCode)) + " 1";
    };
    if (type == kCGEventTapDisabledByTimeout) {
        return 'D'; // a notification: its key code is not looked at
    }
    if (!passThru && (k == 130 || k == 160)) {
        return 'P';
    }
    switch (type) {
    case kCGEventKeyDown:
        report("P", k);
        return 'D';
    case kCGEventKeyUp:
        report("R", k);
        return 'D';
    case kCGEventFlagsChanged:
        if (k == 57) {
            report("P", k);
            report("R", k);
            return 'D';
        }
        if (k < 54 || k > 62 || (!passThru && k <= 55)) {
            return 'P';
        }
        report("R", k); // flags 0x100 say that no modifier is down: each event is a release
        return 'D';
    default:
        return 'P';
    }
}

// Where the loop holds key `k`'s down before its event (and it is up again after it), so that each
// event is judged on its own: a key-up and a modifier's release go where the press went, to the remote
// computer but for what the Mac keeps (the local-only keys, and Command without pass-through).
KeySide sideBefore(CGEventType type, unsigned k, bool passThru) {
    if (type == kCGEventKeyUp) {
        return !passThru && (k == 130 || k == 160) ? KeySide::Up : KeySide::Remote;
    }
    if (type == kCGEventFlagsChanged && k >= 54 && k <= 62) {
        return !passThru && k <= 55 ? KeySide::Local : KeySide::Remote;
    }
    return KeySide::Up;
}

class EveryKeyCode : public BoundProcessor, public ::testing::WithParamInterface<CGEventType> {};

} // namespace

// All 65536 key codes, with and without pass-through; every other key field also carries bits above
// the 16 of the key code, which must not count. Each report must carry the key code's scan code as
// scanCodeFor gives it, which ScanCodeTable.EveryKeyCodeHasItsScanCode pins to the written-out table.
TEST_P(EveryKeyCode, EachIsHandledByItsLow16BitsWithItsOwnScanCode) {
    const CGEventType type = GetParam();
    LoopScope loop(*kep);
    WindowRegistry::setFocus(*kep, 1);
    jclass cls = env->GetObjectClass(handler);
    jmethodID clear = env->GetMethodID(cls, "clear", "()V");
    env->DeleteLocalRef(cls);
    for (bool passThru : {false, true}) {
        WindowRegistry::KeyboardPassThru(*kep, passThru);
        std::string expected;
        int mismatches = 0;
        for (unsigned k = 0; k <= 0xFFFF; ++k) {
            CGEventRef event = makeEvent(type, static_cast<int>(k), kNoModifiers);
            if (k % 2 == 1) {
                CGEventSetIntegerValueField(event, kCGKeyboardEventKeycode,
                                            static_cast<int64_t>(k) | (int64_t{0x5A5A5} << 16));
            }
            if (k < KeySides::kTracked) {
                EventLoop::current()->sides.set(k, sideBefore(type, k, passThru));
            }
            CGEventRef result = cgEventCallback(nullptr, type, event, nullptr);
            const char outcome = result == nullptr ? 'D' : (result == event ? 'P' : '?');
            CFRelease(event);
            if (k < KeySides::kTracked) {
                EventLoop::current()->sides.set(k, KeySide::Up); // a key-down of Command holds none
            }
            const char want = expectedFor(type, k, passThru, expected);
            if (outcome != want && ++mismatches <= 10) {
                ADD_FAILURE() << "key code " << k << " pass-through " << passThru << ": " << outcome
                              << ", want " << want;
            }
            ASSERT_FALSE(env->ExceptionCheck());
        }
        EXPECT_EQ(mismatches, 0);
        const std::string got = calls();
        if (got != expected) {
            std::size_t at = 0;
            while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
                ++at;
            }
            const std::size_t from = at < 40 ? 0 : at - 40;
            ADD_FAILURE() << "pass-through " << passThru << ": the reports differ at character " << at
                          << ": got \"" << got.substr(from, 80) << "\", want \"" << expected.substr(from, 80)
                          << "\"";
        }
        EXPECT_EQ(kep->m_modifierKeys.load(), 0u);
        env->CallVoidMethod(handler, clear);
        ASSERT_FALSE(jvmtest::takeException(env));
    }
}

INSTANTIATE_TEST_SUITE_P(BadInput, EveryKeyCode,
                         ::testing::Values(kCGEventKeyDown, kCGEventKeyUp, kCGEventFlagsChanged,
                                           kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput,
                                           kCGEventNull, 14u, 0xFFFFFFFDu),
                         [](const auto &info) { return "Type" + std::to_string(info.param); });

// ---- Tap notifications without an event ----------------------------------------------------------

namespace {
struct NullNotification {
    const char *name;
    CGEventType type;
    bool focus;
    bool tapOnAfter;
};
void PrintTo(const NullNotification &n, std::ostream *os) {
    *os << n.name;
}
class NullNotificationTest : public BoundProcessor, public ::testing::WithParamInterface<NullNotification> {};
} // namespace

// Should a platform send a notification without its event, the filter answers as it would with an
// event: a notification carries no key data, so nothing is read from it and nothing is reported.
TEST_P(NullNotificationTest, IsAnsweredAsWithAnEvent) {
    const NullNotification &n = GetParam();
    // The keyboard's Caps Lock on, as the recorded state says: a loop that reads the keyboard again
    // after a disable agrees with it, and only a read of the missing event could clear it.
    CGEventRef caps = makeEvent(kCGEventFlagsChanged, 57, kNoModifiers | kCaps);
    CGEventPost(kCGHIDEventTap, caps);
    CFRelease(caps);
    ASSERT_TRUE(capsLockNow());
    LoopScope loop(*kep);
    CFMachPortRef tap = kep->m_eventTap.load();
    ASSERT_NE(tap, nullptr);
    WindowRegistry::setFocus(*kep, n.focus ? 1 : 0);
    kep->m_capsLockOn.store(true);
    VirtualSessionDisableTap(VirtualSessionTapID(tap), n.type); // as the system does before it tells
    EXPECT_EQ(cgEventCallback(nullptr, n.type, nullptr, nullptr), nullptr);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(CGEventTapIsEnabled(tap), n.tapOnAfter);
    EXPECT_TRUE(kep->m_capsLockOn.load()) << "the recorded Caps Lock is not read from a notification";
    EXPECT_EQ(calls(), "");
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, NullNotificationTest,
    ::testing::Values(NullNotification{"TimeOutWithFocus", kCGEventTapDisabledByTimeout, true, true},
                      NullNotification{"TimeOutWithoutFocus", kCGEventTapDisabledByTimeout, false, false},
                      NullNotification{"UserInputWithFocus", kCGEventTapDisabledByUserInput, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// Stops the loop from inside its first run: a stop sent before the run would be lost, as on a Mac.
// A timer due at once fires as the run begins, and goes once it has fired.
void stopOnceRunning(CFRunLoopRef loop) {
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
        kCFAllocatorDefault, 0.0, 0.0, 0, 0,
        [](CFRunLoopTimerRef, void *) { CFRunLoopStop(CFRunLoopGetCurrent()); }, nullptr);
    CFRunLoopAddTimer(loop, timer, kCFRunLoopCommonModes);
    CFRelease(timer);
}

} // namespace

// A registration that has bound its handler still starts its loop when a refused registration of
// the same window (a null handler, on another thread) comes between its binding and its loop.
using RefusedBindingInBetween = BoundProcessor;
TEST_F(RefusedBindingInBetween, TheRegistrationThatBoundItsHandlerStillRunsItsLoop) {
    EXPECT_EQ(WindowRegistry::setCallbackObject(*kep, nullptr, env), 1); // the other registration, refused
    stopOnceRunning(CFRunLoopGetCurrent());                              // so that the loop returns at once
    const std::string lines = traced([&] { EXPECT_EQ(startProcessingEvents(*kep), 1); });
    EXPECT_EQ(lines.find("HANDLER NULL"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Native event loop exited."), std::string::npos) << lines;
}
