/*
 * Wraps one POSIX mutex and its condition variable. acquireLock and fastLock take the same mutex;
 * a MonitorLock notes in m_released whether it still owes the unlock, so an early release and the
 * destructor never unlock twice.
 */
#include "sync/Monitor.h"

#include "sync/MonitorInternals.h"

int NextMonitorId = 1;

Monitor::Monitor() : m_mutex(PTHREAD_MUTEX_INITIALIZER), m_condition(PTHREAD_COND_INITIALIZER) {
    NextMonitorId = NextMonitorId + 1;
    m_id = NextMonitorId;
}

Monitor::~Monitor() {}

MonitorLock Monitor::acquireLock() {
    pthread_mutex_lock(&m_mutex);
    return MonitorLock(*this); // guaranteed elision: built in the caller's storage
}

void Monitor::fastLock() {
    pthread_mutex_lock(&m_mutex);
}

void Monitor::releaseLock() {
    pthread_mutex_unlock(&m_mutex);
}

void Monitor::wait() {
    pthread_cond_wait(&m_condition, &m_mutex);
}

timespec MonitorInternals::deadlineAfter(const timeval &now, int milliseconds) {
    timespec deadline;
    deadline.tv_sec = now.tv_sec + milliseconds / 1000;
    // The sum can pass one second, and pthread_cond_timedwait refuses a tv_nsec of 1000000000 or
    // more. With tv_usec 900000 and 1500 milliseconds it is 1400000000: one more second is carried
    // and 400000000 stays.
    long nanoseconds =
        static_cast<long>(now.tv_usec) * 1000 + static_cast<long>(milliseconds % 1000) * 1000000;
    deadline.tv_sec += nanoseconds / 1000000000;
    deadline.tv_nsec = nanoseconds % 1000000000;
    return deadline;
}

void Monitor::wait(int milliseconds) {
    // The condition variable has default attributes, so its deadlines are read on the wall clock,
    // as gettimeofday gives it.
    timeval now;
    gettimeofday(&now, nullptr);
    const timespec deadline = MonitorInternals::deadlineAfter(now, milliseconds);
    pthread_cond_timedwait(&m_condition, &m_mutex, &deadline);
}

void Monitor::notify() {
    pthread_cond_signal(&m_condition);
}

MonitorLock::MonitorLock(Monitor &monitor) : m_monitor(&monitor), m_released(0) {}

MonitorLock::~MonitorLock() {
    if (m_released == 0) {
        m_monitor->releaseLock();
    }
}

void MonitorLock::releaseLock() {
    if (m_released == 0) {
        m_monitor->releaseLock();
        m_released = 1;
    }
}

void MonitorLock::setMonitor(Monitor &monitor) {
    // Unlocking first means the holder never owns two lockings, and moving to the same monitor
    // does not deadlock.
    releaseLock();
    monitor.fastLock();
    m_monitor = &monitor;
    m_released = 0;
}
