#include "keyboard/Windows.h"

#include <algorithm>
#include <new>

#include "keyboard/EventLoop.h"
#include "keyboard/JavaCallback.h"
#include "keyboard/KeyEventProcessor.h"
#include "keyboard/ProcessorRetirement.h"
#include "tracing/TraceCall.h"

// Constructed in this order at load. The list is never destroyed: Java threads go on calling the
// native methods while the JVM runs the exit handlers, so its storage must outlive them. Listed
// processors are not freed at exit either. The monitor's destructor leaves its mutex as it is.
namespace {
alignas(std::vector<KeyEventProcessor *>) unsigned char g_registryStorage[sizeof(
    std::vector<KeyEventProcessor *>)];
}
std::vector<KeyEventProcessor *> &Windows::registry =
    *new (g_registryStorage) std::vector<KeyEventProcessor *>();
std::vector<KeyEventProcessor *> &KeyEventProcessor::m_instanceList = Windows::registry;
Monitor Windows::KeyboardLockMonitor;
Monitor &KeyEventProcessor::KeyboardLockMonitor = Windows::KeyboardLockMonitor;

EventLoop *Windows::s_runningLoops = nullptr;
namespace {
alignas(std::vector<int>) unsigned char g_boundStorage[sizeof(std::vector<int>)];
}
// Never destroyed, as the registry's list.
std::vector<Windows::Bound> &Windows::s_bound = *new (g_boundStorage) std::vector<Windows::Bound>();
std::uint64_t Windows::s_lastTicket = 0;

namespace {

void deleteProcessor(KeyEventProcessor *processor) {
    delete processor;
}

} // namespace

// ---- The registry and the keepers ----

KeyEventProcessor *Windows::find(long long windowId, ProcessorPin *pin) {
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

KeyEventProcessor *Windows::newInstanceLocked(long long windowId) {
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

void Windows::unregister(KeyEventProcessor &processor) {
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

void Windows::unlistLocked(KeyEventProcessor &processor) {
    auto entry = std::find(registry.begin(), registry.end(), &processor);
    if (entry != registry.end()) {
        registry.erase(entry);
    }
    processor.m_keepers.unlist();
}

void Windows::unpin(KeyEventProcessor &processor) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    const bool lastOut = processor.m_keepers.dropPin();
    lock.releaseLock();
    if (lastOut) {
        retireLastOut(processor);
    }
}

void Windows::retireLastOut(KeyEventProcessor &processor) {
    KeyEventProcessor *expected = &processor;
    g_kep.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    // Now no new reader finds it; the readers that did are waited for, or the disposal deferred.
    retirement::retire(&processor, deleteProcessor);
}

// ---- Focus, keyboard lock, handler ----

void Windows::setFocus(KeyEventProcessor &processor, int focus) {
    if (focus == 1) {
        // For getLEDKeyStatus at once; the loop reads it again with the keyboard.
        processor.m_capsLockOn.store(capsLockNow(), std::memory_order_relaxed);
    }
    // Under the monitor, so that the loops get their requests in the order g_kep changed. They
    // release or reconcile the keys they hold on their own threads. The request is appended before
    // g_kep changes, and the loop reads the keyboard as it serves it: an event that the old focus
    // judged is then counted in the reading, and one that comes after the change is served after
    // the request, with its own key put back as it was before it. The loops are woken once, with
    // the settling: an event that comes first serves the request anyway, and a loop woken for each
    // would cost every loop two hand-overs for one focus change.
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    if (focus == 1) {
        appendLocked(LoopRequest{LoopRequest::Kind::FocusGained, &processor, nullptr, {}});
    }
    processor.m_hasFocus.store(focus != 0, std::memory_order_relaxed);
    if (focus == 1) {
        processor.setModifierKeys(0);
        // Capture starts before this call returns, with no gap: the tap of the window's current loop
        // goes on before g_kep changes, so a key pressed meanwhile meets either the old focus's tap,
        // which still takes it, or this one (which passes it on until then). Once more after the
        // change, in case its loop switched it off in between. The tap is alive while its loop is
        // listed, and it leaves the list under this monitor before its tap goes.
        EventLoop *loop = currentLoopLocked(processor);
        if (loop != nullptr && loop->binding != nullptr) {
            CGEventTapEnable(loop->tap, true);
        }
        g_kep.store(&processor, std::memory_order_seq_cst);
        if (loop != nullptr) {
            switchOnIfFocusedLocked(*loop);
        }
    } else {
        g_kep.store(nullptr, std::memory_order_seq_cst);
    }
    // Every loop looks at the state it left, and switches its tap to match.
    postLocked(LoopRequest{focus == 1 ? LoopRequest::Kind::FocusSettled : LoopRequest::Kind::FocusLost,
                           &processor,
                           nullptr,
                           {}});
    lock.releaseLock();
}

void Windows::setKeyboardLock(KeyEventProcessor &processor, bool locked) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    processor.m_keyboardLocked = locked;
    lock.releaseLock();
}

void Windows::replaceBinding(KeyEventProcessor &processor, JavaBinding *binding) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    JavaBinding *previous = processor.m_binding.exchange(binding, std::memory_order_acq_rel);
    lock.releaseLock();
    if (previous != nullptr) {
        // A reader on another thread may be calling the old handler right now. Keyed on the
        // processor: a reader holds the processor (HazardReader on g_kep) and loads m_binding from
        // it, never the binding itself, so once no reader holds the processor none holds `previous`.
        // May wait for a slow handler on another thread, with no lock held (Lifetimes.h).
        retirement::retire(&processor, previous, javacall::release);
    }
}

