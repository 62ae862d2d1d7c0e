// A registration's event loop from its beginning to its end, on the registration's own thread:
// the loop made current (EventLoop), listed by the owner (Windows) as the processor's current loop
// with the handler of the moment, and at the end unlisted, finished (the remote is given back what
// it holds) and its bookkeeping undone. startProcessingEvents runs one around CFRunLoopRun; tests,
// fuzz targets and benchmarks make one to call the filter as a loop thread would.
#pragma once

#include <jni.h>

#include "keyboard/EventLoop.h"

class KeyEventProcessor;

class LoopRegistration {
public:
    // May throw std::bad_alloc (no memory for a request); nothing is left behind then.
    LoopRegistration(KeyEventProcessor &processor, CFMachPortRef tap, JNIEnv *env);
    ~LoopRegistration();
    LoopRegistration(const LoopRegistration &) = delete;
    LoopRegistration &operator=(const LoopRegistration &) = delete;

    EventLoop &loop() { return m_loop; }

private:
    EventLoop m_loop;
};
