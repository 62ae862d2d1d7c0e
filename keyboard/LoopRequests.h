// Work that Java threads ask of an event loop, handed to the loop's own thread and served there in
// the order it was asked.
//
// Who does what: a Java thread makes a request and appends it while it holds KeyboardLockMonitor
// (so requests to all loops stand in one order); the loop's thread takes requests without a lock and
// never frees one; whoever appends next, under the monitor, frees those already served; the loop's
// queue frees the rest when the loop ends, after it has left the list of running loops. Taking
// never waits.
#pragma once

#include <atomic>

#include "platform/Platform.h"

class KeyEventProcessor;

struct LoopRequest {
    enum class Kind {
        FocusGained,  // setFocus(1) on `processor`, appended before g_kep changed
        FocusSettled, // the same setFocus(1), appended after g_kep changed
        FocusLost,    // g_kep was set to null
        Detached,     // `processor` left the registry
        Superseded,   // a new loop of `processor` with tap `tap` began and takes its events
        Acting,       // to one loop: it acts for its window now, having begun; if the window has
                      // focus it reads the keyboard as at a focus gain
        TakingOver,   // the same for a loop that takes its window over from a loop that ended
        End,          // to one loop: endEventLoop named its window; the loop stops
    };
    Kind kind;
    const KeyEventProcessor *processor; // compared, never dereferenced
    CFMachPortRef tap;
    std::atomic<LoopRequest *> next{nullptr};
};

class RequestQueue {
public:
    RequestQueue();
    ~RequestQueue(); // frees every request left; no thread may append or take any more
    RequestQueue(const RequestQueue &) = delete;
    RequestQueue &operator=(const RequestQueue &) = delete;

    // Under KeyboardLockMonitor: frees what was served, then appends a copy of `request`. May throw
    // std::bad_alloc, leaving the queue as it was.
    void append(const LoopRequest &request);

    // On the loop's thread: whether a request waits, and the next one (null when none). A request
    // taken stays valid until the next take.
    bool pending() const { return m_cursor->next.load(std::memory_order_acquire) != nullptr; }
    const LoopRequest *take();

private:
    LoopRequest m_stub;                  // the first node: the queue is never empty of nodes
    LoopRequest *m_tail;                 // under the monitor: the newest node
    LoopRequest *m_oldest;               // under the monitor: the oldest node not yet freed
    LoopRequest *m_cursor;               // the loop's thread: the node served last
    std::atomic<LoopRequest *> m_served; // m_cursor as the appenders see it
};
