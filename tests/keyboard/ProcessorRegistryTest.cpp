// The window registry and the keyboard lock: look-ups, creation, detaching, pass-through, and the
// list's invariants under many threads.
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "KeyboardTestSupport.h"
#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"
#include "tracing/VMCTrace.h"

namespace {

// Copies the window numbers in list order while holding the keyboard lock. It returns numbers and
// not pointers, so the result stays usable after a processor is freed. It is out of date as soon
// as another thread changes the list, so the tests call it when no other thread is at work.
std::vector<long long> listedWindows() {
    MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
    std::vector<long long> ids;
    for (KeyEventProcessor *p : KeyEventProcessor::m_instanceList) {
        ids.push_back(p->m_windowId);
    }
    lock.releaseLock();
    return ids;
}

using keytest::traced;
using Registry = keytest::ReleasesProcessors;
using KeyboardLock = keytest::ReleasesProcessors;
using RegistryConcurrency = keytest::ReleasesProcessors;

} // namespace

TEST_F(Registry, WindowZeroHasNoProcessor) {
    KeyEventProcessor *p = nullptr;
    const std::string lines = traced([&] { p = WindowRegistry::getInstanceForWindow(0); }, true);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(lines, "KeyEventProcessor::getInstanceForWindow: 0\n");
    EXPECT_TRUE(listedWindows().empty());
}

TEST_F(Registry, FirstLookUpCreatesAndSecondFindsTheSameProcessor) {
    KeyEventProcessor *first = nullptr;
    KeyEventProcessor *second = nullptr;
    EXPECT_EQ(traced([&] { first = WindowRegistry::getInstanceForWindow(42); }, true),
              "KeyEventProcessor::getInstanceForWindow: 42\n"
              "KeyEventProcessor::newInstance: for windows 42\n"
              "KeyEventProcessor::getInstanceForWindow: 42 return instance ADDR\n");
    EXPECT_EQ(traced([&] { second = WindowRegistry::getInstanceForWindow(42); }, true),
              "KeyEventProcessor::getInstanceForWindow: 42\n"
              "KeyEventProcessor::getInstanceForWindow: 42 return instance ADDR\n");
    EXPECT_EQ(first, second);
    EXPECT_EQ(listedWindows(), std::vector<long long>{42});
    EXPECT_EQ(g_kep.load(), first);
    EXPECT_FALSE(first->m_hasFocus.load());
}

TEST_F(Registry, NumbersThatDifferOnlyAboveBit31AreDifferentWindows) {
    const long long low = 7;
    const long long high = (1LL << 32) + 7;
    KeyEventProcessor *a = WindowRegistry::getInstanceForWindow(low);
    KeyEventProcessor *b = WindowRegistry::getInstanceForWindow(high);
    EXPECT_NE(a, b);
    EXPECT_EQ(WindowRegistry::getInstanceForWindow(high), b);
    EXPECT_EQ(WindowRegistry::getInstanceForWindow(-7), WindowRegistry::getInstanceForWindow(-7));
    EXPECT_EQ(listedWindows(), (std::vector<long long>{low, high, -7}));
}

TEST_F(Registry, DetachingTheMiddleKeepsTheOrderAndALaterLookUpAppends) {
    KeyEventProcessor *five = WindowRegistry::getInstanceForWindow(5);
    KeyEventProcessor *six = WindowRegistry::getInstanceForWindow(6);
    KeyEventProcessor *seven = WindowRegistry::getInstanceForWindow(7);
    EXPECT_EQ(traced([&] { WindowRegistry::detachListener(*six); }, true),
              "KeyEventProcessor::detachListener: Entered.\n"
              "KeyEventProcessor::detachListener: Removing instance from list.\n");
    EXPECT_EQ(listedWindows(), (std::vector<long long>{5, 7}));
    EXPECT_EQ(traced([&] { WindowRegistry::detachListener(*six); }, true),
              "KeyEventProcessor::detachListener: Entered.\n");
    KeyEventProcessor *newSix = WindowRegistry::getInstanceForWindow(6);
    EXPECT_NE(newSix, six);
    EXPECT_EQ(listedWindows(), (std::vector<long long>{5, 7, 6}));
    EXPECT_EQ(six->m_windowId, 6); // the detached processor is still a live object
    EXPECT_EQ(WindowRegistry::getInstanceForWindow(5), five);
    EXPECT_EQ(WindowRegistry::getInstanceForWindow(7), seven);
    delete six; // detached and unpinned: nothing else will free it
}

