#include "keyboard/WindowRegistry.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "keyboard/EventLoop.h"
#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventProcessor.h"
#include "tracing/TraceCall.h"

// Constructed in this order at load. The list is never destroyed: Java threads go on calling the
// native methods while the JVM runs the exit handlers, so its storage must outlive them. Listed
// processors are not freed at exit either. The monitor's destructor leaves its mutex as it is.
namespace {
alignas(std::vector<KeyEventProcessor *>) unsigned char g_registryStorage[sizeof(
    std::vector<KeyEventProcessor *>)];
}
std::vector<KeyEventProcessor *> &WindowRegistry::registry =
    *new (g_registryStorage) std::vector<KeyEventProcessor *>();
std::vector<KeyEventProcessor *> &KeyEventProcessor::m_instanceList = WindowRegistry::registry;
Monitor WindowRegistry::KeyboardLockMonitor;
Monitor &KeyEventProcessor::KeyboardLockMonitor = WindowRegistry::KeyboardLockMonitor;

EventLoop *WindowRegistry::s_runningLoops = nullptr;
namespace {
alignas(std::vector<int>) unsigned char g_boundStorage[sizeof(std::vector<int>)];
}
// Never destroyed, as the registry's list.
std::vector<WindowRegistry::Bound> &WindowRegistry::s_bound =
    *new (g_boundStorage) std::vector<WindowRegistry::Bound>();
std::uint64_t WindowRegistry::s_lastTicket = 0;

// ---- The registry and the keepers ----

KeyEventProcessor *WindowRegistry::getInstanceForWindow(long long windowId, ProcessorPin *pin) {
    static const char prefix[] = "KeyEventProcessor::getInstanceForWindow:";
    QVEL_TRACE("%s %i\n", prefix, static_cast<int>(windowId));
    if (windowId == 0) {
        return nullptr;
    }
    if (pin != nullptr) {
        pin->reset();
    }
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    KeyEventProcessor *found = nullptr;
    for (KeyEventProcessor *p : registry) {
        if (p->m_windowId == windowId) {
            found = p;
            break;
        }
    }
    if (found == nullptr) {
        found = newInstanceLocked(windowId);
    }
    if (pin != nullptr) {
        found->m_keepers.addPin();
        pin->m_processor = found;
    }
    lock.releaseLock();
    QVEL_TRACE("%s %i return instance %p\n", prefix, static_cast<int>(windowId), static_cast<void *>(found));
    return found;
}

KeyEventProcessor *WindowRegistry::newInstanceLocked(long long windowId) {
    QVEL_TRACE("%s for windows %i\n", "KeyEventProcessor::newInstance:", static_cast<int>(windowId));
    // Room first, so that an allocation failure leaves the list and g_kep as they were.
    if (registry.size() == registry.capacity()) {
        registry.reserve(std::max<std::size_t>(8, 2 * registry.capacity()));
    }
    auto *processor = new KeyEventProcessor(windowId);
    registry.push_back(processor);
    processor->m_keepers.list();
    return processor;
}

void WindowRegistry::detachListener(KeyEventProcessor &processor) {
    static const char prefix[] = "KeyEventProcessor::detachListener:";
    QVEL_TRACE("%s Entered.\n", prefix);
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    auto entry = std::find(registry.begin(), registry.end(), &processor);
    if (entry != registry.end()) {
        QVEL_TRACE("%s Removing instance from list.\n", prefix);
        registry.erase(entry);
        processor.m_keepers.unlist(); // never the last one out: the caller holds it (Keepers)
    }
    // Its loops may go on reporting, but the viewer is done with the window: the remote is given
    // back the keys it holds through them.
    postToLoopsOfLocked(processor, LoopRequest{LoopRequest::Kind::Detached, &processor, nullptr, {}});
    lock.releaseLock();
}

void WindowRegistry::unlistLocked(KeyEventProcessor &processor) {
    auto entry = std::find(registry.begin(), registry.end(), &processor);
    if (entry != registry.end()) {
        registry.erase(entry);
    }
    processor.m_keepers.unlist();
}

