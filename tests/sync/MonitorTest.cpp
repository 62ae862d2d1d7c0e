#include "sync/Monitor.h"
#include "sync/MonitorInternals.h"

#include "Eventually.h"
#include "PthreadCalls.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

using pthread_calls::Counts;

namespace {

// Read during this file's dynamic initialisation, before any test runs; the binary defines no
// monitor of its own at namespace scope, so this is the value the process starts with.
const int g_nextMonitorIdAtStartup = NextMonitorId;

// Generous bound for a condition that a correct monitor reaches at once.
constexpr std::chrono::seconds kPatience{30};
// How long a thread that must stay waiting is watched. A wrong wake-up (a broadcast, a signal that
// was kept) reaches the waiter within microseconds, so this window shows it reliably; a correct
// monitor passes whatever the window's length.
constexpr std::chrono::milliseconds kSettle{200};

// Whether another thread finds the mutex locked. The probe's own calls are not counted.
bool lockedElsewhere(pthread_mutex_t *mutex) {
    int result = 0;
    std::thread probe([&] {
        pthread_calls::ignoreThisThread();
        result = pthread_mutex_trylock(mutex);
        if (result == 0) {
            pthread_mutex_unlock(mutex);
        }
    });
    probe.join();
    EXPECT_TRUE(result == 0 || result == EBUSY) << "trylock returned " << result;
    return result == EBUSY;
}

Counts locksAndUnlocks(int locks, int unlocks) {
    return Counts{locks, unlocks, 0, 0, 0, 0};
}

} // namespace

class MonitorTest : public ::testing::Test {
protected:
    static pthread_mutex_t *mutexOf(Monitor &monitor) { return MonitorInternals::mutexOf(monitor); }
    static pthread_cond_t *conditionOf(Monitor &monitor) { return MonitorInternals::conditionOf(monitor); }
    static int idOf(const Monitor &monitor) { return MonitorInternals::idOf(monitor); }

    void SetUp() override {
        ASSERT_TRUE(pthread_calls::interposed())
            << "the test binary's pthread_mutex_lock is not the one called; the counts would mean nothing";
    }
    void TearDown() override { pthread_calls::unwatchAll(); }

    static void watch(int slot, Monitor &monitor) {
        pthread_calls::watch(slot, mutexOf(monitor), conditionOf(monitor));
    }
};

// ---- Numbering ----------------------------------------------------------------------------------

TEST_F(MonitorTest, NextMonitorIdStartsAtOne) {
    EXPECT_EQ(g_nextMonitorIdAtStartup, 1);
}

TEST_F(MonitorTest, FirstMonitorOfTheProcessTakesTwoAndTheNextThree) {
    if (NextMonitorId != g_nextMonitorIdAtStartup) {
        GTEST_SKIP() << "monitors were constructed earlier in this process; run this test on its own";
    }
    Monitor first;
    Monitor second;
    EXPECT_EQ(idOf(first), 2);
    EXPECT_EQ(idOf(second), 3);
    EXPECT_EQ(NextMonitorId, 3);
}

TEST_F(MonitorTest, EachMonitorIncrementsThenTakesTheCounter) {
    const int before = NextMonitorId;
    Monitor first;
    EXPECT_EQ(idOf(first), before + 1);
    EXPECT_EQ(NextMonitorId, before + 1);
    {
        Monitor passing;
        EXPECT_EQ(idOf(passing), before + 2);
    }
    // Destruction gives no number back.
    Monitor third;
    EXPECT_EQ(idOf(third), before + 3);
    EXPECT_EQ(NextMonitorId, before + 3);
}

// ---- Holder: one locking, one unlocking ----------------------------------------------------------

static_assert(!std::is_copy_constructible_v<MonitorLock>);
static_assert(!std::is_move_constructible_v<MonitorLock>);
static_assert(!std::is_copy_assignable_v<MonitorLock>);
static_assert(!std::is_move_assignable_v<MonitorLock>);
static_assert(!std::is_copy_constructible_v<Monitor>);
static_assert(!std::is_copy_assignable_v<Monitor>);
static_assert(std::is_same_v<decltype(std::declval<Monitor &>().acquireLock()), MonitorLock>,
              "acquireLock hands out the holder by value");
static_assert(std::has_virtual_destructor_v<Monitor>);
static_assert(std::has_virtual_destructor_v<MonitorLock>);

TEST_F(MonitorTest, AcquireLockBuildsTheHolderInTheCallersStorage) {
    Monitor monitor;
    watch(0, monitor);
    // With copying and moving deleted, this compiles only if the holder is built right here.
    alignas(MonitorLock) unsigned char storage[sizeof(MonitorLock)];
    MonitorLock *lock = new (storage) MonitorLock(monitor.acquireLock());
    EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 0));
    EXPECT_TRUE(lockedElsewhere(mutexOf(monitor)));
    lock->~MonitorLock();
    EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 1));
    EXPECT_FALSE(lockedElsewhere(mutexOf(monitor)));
}

struct HolderPath {
    const char *name;
    // Runs the path; the counts before the path ends are checked inside.
    std::function<void(Monitor &)> run;
};

