// startProcessingEvents and the registration around it, in-process: the precondition, the trace
// lines of a loop's life, and what is left once the loop has ended.
#include <atomic>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "KeyboardTestSupport.h"
#include "ListedTaps.h"
#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "keyboard/JavaCallback.h"
#include "tracing/VMCTrace.h"

namespace {

// Whether the session's table of taps lists the tap with that ID.
bool listed(std::uint32_t id) {
    for (const CGEventTapInformation &info : testsupport::listedTaps()) {
        if (info.eventTapID == id) {
            return true;
        }
    }
    return false;
}

// The trace lines that `action` writes which start with one of `prefixes`, addresses masked.
std::string tracedLines(const std::function<void()> &action, std::initializer_list<const char *> prefixes) {
    // The action has run to its end when this returns, so callers can read the variables it
    // captured by reference straight afterwards.
    return keytest::linesStartingWith(keytest::traced(action, true), prefixes);
}

} // namespace

TEST(EventLoop, WithoutWindowOrHandlerNothingStarts) {
    for (long long window : {0LL, 5LL}) {
        KeyEventProcessor kep(window);
        CFMachPortRef earlier = reinterpret_cast<CFMachPortRef>(0x1234);
        kep.m_eventTap.store(earlier);
        const int taps = VirtualSessionLiveTapCount(kCGEventTapOptionDefault);
        int result = -1;
        EXPECT_EQ(
            tracedLines([&] { result = startProcessingEvents(kep); }, {"KeyEventProcessor::"}),
            "KeyEventProcessor::startProcessingEvents: Entered.\n"
            "KeyEventProcessor::startProcessingEvents: ERROR: Attempting to start native event loop to "
            "monitor key events before\n"
            "KeyEventProcessor::startProcessingEvents: having specified one or both of the required values:  "
            "window and Java\n"
            "KeyEventProcessor::startProcessingEvents: side callback object.\n"
            "KeyEventProcessor::startProcessingEvents: HANDLER NULL return FALSE\n")
            << "window " << window;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(kep.m_eventTap.load(), earlier);
        EXPECT_EQ(VirtualSessionLiveTapCount(kCGEventTapOptionDefault), taps);
        WindowRegistry::setFocus(kep, 0);
    }
}

TEST(EventLoop, ARegistrationRunsItsLoopUntilStoppedAndThenFreesItsProcessor) {
    std::atomic<CFRunLoopRef> loop{nullptr};
    std::atomic<int> result{-1};
    CFMachPortRef tap = nullptr;
    std::uint32_t tapId = 0;
    const std::string lines = tracedLines(
        [&] {
            std::thread registration([&] {
                JNIEnv *env = nullptr;
                jvmtest::vm()->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
                jobject handler = jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler");
                loop = CFRunLoopGetCurrent();
                result = Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(env, nullptr, 5,
                                                                                          handler);
                env->DeleteLocalRef(handler);
                jvmtest::vm()->DetachCurrentThread();
            });
            ASSERT_TRUE(testsupport::eventually([&] { return loop.load() != nullptr; }));
            ASSERT_TRUE(VirtualSessionWaitForRunLoop(loop.load(), 10000));
            {
                ProcessorPin pin;
                tap = WindowRegistry::getInstanceForWindow(5, &pin)->m_eventTap.load();
            }
            tapId = VirtualSessionTapID(tap);
            EXPECT_TRUE(listed(tapId)) << "the registration's tap is in the session's table";
            EXPECT_FALSE(CGEventTapIsEnabled(tap)) << "without focus the tap does not listen";
            EXPECT_EQ(result.load(), -1) << "the registration blocks while its loop runs";
            CFRunLoopStop(loop.load());
            registration.join();
        },
        {"KeyEventProcessor::startProcessingEvents:",
         "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById:"});
    EXPECT_EQ(lines,
              "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById: 5  *****\n"
              "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById: back from setCallback\n"
              "KeyEventProcessor::startProcessingEvents: Entered.\n"
              "KeyEventProcessor::startProcessingEvents: created run loop source: ADDR\n"
              "KeyEventProcessor::startProcessingEvents: Native event loop exited.\n"
              "Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById: all Done!\n");
    EXPECT_EQ(result.load(), JNI_TRUE);
    // The processor left the registry and g_kep and was freed, with its handler reference.
    EXPECT_TRUE(KeyEventProcessor::m_instanceList.empty());
    EXPECT_EQ(g_kep.load(), nullptr);
    EXPECT_EQ(KeyEventProcessor::liveCount(), 0);
    EXPECT_EQ(javacall::liveGlobalRefs(), 0);
    // The tap left the system with its loop: switched off, invalidated and released.
    ASSERT_NE(tap, nullptr);
    EXPECT_FALSE(listed(tapId));
    EXPECT_EQ(VirtualSessionLiveTapCount(kCGEventTapOptionDefault), 0);
}
