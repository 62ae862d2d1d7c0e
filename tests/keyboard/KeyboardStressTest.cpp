// Focus switching, Caps Lock reads, rebinding and freeing racing with events that flow through the
// filter and with loops that begin and end: nothing may be read after it is freed, and nothing may
// be left behind. Meant to run
// under ThreadSanitizer and AddressSanitizer as well.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "KeyboardTestSupport.h"
#include "keyboard/JavaCallback.h"

using namespace keytest;

namespace {

constexpr int kWindows = 4;

// Runs `body` on a thread attached to the JVM, with that thread's env.
template <typename Body> std::thread javaThread(Body body) {
    return std::thread([body] {
        JNIEnv *env = nullptr;
        jvmtest::vm()->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
        body(env);
        jvmtest::vm()->DetachCurrentThread();
    });
}

} // namespace

TEST(KeyboardStress, FocusCapsLockAndRetirementRaceWithEvents) {
    JNIEnv *env = jvmtest::env();
    jobject local = jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler");
    jobject handler = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    // Keys, each thread the event loop thread of a window of its own, as the platform delivers them;
    // each loop ends and begins again every few hundred events, with the handler of the moment.
    for (int t = 0; t < 2; ++t) {
        threads.push_back(javaThread([&stop, t](JNIEnv *threadEnv) {
            std::mt19937 random(t);
            const CGEventType types[] = {kCGEventKeyDown, kCGEventKeyUp, kCGEventFlagsChanged};
            while (!stop.load(std::memory_order_relaxed)) {
                ProcessorPin pin;
                KeyEventProcessor *p = WindowRegistry::getInstanceForWindow(t + 1, &pin);
                LoopOnThisThread loop(*p, threadEnv);
                for (int i = 0; i < 300 && !stop.load(std::memory_order_relaxed); ++i) {
                    const CGEventType type = types[random() % 3];
                    const int keyCode = static_cast<int>(random() % 70);
                    const char outcome = filterOnce(type, keyCode, (random() % 2) ? 0x10100 : 0x100);
                    ASSERT_TRUE(outcome == 'D' || outcome == 'P');
                }
            }
        }));
    }
    // Focus and pass-through switched from Java threads.
    for (int t = 0; t < 2; ++t) {
        threads.push_back(javaThread([&stop, t](JNIEnv *) {
            std::mt19937 random(100 + t);
            while (!stop.load(std::memory_order_relaxed)) {
                ProcessorPin pin;
                KeyEventProcessor *p = WindowRegistry::getInstanceForWindow(random() % kWindows + 1, &pin);
                WindowRegistry::setFocus(*p, static_cast<int>(random() % 2));
                WindowRegistry::KeyboardPassThru(*p, random() % 2 == 0);
            }
        }));
    }
    // Caps Lock read through whichever processor has focus.
    threads.push_back(javaThread([&stop](JNIEnv *) {
        while (!stop.load(std::memory_order_relaxed)) {
            ProcessorPin pin;
            WindowRegistry::getInstanceForWindow(1, &pin);
            (void)WindowRegistry::getCapLocksKey();
        }
    }));
    // Windows bound to the handler, then unregistered and freed while the keys flow.
    threads.push_back(javaThread([&stop, handler](JNIEnv *threadEnv) {
        std::mt19937 random(7);
        while (!stop.load(std::memory_order_relaxed)) {
            ProcessorPin pin;
            KeyEventProcessor *p = WindowRegistry::getInstanceForWindow(random() % kWindows + 1, &pin);
            EXPECT_EQ(WindowRegistry::setCallbackObject(*p, handler, threadEnv), 0);
            WindowRegistry::setFocus(*p, 1);
            if (random() % 2 == 0) {
                WindowRegistry::detachListener(*p);
            }
        }
    }));

    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_GT(jvmtest::callInt(env, handler, "count"), 0)
        << "keys reached the handler while all this went on";

    for (int w = 1; w <= kWindows; ++w) {
        ProcessorPin pin;
        WindowRegistry::detachListener(*WindowRegistry::getInstanceForWindow(w, &pin));
    }
    EXPECT_EQ(KeyEventProcessor::liveCount(), 0);
    EXPECT_EQ(javacall::liveGlobalRefs(), 0);
    EXPECT_EQ(g_kep.load(), nullptr);
    env->DeleteGlobalRef(handler);
}