// ---- Running loops ----

void Windows::postLocked(const LoopRequest &request) {
    for (EventLoop *loop = s_runningLoops; loop != nullptr; loop = loop->nextRunning) {
        postToLocked(*loop, request);
    }
}

void Windows::postToLocked(EventLoop &loop, const LoopRequest &request) {
    loop.requests.append(request);
    loop.wake();
}

void Windows::appendLocked(const LoopRequest &request) {
    for (EventLoop *loop = s_runningLoops; loop != nullptr; loop = loop->nextRunning) {
        loop->requests.append(request);
    }
}

void Windows::postToLoopsOfLocked(const KeyEventProcessor &processor, const LoopRequest &request) {
    for (EventLoop *loop = s_runningLoops; loop != nullptr; loop = loop->nextRunning) {
        if (loop->processor == &processor) {
            postToLocked(*loop, request);
        }
    }
}

EventLoop *Windows::currentLoopLocked(const KeyEventProcessor &processor) {
    for (EventLoop *loop = s_runningLoops; loop != nullptr; loop = loop->nextRunning) {
        if (loop->processor == &processor) {
            return loop;
        }
    }
    return nullptr;
}

void Windows::switchOnIfFocusedLocked(EventLoop &loop) {
    const KeyEventProcessor &processor = *loop.processor;
    // A tap left off for user input stays off until focus arrives; the loop switches it then.
    if (loop.binding != nullptr && !loop.tapLeftOff() &&
        g_kep.load(std::memory_order_relaxed) == &processor &&
        processor.m_hasFocus.load(std::memory_order_relaxed)) {
        CGEventTapEnable(loop.tap, true);
    }
}

std::uint64_t Windows::registrationBound(KeyEventProcessor &processor) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    s_bound.push_back(Bound{++s_lastTicket, &processor, false});
    const std::uint64_t ticket = s_lastTicket;
    lock.releaseLock();
    return ticket;
}

bool Windows::takeBoundLocked(std::uint64_t ticket) {
    for (auto entry = s_bound.begin(); entry != s_bound.end(); ++entry) {
        if (entry->ticket == ticket) {
            const bool ended = entry->ended;
            s_bound.erase(entry);
            return ended;
        }
    }
    return false;
}

void Windows::registrationDone(std::uint64_t ticket) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    takeBoundLocked(ticket);
    lock.releaseLock();
}

