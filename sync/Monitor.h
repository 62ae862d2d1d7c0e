// A POSIX mutex with its condition variable, and the scoped holder that owns one locking of it.
#pragma once

#include <pthread.h>

class MonitorLock;

// Numbers the monitors; the first monitor constructed takes 2.
extern int NextMonitorId;

class Monitor {
public:
    Monitor();
    // Leaves the mutex and the condition variable as they are: a monitor may be destroyed at exit
    // while another thread still holds it.
    virtual ~Monitor();

    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    // Locks, waiting as long as it takes, and hands the locking to a holder built in the
    // caller's storage.
    MonitorLock acquireLock();
    // Locks without a holder; unlock with releaseLock().
    void fastLock();
    void releaseLock();

    // The caller holds the mutex; it is given up while waiting and held again on return.
    void wait();
    // The same with a deadline this many milliseconds ahead; a time-out looks like a wake-up.
    void wait(int milliseconds);
    // Wakes at most one waiting thread.
    void notify();

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_condition;
    int m_id;

    friend class MonitorInternals; // MonitorInternals.h
};

class MonitorLock {
public:
    // Takes over a locking that the caller has already made.
    explicit MonitorLock(Monitor &monitor);
    // Unlocks unless releaseLock() already did: this is how a guarded section left by an
    // exception gives the monitor up.
    virtual ~MonitorLock();

    // One locking, one holder: never copied or moved.
    MonitorLock(const MonitorLock &) = delete;
    MonitorLock(MonitorLock &&) = delete;
    MonitorLock &operator=(const MonitorLock &) = delete;
    MonitorLock &operator=(MonitorLock &&) = delete;

    // Unlocks. A second call does nothing.
    void releaseLock();
    // Moves the holder to another monitor: gives up the locking it still owns, if any, then locks
    // `monitor` and owns that locking. Only the reference changes hands; no mutex is copied.
    void setMonitor(Monitor &monitor);

private:
    Monitor *m_monitor;
    int m_released;
};
