// Allocation failures: the registry leaves them through the monitor's holder with the list as it
// was, and the entry points turn them into their failure result and a pending OutOfMemoryError.
#include <cstdlib>
#include <new>

#include "KeyboardTestSupport.h"
#include "com_quorvel_kvm_nativekeyboard_NativeKVM.h"

namespace {
// The n-th allocation made by this thread from now on fails (0: none does).
thread_local int t_failAt = 0;
} // namespace

// The replacement pair takes its memory from malloc and gives it back to free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    if (t_failAt > 0 && --t_failAt == 0) {
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

using namespace keytest;

namespace {

std::size_t listSize() {
    MonitorLock lock = KeyEventProcessor::KeyboardLockMonitor.acquireLock();
    const std::size_t n = KeyEventProcessor::m_instanceList.size();
    lock.releaseLock();
    return n;
}

class AllocationFailure : public ReleasesProcessors, public ::testing::WithParamInterface<int> {};

} // namespace

// The first allocation of a new window's look-up grows the list, the second makes the processor.
TEST_P(AllocationFailure, LookUpLeavesTheListAndGkepAsTheyWere) {
    KeyEventProcessor *first = WindowRegistry::getInstanceForWindow(1);
    ASSERT_EQ(g_kep.load(), first);
    for (int w = 2; w <= 8; ++w) { // fill the list to its capacity, so the next window grows it
        WindowRegistry::getInstanceForWindow(w);
    }
    WindowRegistry::setFocus(*first, 0); // g_kep null: a new processor would become g_kep
    const std::size_t before = listSize();
    const long live = KeyEventProcessor::liveCount();

    t_failAt = GetParam();
    EXPECT_THROW(WindowRegistry::getInstanceForWindow(100), std::bad_alloc);
    t_failAt = 0;

    EXPECT_EQ(listSize(), before);
    EXPECT_EQ(KeyEventProcessor::liveCount(), live);
    EXPECT_EQ(g_kep.load(), nullptr) << "a processor that was never made cannot be g_kep";
    // The monitor was given up: the next look-up goes through and creates the processor.
    KeyEventProcessor *made = WindowRegistry::getInstanceForWindow(100);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(listSize(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Registry, AllocationFailure, ::testing::Values(1, 2));

TEST(EntryPointAllocationFailure, EndsWithTheFailureResultAndAPendingOutOfMemoryError) {
    JNIEnv *env = jvmtest::env();
    jvmtest::LocalRef<jclass> oom(env, env->FindClass("java/lang/OutOfMemoryError"));
    struct Case {
        const char *name;
        std::function<jint()> call; // the method's result as an int (void methods give 0)
        jint failure;
    };
    jvmtest::LocalRef<> handler(env, jvmtest::newObject(env, "com/quorvel/kvm/testsupport/RecordingHandler"));
    const Case cases[] = {
        {"getLEDKeyStatus",
         [&] { return Java_com_quorvel_kvm_nativekeyboard_NativeKVM_getLEDKeyStatus(env, nullptr, 201, 0); },
         -1},
        {"registerWindowById",
         [&] {
             return jint(Java_com_quorvel_kvm_nativekeyboard_NativeKVM_registerWindowById(env, nullptr, 202,
                                                                                          handler));
         },
         JNI_FALSE},
        {"setProcessMacMessages",
         [&] {
             Java_com_quorvel_kvm_nativekeyboard_NativeKVM_setProcessMacMessages(env, nullptr, 203, JNI_TRUE);
             return jint(0);
         },
         0},
        {"unregisterWindowById",
         [&] {
             Java_com_quorvel_kvm_nativekeyboard_NativeKVM_unregisterWindowById(env, nullptr, 204);
             return jint(0);
         },
         0},
    };
    for (const Case &c : cases) {
        t_failAt = 1;
        const jint result = c.call();
        t_failAt = 0;
        EXPECT_EQ(result, c.failure) << c.name;
        jvmtest::LocalRef<jthrowable> pending(env, env->ExceptionOccurred());
        ASSERT_NE(pending.get(), nullptr) << c.name << " leaves an OutOfMemoryError pending";
        env->ExceptionClear();
        EXPECT_TRUE(env->IsInstanceOf(pending, oom)) << c.name;
    }
    releaseAllProcessors();
}
