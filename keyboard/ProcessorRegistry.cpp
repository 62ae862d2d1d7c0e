// The window registry (window number -> processor) and the keyboard lock, both guarded by
// KeyboardLockMonitor, and the pins of the processors' keepers (Lifetimes.h): the last one out
// retires the processor here.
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
alignas(std::vector<KeyEventProcessor *>) unsigned char g_instanceListStorage[sizeof(
    std::vector<KeyEventProcessor *>)];
}
std::vector<KeyEventProcessor *> &KeyEventProcessor::m_instanceList =
    *new (g_instanceListStorage) std::vector<KeyEventProcessor *>();
Monitor KeyEventProcessor::KeyboardLockMonitor;

namespace {

void deleteProcessor(KeyEventProcessor *processor) {
    delete processor;
}

} // namespace

void KeyEventProcessor::retireLastOut() {
    KeyEventProcessor *expected = this;
    g_kep.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    // Now no new reader finds it; the readers that did are waited for, or the disposal deferred.
    retirement::retire(this, deleteProcessor);
}

KeyEventProcessor *KeyEventProcessor::getInstanceForWindow(long long windowId, ProcessorPin *pin) {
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
    for (KeyEventProcessor *p : m_instanceList) {
        if (p->m_windowId == windowId) {
            found = p;
            break;
        }
    }
    if (found == nullptr) {
        found = newInstance(windowId);
    }
    if (pin != nullptr) {
        found->m_keepers.addPin();
        pin->m_processor = found;
    }
    lock.releaseLock();
    QVEL_TRACE("%s %i return instance %p\n", prefix, static_cast<int>(windowId), static_cast<void *>(found));
    return found;
}

KeyEventProcessor *KeyEventProcessor::newInstance(long long windowId) {
    QVEL_TRACE("%s for windows %i\n", "KeyEventProcessor::newInstance:", static_cast<int>(windowId));
    // Room first, so that an allocation failure leaves the list and g_kep as they were.
    if (m_instanceList.size() == m_instanceList.capacity()) {
        m_instanceList.reserve(std::max<std::size_t>(8, 2 * m_instanceList.capacity()));
    }
    auto *processor = new KeyEventProcessor(windowId);
    m_instanceList.push_back(processor);
    processor->m_keepers.list();
    return processor;
}

void KeyEventProcessor::detachListener() {
    static const char prefix[] = "KeyEventProcessor::detachListener:";
    QVEL_TRACE("%s Entered.\n", prefix);
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    auto entry = std::find(m_instanceList.begin(), m_instanceList.end(), this);
    if (entry != m_instanceList.end()) {
        QVEL_TRACE("%s Removing instance from list.\n", prefix);
        m_instanceList.erase(entry);
        m_keepers.unlist(); // never the last one out: the caller holds it (Keepers)
    }
    // Its loops may go on reporting, but the viewer is done with the window: the remote is given
    // back the keys it holds through them.
    EventLoop::postLocked(LoopRequest{LoopRequest::Kind::Detached, this, nullptr, {}, {}});
    lock.releaseLock();
}

void KeyEventProcessor::unlistLocked() {
    auto entry = std::find(m_instanceList.begin(), m_instanceList.end(), this);
    if (entry != m_instanceList.end()) {
        m_instanceList.erase(entry);
    }
    m_keepers.unlist();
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
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    m_keyboardLocked = true;
    lock.releaseLock();
    return true;
}

void KeyEventProcessor::releaseKeyboardLock() {
    QVEL_TRACE("%s Entered.\n", "KeyEventProcessor::releaseKeyboardLock:");
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    m_keyboardLocked = false;
    lock.releaseLock();
}

void KeyEventProcessor::unpin() {
    MonitorLock lock = KeyboardLockMonitor.acquireLock();
    const bool lastOut = m_keepers.dropPin();
    lock.releaseLock();
    if (lastOut) {
        retireLastOut();
    }
}

void ProcessorPin::reset() {
    if (m_processor != nullptr) {
        KeyEventProcessor *processor = m_processor;
        m_processor = nullptr;
        processor->unpin();
    }
    retirement::collectDeferred();
}
