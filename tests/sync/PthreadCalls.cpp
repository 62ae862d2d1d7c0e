#include "PthreadCalls.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>

namespace pthread_calls {
namespace {

struct Slot {
    std::atomic<const void *> mutex{nullptr};
    std::atomic<const void *> condition{nullptr};
    std::atomic<int> mutexLocks{0};
    std::atomic<int> mutexUnlocks{0};
    std::atomic<int> mutexDestroys{0};
    std::atomic<int> conditionSignals{0};
    std::atomic<int> conditionBroadcasts{0};
    std::atomic<int> conditionDestroys{0};
};

Slot g_slots[kSlots];
std::atomic<long> g_allMutexLocks{0};
thread_local bool t_ignored = false;

// Counts a call on `object` in every slot that watches it as its `watched` (mutex or condition).
void countCall(std::atomic<const void *> Slot::*watched, const void *object,
               std::atomic<int> Slot::*counter) {
    if (t_ignored) {
        return;
    }
    for (Slot &slot : g_slots) {
        if ((slot.*watched).load() == object) {
            (slot.*counter)++;
        }
    }
}

// The next definition after this binary's own. The condition variable calls exist in two versions
// in the C library; the current one is asked for by name, since plain dlsym may return the old one.
// A sanitizer's interceptors carry no version, and dlvsym accepts those.
void *next(const char *name, const char *version) {
    void *function = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : nullptr;
    if (function == nullptr) {
        function = dlsym(RTLD_NEXT, name);
    }
    if (function == nullptr) {
        std::abort();
    }
    return function;
}

// Resolved on first use; two threads resolving at once store the same value.
template <typename Function>
Function resolved(std::atomic<void *> &cache, const char *name, const char *version = nullptr) {
    void *function = cache.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = next(name, version);
        cache.store(function, std::memory_order_release);
    }
    return reinterpret_cast<Function>(function);
}

using MutexCall = int (*)(pthread_mutex_t *);
using ConditionCall = int (*)(pthread_cond_t *);

std::atomic<void *> g_mutexLock{nullptr};
std::atomic<void *> g_mutexUnlock{nullptr};
std::atomic<void *> g_mutexDestroy{nullptr};
std::atomic<void *> g_conditionSignal{nullptr};
std::atomic<void *> g_conditionBroadcast{nullptr};
std::atomic<void *> g_conditionDestroy{nullptr};

constexpr const char *kConditionVersion = "GLIBC_2.3.2";

} // namespace

void watch(int slot, const pthread_mutex_t *mutex, const pthread_cond_t *condition) {
    Slot &s = g_slots[slot];
    s.mutex.store(nullptr);
    s.condition.store(nullptr);
    s.mutexLocks.store(0);
    s.mutexUnlocks.store(0);
    s.mutexDestroys.store(0);
    s.conditionSignals.store(0);
    s.conditionBroadcasts.store(0);
    s.conditionDestroys.store(0);
    s.mutex.store(mutex);
    s.condition.store(condition);
}

void unwatchAll() {
    for (Slot &slot : g_slots) {
        slot.mutex.store(nullptr);
        slot.condition.store(nullptr);
    }
}

Counts counts(int slot) {
    const Slot &s = g_slots[slot];
    return Counts{s.mutexLocks.load(),       s.mutexUnlocks.load(),        s.mutexDestroys.load(),
                  s.conditionSignals.load(), s.conditionBroadcasts.load(), s.conditionDestroys.load()};
}

void ignoreThisThread() {
    t_ignored = true;
}

bool interposed() {
    pthread_mutex_t probe = PTHREAD_MUTEX_INITIALIZER;
    const long before = g_allMutexLocks.load();
    pthread_mutex_lock(&probe);
    pthread_mutex_unlock(&probe);
    return g_allMutexLocks.load() > before;
}

} // namespace pthread_calls

using namespace pthread_calls;

// Declared noexcept to match the C library's own declarations of these functions, and exported so
// that calls from shared libraries come here as well.
#define INTERPOSED extern "C" __attribute__((visibility("default")))

INTERPOSED int pthread_mutex_lock(pthread_mutex_t *mutex) noexcept {
    g_allMutexLocks++;
    countCall(&Slot::mutex, mutex, &Slot::mutexLocks);
    return resolved<MutexCall>(g_mutexLock, "pthread_mutex_lock")(mutex);
}

INTERPOSED int pthread_mutex_unlock(pthread_mutex_t *mutex) noexcept {
    countCall(&Slot::mutex, mutex, &Slot::mutexUnlocks);
    return resolved<MutexCall>(g_mutexUnlock, "pthread_mutex_unlock")(mutex);
}

INTERPOSED int pthread_mutex_destroy(pthread_mutex_t *mutex) noexcept {
    countCall(&Slot::mutex, mutex, &Slot::mutexDestroys);
    return resolved<MutexCall>(g_mutexDestroy, "pthread_mutex_destroy")(mutex);
}

INTERPOSED int pthread_cond_signal(pthread_cond_t *condition) noexcept {
    countCall(&Slot::condition, condition, &Slot::conditionSignals);
    return resolved<ConditionCall>(g_conditionSignal, "pthread_cond_signal", kConditionVersion)(condition);
}

INTERPOSED int pthread_cond_broadcast(pthread_cond_t *condition) noexcept {
    countCall(&Slot::condition, condition, &Slot::conditionBroadcasts);
    return resolved<ConditionCall>(g_conditionBroadcast, "pthread_cond_broadcast",
                                   kConditionVersion)(condition);
}

INTERPOSED int pthread_cond_destroy(pthread_cond_t *condition) noexcept {
    countCall(&Slot::condition, condition, &Slot::conditionDestroys);
    return resolved<ConditionCall>(g_conditionDestroy, "pthread_cond_destroy", kConditionVersion)(condition);
}