void WindowRegistry::unpin(KeyEventProcessor &processor) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    const bool lastOut = processor.m_keepers.dropPin();
    lock.releaseLock();
    if (lastOut) {
        freeLastOut(processor);
    }
}

void WindowRegistry::freeLastOut(KeyEventProcessor &processor) {
    // No loop runs for it any more, and the loops of other windows only compare g_kep with their
    // own processor; getCapLocksKey reads it under the monitor.
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    KeyEventProcessor *expected = &processor;
    g_kep.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    lock.releaseLock();
    delete &processor;
}

// ---- Focus, keyboard lock, handler ----

void WindowRegistry::setFocus(KeyEventProcessor &processor, int focus) {
    QVEL_TRACE("%s: %i\n", "KeyEventProcessor::setFocus:", focus);
    // The one reading of the value: 1 takes focus; any other non-zero value marks the window
    // focused while focus goes to none; 0 does neither.
    const bool takesFocus = focus == 1;
    const bool marksFocused = focus != 0;
    if (takesFocus) {
        // For getLEDKeyStatus at once; the loop reads it again with the keyboard.
        processor.m_capsLockOn.store(capsLockNow(), std::memory_order_relaxed);
    }
    // Under the monitor, so that the loops get their requests in the order g_kep changed. Only the
    // loops of this window and of the one losing focus have anything to do; a loop of any other
    // window holds no key and its tap is off. They release or reconcile the keys they hold on their
    // own threads. The gain's request is appended before g_kep changes, and the loop reads the
    // keyboard as it serves it: an event that the old focus judged is then counted in the reading,
    // and one that comes after the change is served after the request, with its own key put back
    // as it was before it. The loops are woken once, with the settling: an event that comes first
    // serves the request anyway.
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    KeyEventProcessor *losing = g_kep.load(std::memory_order_relaxed);
    if (losing == &processor) {
        losing = nullptr;
    }
    if (takesFocus) {
        const LoopRequest gained{LoopRequest::Kind::FocusGained, &processor, nullptr, {}};
        appendToLoopsOfLocked(processor, gained);
        if (losing != nullptr) {
            appendToLoopsOfLocked(*losing, gained);
        }
        // Capture starts before this call returns, with no gap: the tap of the window's current loop
        // goes on before g_kep changes, so a key pressed meanwhile meets either the old focus's tap,
        // which still takes it, or this one (which passes it on until then). The tap is alive while
        // its loop is listed, and it leaves the list under this monitor before its tap goes.
        if (EventLoop *loop = currentLoopLocked(processor); loop != nullptr && loop->binding != nullptr) {
            loop->focusArriving();
        }
    }
    processor.m_hasFocus.store(marksFocused, std::memory_order_relaxed);
    if (takesFocus) {
        processor.setModifierKeys(0);
    }
    g_kep.store(takesFocus ? &processor : nullptr, std::memory_order_seq_cst);
    // Each loop told looks at the state this left, and switches its tap to match.
    const LoopRequest settled{
        takesFocus ? LoopRequest::Kind::FocusSettled : LoopRequest::Kind::FocusLost, &processor, nullptr, {}};
    postToLoopsOfLocked(processor, settled);
    if (losing != nullptr) {
        postToLoopsOfLocked(*losing, settled);
    }
    lock.releaseLock();
}

void WindowRegistry::KeyboardPassThru(KeyEventProcessor &processor, bool passThru) {
    QVEL_TRACE("%s Setting keyboard passthrough to %s\n",
               "KeyEventProcessor::KeyboardPassThru:", passThru ? "TRUE" : "FALSE");
    processor.m_passThru.store(passThru, std::memory_order_relaxed);
    if (passThru) {
        grabKeyboardLock(processor);
    } else {
        releaseKeyboardLock(processor);
    }
}

bool WindowRegistry::grabKeyboardLock(KeyEventProcessor &processor) {
    QVEL_TRACE("%s Entered.\n", "KeyEventProcessor::grabKeyboardLock:");
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    processor.m_keyboardLocked = true;
    lock.releaseLock();
    return true;
}