TEST_F(KeyboardLock, PassThroughOnAndOff) {
    KeyEventProcessor *p = WindowRegistry::getInstanceForWindow(3);
    EXPECT_EQ(traced([&] { WindowRegistry::KeyboardPassThru(*p, true); }, true),
              "KeyEventProcessor::KeyboardPassThru: Setting keyboard passthrough to TRUE\n"
              "KeyEventProcessor::grabKeyboardLock: Entered.\n");
    EXPECT_TRUE(p->m_passThru.load());
    EXPECT_TRUE(p->m_keyboardLocked);
    EXPECT_TRUE(WindowRegistry::grabKeyboardLock(*p)); // also when already locked
    EXPECT_EQ(traced([&] { WindowRegistry::KeyboardPassThru(*p, false); }, true),
              "KeyEventProcessor::KeyboardPassThru: Setting keyboard passthrough to FALSE\n"
              "KeyEventProcessor::releaseKeyboardLock: Entered.\n");
    EXPECT_FALSE(p->m_passThru.load());
    EXPECT_FALSE(p->m_keyboardLocked);
}

// The entry points that name a window create its processor, which becomes g_kep while g_kep is
// null; an unregistration frees the processor it had to create.
TEST_F(Registry, ProcessorMadeByAnEntryPointBecomesGkep) {
    JNIEnv *env = jvmtest::env();
    // Needed for what follows: a processor takes g_kep only while it is null, so one left over
    // would keep window 9 out.
    ASSERT_EQ(g_kep.load(), nullptr);
    const long before = KeyEventProcessor::liveCount();
    // Window 8 is unknown, so the call creates a processor and frees it again. The live count must
    // come back to its earlier value and g_kep must not keep pointing at it.
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(env, nullptr, 8);
    EXPECT_EQ(g_kep.load(), nullptr);
    EXPECT_EQ(KeyEventProcessor::liveCount(), before);
    EXPECT_TRUE(listedWindows().empty());

    // Any call that names a window is enough to create its processor; the 9 is the window.
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setCursorLocation(env, nullptr, 9, 1, 2);
    KeyEventProcessor *nine = g_kep.load();
    ASSERT_NE(nine, nullptr);
    EXPECT_EQ(nine->m_windowId, 9);
    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setPassthroughEnabled(env, nullptr, 10, JNI_TRUE);
    // Window 10 now has a processor too, but g_kep was taken and stays with window 9.
    EXPECT_EQ(g_kep.load(), nine);
    EXPECT_EQ(listedWindows(), (std::vector<long long>{9, 10}));

    Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(env, nullptr, 9);
    // Window 10 is still listed here, so g_kep is cleared and not handed on to a remaining
    // processor.
    EXPECT_EQ(g_kep.load(), nullptr) << "freeing the processor takes it out of g_kep";
    EXPECT_EQ(listedWindows(), std::vector<long long>{10});
}

TEST_F(RegistryConcurrency, OneProcessorPerWindowNumber) {
    constexpr int kThreads = 8;
    constexpr int kWindows = 16;
    std::vector<std::vector<KeyEventProcessor *>> seen(kThreads, std::vector<KeyEventProcessor *>(kWindows));
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int round = 0; round < 50; ++round) {
                for (int w = 0; w < kWindows; ++w) {
                    const int window = (w + t + round) % kWindows + 1;
                    KeyEventProcessor *p = WindowRegistry::getInstanceForWindow(window);
                    if (seen[t][window - 1] == nullptr) {
                        seen[t][window - 1] = p;
                    }
                    EXPECT_EQ(seen[t][window - 1], p);
                }
            }
        });
    }
    go = true;
    for (auto &th : threads) {
        th.join();
    }
    for (int w = 0; w < kWindows; ++w) {
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(seen[t][w], seen[0][w]) << "window " << w + 1;
        }
    }
    const auto ids = listedWindows();
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWindows));
    EXPECT_EQ(std::set<long long>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(RegistryConcurrency, RacingDetachesAndLookUpsKeepTheListSound) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::mt19937 random(t);
            for (int i = 0; i < 2000; ++i) {
                ProcessorPin pin;
                KeyEventProcessor *p = WindowRegistry::getInstanceForWindow(random() % 6 + 1, &pin);
                ASSERT_NE(p, nullptr);
                switch (random() % 4) {
                case 0:
                    WindowRegistry::detachListener(*p); // freed when the last pin goes
                    break;
                case 1:
                    WindowRegistry::setFocus(*p, 1);
                    break;
                case 2:
                    WindowRegistry::KeyboardPassThru(*p, random() % 2 == 0);
                    break;
                default:
                    (void)WindowRegistry::getCapLocksKey();
                    break;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    const auto ids = listedWindows();
    EXPECT_EQ(std::set<long long>(ids.begin(), ids.end()).size(), ids.size()) << "one entry per window";
    MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
    for (KeyEventProcessor *p : KeyEventProcessor::m_instanceList) {
        EXPECT_NE(p, nullptr);
    }
    lock.releaseLock();
    EXPECT_EQ(KeyEventProcessor::liveCount(), static_cast<long>(ids.size()))
        << "detached processors were freed";
}
