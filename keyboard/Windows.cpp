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
    postLocked(LoopRequest{LoopRequest::Kind::Detached, &processor, nullptr, {}, {}});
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
    // The keyboard is read here, before this call returns: read later, at the loop's next event, it
    // would already count that event's own key as held.
    LoopRequest request{focus == 1 ? LoopRequest::Kind::FocusGained : LoopRequest::Kind::FocusLost,
                        &processor,
                        nullptr,
                        {},
                        {}};
    if (focus == 1) {
        request.keys = KeyboardSnapshot::read();
        processor.m_capsLockOn.store(capsLockNow(), std::memory_order_relaxed);
    }
    // Under the monitor, so that the loops get their requests in the order g_kep changed. They
    // release or reconcile the keys they hold on their own threads.
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    processor.m_hasFocus.store(focus != 0, std::memory_order_relaxed);
    if (focus == 1) {
        processor.setModifierKeys(0);
        g_kep.store(&processor, std::memory_order_release);
    } else {
        g_kep.store(nullptr, std::memory_order_release);
    }
    postLocked(request);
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
        loop->requests.append(request);
        loop->wake();
    }
}

void Windows::loopBegan(EventLoop &loop) {
    KeyEventProcessor &processor = *loop.processor;
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    // An older loop of the same window stops acting now: it releases what it holds.
    postLocked(LoopRequest{LoopRequest::Kind::Superseded, &processor, loop.tap, {}, {}});
    loop.previousTap = processor.m_eventTap.exchange(loop.tap, std::memory_order_acq_rel);
    loop.binding = processor.m_binding.load(std::memory_order_acquire);
    if (loop.binding != nullptr) {
        javacall::retain(loop.binding);
    }
    processor.m_keepers.addLoop();
    loop.nextRunning = s_runningLoops;
    s_runningLoops = &loop;
    lock.releaseLock();
}

void Windows::loopEnding(EventLoop &loop) {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    for (EventLoop **link = &s_runningLoops; *link != nullptr; link = &(*link)->nextRunning) {
        if (*link == &loop) {
            *link = loop.nextRunning;
            break;
        }
    }
    lock.releaseLock();
}

void Windows::loopEnded(EventLoop &loop) {
    KeyEventProcessor &processor = *loop.processor;
    CFMachPortRef mine = loop.tap;
    processor.m_eventTap.compare_exchange_strong(mine, loop.previousTap, std::memory_order_acq_rel);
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