void Windows::endLoops(long long windowId) {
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

bool Windows::loopRunning(long long windowId) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    bool running = false;
    for (EventLoop *loop = s_runningLoops; loop != nullptr && !running; loop = loop->nextRunning) {
        running = loop->processor->m_windowId == windowId && loop->entered();
    }
    lock.releaseLock();
    return running;
}

void Windows::loopBegan(EventLoop &loop, std::uint64_t ticket) {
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
    processor.m_eventTap.store(loop.tap, std::memory_order_release);
    loop.binding = processor.m_binding.load(std::memory_order_acquire);
    if (loop.binding != nullptr) {
        javacall::retain(loop.binding);
    }
    processor.m_keepers.addLoop();
    loop.nextRunning = s_runningLoops;
    s_runningLoops = &loop;
    switchOnIfFocusedLocked(loop);
    lock.releaseLock();
}

void Windows::loopEnding(EventLoop &loop) {
    KeyEventProcessor &processor = *loop.processor;
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    for (EventLoop **link = &s_runningLoops; *link != nullptr; link = &(*link)->nextRunning) {
        if (*link == &loop) {
            *link = loop.nextRunning;
            break;
        }
    }
    if (processor.m_eventTap.load(std::memory_order_relaxed) == loop.tap) {
        EventLoop *next = currentLoopLocked(processor);
        processor.m_eventTap.store(next != nullptr ? next->tap : nullptr, std::memory_order_release);
        if (next != nullptr) {
            try {
                postToLocked(*next, LoopRequest{LoopRequest::Kind::Acting, &processor, next->tap, {}});
            } catch (const std::bad_alloc &) {
                // Without the request the loop taking over judges keys by its own table until focus
                // arrives again; its tap still goes on.
            }
            switchOnIfFocusedLocked(*next);
        }
    }
    lock.releaseLock();
}

void Windows::loopEnded(EventLoop &loop) {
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
        retireLastOut(processor); // never for a registration, whose pin outlives its loop
    }
}

// ---- The forwarders of KeyEventProcessor and ProcessorPin ----

KeyEventProcessor *KeyEventProcessor::getInstanceForWindow(long long windowId, ProcessorPin *pin) {
    return Windows::find(windowId, pin);
}

void KeyEventProcessor::detachListener() {
    Windows::unregister(*this);
}

void KeyEventProcessor::setFocus(int focus) {
    QVEL_TRACE("%s: %i\n", "KeyEventProcessor::setFocus:", focus);
    Windows::setFocus(*this, focus);
}

void KeyEventProcessor::KeyboardPassThru(bool passThru) {
    QVEL_TRACE("%s Setting keyboard passthrough to %s\n",
               "KeyEventProcessor::KeyboardPassThru:", passThru ? "TRUE" : "FALSE");
    m_passThru.store(passThru, std::memory_order_relaxed);
    if (passThru) {
        grabKeyboardLock();
    } else {
        releaseKeyboardLock();
    }
}

bool KeyEventProcessor::grabKeyboardLock() {
    QVEL_TRACE("%s Entered.\n", "KeyEventProcessor::grabKeyboardLock:");
    Windows::setKeyboardLock(*this, true);
    return true;
}

void KeyEventProcessor::releaseKeyboardLock() {
    QVEL_TRACE("%s Entered.\n", "KeyEventProcessor::releaseKeyboardLock:");
    Windows::setKeyboardLock(*this, false);
}

int KeyEventProcessor::setCallbackObject(jobject callbackObject, JNIEnv *env) {
    JavaBinding *binding = bindHandler(callbackObject, env);
    if (binding == nullptr) {
        return 1;
    }
    Windows::replaceBinding(*this, binding);
    return 0;
}

void ProcessorPin::reset() {
    if (m_processor != nullptr) {
        KeyEventProcessor *processor = m_processor;
        m_processor = nullptr;
        Windows::unpin(*processor);
    }
    retirement::collectDeferred();
}
