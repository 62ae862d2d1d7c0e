// The session mutex, and the loops woken and the changes announced once it is let go.
#include "Session.h"

#include "Liveness.h"
#include "RunLoop.h"

#include <vector>

namespace {

// The loops this thread woke while it held the session mutex, each once.
thread_local std::vector<CFRunLoopRef> t_deferred;
// A change this thread announced while it held the session mutex.
thread_local bool t_changed = false;

} // namespace

namespace vs {

std::mutex &sessionMutex() {
    static auto *mutex = new std::mutex; // never destroyed: loops may still run at exit
    return *mutex;
}

void wakeLoop(CFRunLoopRef loop) {
    for (CFRunLoopRef deferred : t_deferred) {
        if (deferred == loop) {
            return;
        }
    }
    t_deferred.push_back(loop);
}

void stateChangedOnUnlock() {
    t_changed = true;
}

bool Lock::anyDeferred() {
    return !t_deferred.empty() || t_changed;
}

void Lock::wakeDeferred() {
    // Taken out first: a loop woken here may be this thread's own, and nothing here takes the mutex.
    while (!t_deferred.empty()) {
        CFRunLoopRef loop = t_deferred.back();
        t_deferred.pop_back();
        loop->wake.notify_all();
    }
    if (t_changed) {
        t_changed = false;
        stateChanged();
    }
}

} // namespace vs
