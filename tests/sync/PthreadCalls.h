// Counts the pthread calls the process makes on a few watched mutexes and condition variables.
// The test binary defines pthread_mutex_lock and its kin itself and forwards each call to the next
// definition in the lookup order (the C library, or a sanitizer's interceptor when one is linked),
// so the code under test runs against the real primitives while every call it makes is seen.
#pragma once

#include <pthread.h>

namespace pthread_calls {

struct Counts {
    int mutexLocks;
    int mutexUnlocks;
    int mutexDestroys;
    int conditionSignals;
    int conditionBroadcasts;
    int conditionDestroys;
};

inline bool operator==(const Counts &a, const Counts &b) {
    return a.mutexLocks == b.mutexLocks && a.mutexUnlocks == b.mutexUnlocks &&
           a.mutexDestroys == b.mutexDestroys && a.conditionSignals == b.conditionSignals &&
           a.conditionBroadcasts == b.conditionBroadcasts && a.conditionDestroys == b.conditionDestroys;
}

constexpr int kSlots = 2;

// Starts counting, from zero, the calls on `mutex` and `condition` (either may be null) in `slot`.
void watch(int slot, const pthread_mutex_t *mutex, const pthread_cond_t *condition);
// Stops counting in every slot.
void unwatchAll();
Counts counts(int slot);

// Calls made by the current thread from here on are not counted (for threads that only probe).
void ignoreThisThread();

// True when the forwarding definitions are the ones the process calls.
bool interposed();

} // namespace pthread_calls