TEST_F(MonitorTest, EveryHolderPathLocksOnceAndUnlocksOnce) {
    const HolderPath paths[] = {
        {"acquire, release, destroy",
         [](Monitor &monitor) {
             MonitorLock lock = monitor.acquireLock();
             EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 0));
             lock.releaseLock();
             EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 1));
         }},
        {"acquire, destroy without release",
         [](Monitor &monitor) {
             MonitorLock lock = monitor.acquireLock();
             EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 0)) << "unlocked before the destructor";
         }},
        {"scope left by an exception",
         [](Monitor &monitor) {
             try {
                 MonitorLock lock = monitor.acquireLock();
                 EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 0));
                 throw std::runtime_error("guarded section failed");
             } catch (const std::runtime_error &) {
             }
         }},
        {"release called twice",
         [](Monitor &monitor) {
             MonitorLock lock = monitor.acquireLock();
             lock.releaseLock();
             lock.releaseLock();
         }},
        {"fastLock, Monitor::releaseLock",
         [](Monitor &monitor) {
             monitor.fastLock();
             EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 0));
             monitor.releaseLock();
         }},
    };
    for (const HolderPath &path : paths) {
        SCOPED_TRACE(path.name);
        Monitor monitor;
        watch(0, monitor);
        path.run(monitor);
        EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 1));
        EXPECT_FALSE(lockedElsewhere(mutexOf(monitor)));
    }
}

// ---- setMonitor ------------------------------------------------------------------------------------

TEST_F(MonitorTest, SetMonitorGivesUpTheOldLockingAndOwnsOneOfTheNewMonitor) {
    Monitor from;
    Monitor to;
    watch(0, from);
    watch(1, to);
    {
        MonitorLock lock = from.acquireLock();
        lock.setMonitor(to);
        EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 1));
        EXPECT_EQ(pthread_calls::counts(1), locksAndUnlocks(1, 0));
        EXPECT_FALSE(lockedElsewhere(mutexOf(from)));
        EXPECT_TRUE(lockedElsewhere(mutexOf(to)));
    }
    // The destructor unlocks the monitor the holder now refers to, and only that one.
    EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 1));
    EXPECT_EQ(pthread_calls::counts(1), locksAndUnlocks(1, 1));
    EXPECT_FALSE(lockedElsewhere(mutexOf(to)));
}

TEST_F(MonitorTest, SetMonitorOnAReleasedHolderOnlyLocksTheNewMonitor) {
    Monitor from;
    Monitor to;
    watch(0, from);
    watch(1, to);
    {
        MonitorLock lock = from.acquireLock();
        lock.releaseLock();
        lock.setMonitor(to);
        EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 1)) << "the old monitor was unlocked twice";
        EXPECT_EQ(pthread_calls::counts(1), locksAndUnlocks(1, 0));
        // The holder owns the new locking again: releaseLock gives it up, the destructor does nothing.
        lock.releaseLock();
        EXPECT_EQ(pthread_calls::counts(1), locksAndUnlocks(1, 1));
    }
    EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(1, 1));
    EXPECT_EQ(pthread_calls::counts(1), locksAndUnlocks(1, 1));
}

// ---- Destruction -----------------------------------------------------------------------------------

TEST_F(MonitorTest, DestroyingAMonitorLeavesItsMutexAndConditionAlone) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "destroyed while locked" : "destroyed unlocked");
        alignas(Monitor) unsigned char storage[sizeof(Monitor)];
        Monitor *monitor = new (storage) Monitor;
        pthread_mutex_t *mutex = mutexOf(*monitor);
        pthread_cond_t *condition = conditionOf(*monitor);
        if (locked) {
            monitor->fastLock();
        }
        watch(0, *monitor);
        unsigned char mutexBefore[sizeof(pthread_mutex_t)];
        unsigned char conditionBefore[sizeof(pthread_cond_t)];
        std::memcpy(mutexBefore, mutex, sizeof mutexBefore);
        std::memcpy(conditionBefore, condition, sizeof conditionBefore);

        monitor->~Monitor();

        EXPECT_EQ(pthread_calls::counts(0), locksAndUnlocks(0, 0));
        EXPECT_EQ(std::memcmp(mutexBefore, mutex, sizeof mutexBefore), 0);
        EXPECT_EQ(std::memcmp(conditionBefore, condition, sizeof conditionBefore), 0);
        // A holder elsewhere may still unlock what the monitor left behind.
        EXPECT_EQ(lockedElsewhere(mutex), locked);
        if (locked) {
            pthread_mutex_unlock(mutex);
        }
        pthread_calls::unwatchAll();
    }
}

// ---- Waiting and notifying -------------------------------------------------------------------------

TEST_F(MonitorTest, WaitZeroReturnsWithTheMutexHeldAgain) {
    Monitor monitor;
    MonitorLock lock = monitor.acquireLock();
    monitor.wait(0);
    EXPECT_TRUE(lockedElsewhere(mutexOf(monitor)));
    lock.releaseLock();
    EXPECT_FALSE(lockedElsewhere(mutexOf(monitor)));
}

