// A registration's event loop from its beginning to its end, on the registration's own thread:
// the loop made current (EventLoop), listed by the registry (WindowRegistry) as the processor's
// current loop with the handler of the moment, and at the end unlisted (its tap off), finished (the
// remote is given back what it holds) and its bookkeeping undone. startProcessingEvents runs one
// around CFRunLoopRun; tests, fuzz targets and benchmarks make one to make their thread a loop
// thread, the only kind on which the filter judges events.
#pragma once

#include <jni.h>

#include <cstdint>

#include "keyboard/EventLoop.h"

class KeyEventProcessor;

class LoopRegistration {
public:
    // May throw std::bad_alloc (no memory for a request); nothing is left behind then. `ticket`: the
    // registration's, from WindowRegistry::registrationBound, or 0.
    LoopRegistration(KeyEventProcessor &processor, CFMachPortRef tap, JNIEnv *env, std::uint64_t ticket = 0);
    // end(), if it has not run.
    ~LoopRegistration();
    // The loop's end, in this order: unlisted, its tap off (the window handed to the newest loop
    // still running, if this one acted); what was asked served and what the remote holds released;
    // the processor and the handler no longer kept by it.
    void end();
    LoopRegistration(const LoopRegistration &) = delete;
    LoopRegistration &operator=(const LoopRegistration &) = delete;

    EventLoop &loop() { return m_loop; }

private:
    EventLoop m_loop;
    bool m_ended = false;
};

// What a registration does when the system refuses its tap, or makes it without the key-down and
// key-up events (no Accessibility permission): ends the process with status 1 after telling the
// user in the system log (registerWindowById), or returns kTapRefused and the process goes on.
enum class OnTapRefused : std::uint8_t { EndProcess, Report };
// startProcessingEvents's results.
constexpr int kRegistrationRefused = 0; // no window number, or no handler
constexpr int kLoopEnded = 1;           // the loop ran and returned
constexpr int kTapRefused = 2;          // the tap was refused (OnTapRefused::Report), and torn down

// Runs the window's event loop on the calling thread, with a tap of its own, for the registration
// with `ticket` (WindowRegistry::registrationBound; 0 for none): kLoopEnded once the loop has run and
// returned, kRegistrationRefused when the window number or the handler is missing; a refused tap as
// `onRefused` says.
int startProcessingEvents(KeyEventProcessor &processor, std::uint64_t ticket = 0,
                          OnTapRefused onRefused = OnTapRefused::EndProcess);

// What registerWindowById holds once it has bound the handler: from then on endEventLoop for the
// window ends the registration's loop, even one that has not begun yet.
class BoundRegistration {
public:
    // May throw std::bad_alloc.
    explicit BoundRegistration(KeyEventProcessor &processor);
    ~BoundRegistration();
    BoundRegistration(const BoundRegistration &) = delete;
    BoundRegistration &operator=(const BoundRegistration &) = delete;

    int run(OnTapRefused onRefused = OnTapRefused::EndProcess) {
        return startProcessingEvents(m_processor, m_ticket, onRefused);
    }

private:
    KeyEventProcessor &m_processor;
    std::uint64_t m_ticket;
};