void WindowRegistry::releaseKeyboardLock(KeyEventProcessor &processor) {
    QVEL_TRACE("%s Entered.\n", "KeyEventProcessor::releaseKeyboardLock:");
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    processor.m_keyboardLocked = false;
    lock.releaseLock();
}

int WindowRegistry::setCallbackObject(KeyEventProcessor &processor, jobject callbackObject, JNIEnv *env) {
    JavaBinding *binding = processor.bindHandler(callbackObject, env);
    if (binding == nullptr) {
        return 1;
    }
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    JavaBinding *previous = processor.m_binding.exchange(binding, std::memory_order_acq_rel);
    lock.releaseLock();
    // Every loop took a reference of its own under the monitor as it began: this was the
    // processor's. Dropped without the monitor, since the last one deletes a global reference.
    javacall::release(previous);
    return 0;
}

bool WindowRegistry::getCapLocksKey() {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    const KeyEventProcessor *focused = g_kep.load(std::memory_order_relaxed);
    const bool on = focused != nullptr && focused->m_capsLockOn.load(std::memory_order_relaxed);
    lock.releaseLock();
    if (focused == nullptr) {
        QVEL_TRACE("%s g_kep is NULL\n", "getCapLocksKey:");
    }
    return on;
}

// ---- Running loops ----

void WindowRegistry::postToLocked(EventLoop &loop, const LoopRequest &request) {
    loop.requests.append(request);
    loop.wake();
}

void WindowRegistry::postToLoopsOfLocked(const KeyEventProcessor &processor, const LoopRequest &request) {
    for (EventLoop *loop = processor.m_loops; loop != nullptr; loop = loop->nextOfWindow) {
        postToLocked(*loop, request);
    }
}

void WindowRegistry::appendToLoopsOfLocked(const KeyEventProcessor &processor, const LoopRequest &request) {
    for (EventLoop *loop = processor.m_loops; loop != nullptr; loop = loop->nextOfWindow) {
        loop->requests.append(request);
    }
}

EventLoop *WindowRegistry::currentLoopLocked(const KeyEventProcessor &processor) {
    return processor.m_loops;
}

std::uint64_t WindowRegistry::registrationBound(KeyEventProcessor &processor) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    s_bound.push_back(Bound{++s_lastTicket, &processor, false});
    const std::uint64_t ticket = s_lastTicket;
    lock.releaseLock();
    return ticket;
}

bool WindowRegistry::takeBoundLocked(std::uint64_t ticket) {
    for (auto entry = s_bound.begin(); entry != s_bound.end(); ++entry) {
        if (entry->ticket == ticket) {
            const bool ended = entry->ended;
            s_bound.erase(entry);
            return ended;
        }
    }
    return false;
}

void WindowRegistry::registrationDone(std::uint64_t ticket) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    takeBoundLocked(ticket);
    lock.releaseLock();
}

void WindowRegistry::endLoops(long long windowId) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    for (EventLoop *loop = s_runningLoops; loop != nullptr; loop = loop->nextRunning) {
        if (loop->processor->m_windowId == windowId) {
            // Served by the loop once it runs: a stop sent to a run loop that is not running yet
            // would be lost.
            postToLocked(*loop, LoopRequest{LoopRequest::Kind::End, loop->processor, loop->tap, {}});
        }
    }
    for (Bound &bound : s_bound) {
        if (bound.processor->m_windowId == windowId) {
            bound.ended = true;
        }
    }
    lock.releaseLock();
}

bool WindowRegistry::loopRunning(long long windowId) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    bool running = false;
    for (EventLoop *loop = s_runningLoops; loop != nullptr && !running; loop = loop->nextRunning) {
        running = loop->processor->m_windowId == windowId && loop->entered();
    }
    lock.releaseLock();
    return running;
}