namespace {

// Threads that each lock the monitor, wait on it once and record that they came back. The monitor
// lives on the heap: if a faulty monitor never wakes a thread, the thread is left behind with it.
class Waiters {
public:
    Waiters() : m_monitor(std::make_unique<Monitor>()) {}
    ~Waiters() {
        // After a failure, wake what is left; whatever does not come back is left running.
        testsupport::eventually(
            [&] {
                m_monitor->notify();
                return m_woken.load() == static_cast<int>(m_threads.size());
            },
            kPatience);
        const bool allBack = m_woken.load() == static_cast<int>(m_threads.size());
        for (std::thread &thread : m_threads) {
            if (allBack) {
                thread.join();
            } else {
                thread.detach();
            }
        }
        if (!allBack) {
            m_monitor.release();
        }
    }

    Monitor &monitor() { return *m_monitor; }

    // Starts `count` threads that each wait with `wait`, and returns once all of them are waiting.
    void start(int count, std::function<void(Monitor &)> wait) {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this, wait] {
                m_monitor->fastLock();
                ++m_waiting;
                wait(*m_monitor);
                ++m_woken;
                m_monitor->releaseLock();
            });
        }
        // A thread counts itself while it holds the mutex and gives the mutex up only inside wait, so
        // once the count is seen under the mutex the threads are all waiting on the condition.
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                m_monitor->fastLock();
                const int waiting = m_waiting;
                m_monitor->releaseLock();
                return waiting == static_cast<int>(m_threads.size());
            },
            kPatience));
    }

    int woken() const { return m_woken.load(); }

    bool eventuallyWoken(int count) {
        return testsupport::eventually([&] { return m_woken.load() >= count; }, kPatience);
    }

private:
    std::unique_ptr<Monitor> m_monitor;
    std::vector<std::thread> m_threads;
    int m_waiting = 0; // under the monitor's mutex
    std::atomic<int> m_woken{0};
};

void waitUntilWoken(Monitor &monitor) {
    monitor.wait();
}
// A deadline far beyond the test's patience: a return means a wake-up, not a time-out.
void waitTenMinutes(Monitor &monitor) {
    monitor.wait(10 * 60 * 1000);
}

} // namespace

TEST_F(MonitorTest, NotifyWakesExactlyOneOfTwoWaiters) {
    Waiters waiters;
    waiters.start(2, waitUntilWoken);
    waiters.monitor().notify();
    ASSERT_TRUE(waiters.eventuallyWoken(1));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(waiters.woken(), 1) << "one notify woke both waiters";
    waiters.monitor().notify();
    EXPECT_TRUE(waiters.eventuallyWoken(2)) << "the second waiter missed the second notify";
}

TEST_F(MonitorTest, NotifyWithNoWaiterIsNotKeptForALaterWaiter) {
    Waiters waiters;
    waiters.monitor().notify();
    EXPECT_FALSE(lockedElsewhere(mutexOf(waiters.monitor())));
    waiters.start(1, waitUntilWoken);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(waiters.woken(), 0) << "a notify made before anyone waited woke a later waiter";
    waiters.monitor().notify();
    EXPECT_TRUE(waiters.eventuallyWoken(1));
}

TEST_F(MonitorTest, TimedWaitWaitsUntilNotifiedBeforeItsDeadline) {
    Waiters waiters;
    waiters.start(1, waitTenMinutes);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(waiters.woken(), 0) << "a timed wait came back with neither a notify nor its deadline";
    waiters.monitor().notify();
    EXPECT_TRUE(waiters.eventuallyWoken(1));
}

// ---- Deadline of wait(int) -------------------------------------------------------------------------

struct DeadlineCase {
    long seconds;
    long microseconds;
    int milliseconds;
    long deadlineSeconds;
    long deadlineNanoseconds;
};

TEST(MonitorDeadline, DeadlineCarriesWholeSecondsOutOfTheNanoseconds) {
    const DeadlineCase cases[] = {
        {1000, 600000, 1500, 1002, 100000000}, // seconds from the milliseconds and from the carry
        {1000, 0, 0, 1000, 0},
        {1000, 123456, 0, 1000, 123456000}, // microseconds become nanoseconds
        {1000, 999999, 999, 1001, 998999000},
        {1000, 999999, 1, 1001, 999000},
        {1000, 400000, 600, 1001, 0},         // exactly one second: carried
        {1000, 399999, 600, 1000, 999999000}, // just short of it: not carried
        {1000, 0, 1000, 1001, 0},
        {1000, 250000, 61250, 1061, 500000000},
        {0, 999999, INT_MAX, 2147484, 646999000},
    };
    for (const DeadlineCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.seconds << " s " << c.microseconds << " us + " << c.milliseconds << " ms");
        timeval now{};
        now.tv_sec = c.seconds;
        now.tv_usec = c.microseconds;
        const timespec deadline = MonitorInternals::deadlineAfter(now, c.milliseconds);
        EXPECT_EQ(deadline.tv_sec, c.deadlineSeconds);
        EXPECT_EQ(deadline.tv_nsec, c.deadlineNanoseconds);
    }
}
