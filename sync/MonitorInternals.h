// What a monitor keeps to itself, reachable for its tests: the deadline of a timed wait, and the
// mutex, condition variable and number behind a monitor.
#pragma once

#include "sync/Monitor.h"

#include <sys/time.h>
#include <time.h>

class MonitorInternals {
public:
    // The absolute wall-clock deadline that wait(milliseconds) uses, taken from `now`.
    static timespec deadlineAfter(const timeval &now, int milliseconds);

    static pthread_mutex_t *mutexOf(Monitor &monitor) { return &monitor.m_mutex; }
    static pthread_cond_t *conditionOf(Monitor &monitor) { return &monitor.m_condition; }
    static int idOf(const Monitor &monitor) { return monitor.m_id; }
};