void WindowRegistry::loopBegan(EventLoop &loop, std::uint64_t ticket) {
    KeyEventProcessor &processor = *loop.processor;
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    // From now on endEventLoop reaches the registration as a running loop.
    const bool ended = takeBoundLocked(ticket);
    // The requests first: an allocation failure changes nothing but the older loops' keys, which
    // they give back.
    if (ended) {
        postToLocked(loop, LoopRequest{LoopRequest::Kind::End, &processor, loop.tap, {}});
    }
    // It reads the keyboard as it serves this, if its window has focus by then.
    postToLocked(loop, LoopRequest{LoopRequest::Kind::Acting, &processor, loop.tap, {}});
    // An older loop of the same window stops acting now: it releases what it holds.
    postToLoopsOfLocked(processor, LoopRequest{LoopRequest::Kind::Superseded, &processor, loop.tap, {}});
    // Until its tap is on, the older loops standing by judge every event, a fresh press too.
    processor.m_currentJudgesFrom.store(UINT64_MAX, std::memory_order_relaxed);
    processor.m_eventTap.store(loop.tap, std::memory_order_release);
    loop.binding = processor.m_binding.load(std::memory_order_acquire);
    if (loop.binding != nullptr) {
        javacall::retain(loop.binding);
    }
    processor.m_keepers.addLoop();
    loop.nextRunning = s_runningLoops;
    s_runningLoops = &loop;
    loop.nextOfWindow = processor.m_loops;
    processor.m_loops = &loop;
    processor.m_runningLoops.fetch_add(1, std::memory_order_relaxed);
    loop.switchTap();
    processor.m_currentJudgesFrom.store(mach_absolute_time(), std::memory_order_relaxed); // its tap is on
    lock.releaseLock();
}

namespace {

// Takes `loop` out of the list that starts at `head` and runs through `next`.
void unlink(EventLoop *&head, EventLoop *EventLoop::*next, EventLoop &loop) {
    for (EventLoop **link = &head; *link != nullptr; link = &((*link)->*next)) {
        if (*link == &loop) {
            *link = loop.*next;
            return;
        }
    }
}

} // namespace

void WindowRegistry::loopEnding(EventLoop &loop) {
    KeyEventProcessor &processor = *loop.processor;
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    // Off first, before the end's batch of releases calls the handler, so that no key waits on this
    // tap, and with the keys it reported published: their key-ups, which go by this tap from now
    // on, go nowhere at the older loop that sees them.
    loop.beginEnding();
    unlink(s_runningLoops, &EventLoop::nextRunning, loop);
    unlink(processor.m_loops, &EventLoop::nextOfWindow, loop);
    processor.m_runningLoops.fetch_sub(1, std::memory_order_relaxed);
    if (processor.m_eventTap.load(std::memory_order_relaxed) == loop.tap) {
        EventLoop *next = currentLoopLocked(processor);
        if (next != nullptr) {
            // The request before the change: a loop that finds itself acting finds it waiting.
            try {
                postToLocked(*next, LoopRequest{LoopRequest::Kind::TakingOver, &processor, next->tap, {}});
            } catch (const std::bad_alloc &) {
                // Without the request the loop taking over judges keys by its own table until focus
                // arrives again; its tap still goes on.
            }
        }
        processor.m_eventTap.store(next != nullptr ? next->tap : nullptr, std::memory_order_release);
        if (next != nullptr) {
            next->switchTap();
            processor.m_currentJudgesFrom.store(mach_absolute_time(), std::memory_order_relaxed);
        }
    }
    lock.releaseLock();
}

void WindowRegistry::loopEnded(EventLoop &loop) {
    KeyEventProcessor &processor = *loop.processor;
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    const Keepers::AfterLoop after = processor.m_keepers.dropLoop();
    if (after == Keepers::AfterLoop::Unlist) {
        unlistLocked(processor); // the window leaves the registry with its last loop
    }
    lock.releaseLock();
    javacall::release(loop.binding);
    loop.binding = nullptr;
    if (after == Keepers::AfterLoop::LastOut) {
        freeLastOut(processor); // never for a registration, whose pin outlives its loop
    }
}

void ProcessorPin::reset() {
    if (m_processor != nullptr) {
        KeyEventProcessor *processor = m_processor;
        m_processor = nullptr;
        WindowRegistry::unpin(*processor);
    }
}
