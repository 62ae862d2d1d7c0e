// A registration's event loop from its beginning to its end, on the registration's own thread:
// the loop made current (EventLoop), listed by the owner (Windows) as the processor's current loop
// with the handler of the moment, and at the end unlisted, finished (the remote is given back what
// it holds) and its bookkeeping undone. startProcessingEvents runs one around CFRunLoopRun; tests,
// fuzz targets and benchmarks make one to call the filter as a loop thread would.
#pragma once

#include <jni.h>

#include <cstdint>

#include "keyboard/EventLoop.h"

class KeyEventProcessor;

class LoopRegistration {
public:
    // May throw std::bad_alloc (no memory for a request); nothing is left behind then. `ticket`: the
    // registration's, from Windows::registrationBound, or 0.
    LoopRegistration(KeyEventProcessor &processor, CFMachPortRef tap, JNIEnv *env, std::uint64_t ticket = 0);
    ~LoopRegistration();
    LoopRegistration(const LoopRegistration &) = delete;
    LoopRegistration &operator=(const LoopRegistration &) = delete;

    EventLoop &loop() { return m_loop; }

private:
    EventLoop m_loop;
};

// startProcessingEvents for the registration with `ticket` (Windows::registrationBound; 0 for
// none): 1 once the loop has run and returned, 0 when the window number or the handler is missing.
int runRegistration(KeyEventProcessor &processor, std::uint64_t ticket);

// What registerWindowById holds once it has bound the handler: from then on endEventLoop for the
// window ends the registration's loop, even one that has not begun yet.
class BoundRegistration {
public:
    // May throw std::bad_alloc.
    explicit BoundRegistration(KeyEventProcessor &processor);
    ~BoundRegistration();
    BoundRegistration(const BoundRegistration &) = delete;
    BoundRegistration &operator=(const BoundRegistration &) = delete;

    int run() { return runRegistration(m_processor, m_ticket); }

private:
    KeyEventProcessor &m_processor;
    std::uint64_t m_ticket;
};
