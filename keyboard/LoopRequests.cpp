/*
 * A linked list hands requests from appenders to one loop thread without a shared lock: `next`
 * carries new nodes forward, and `m_served` reports back how far the loop has read.
 */
#include "keyboard/LoopRequests.h"

RequestQueue::RequestQueue()
    : m_stub{LoopRequest::Kind::FocusLost, nullptr, nullptr, {}}, m_tail(&m_stub), m_oldest(&m_stub),
      m_cursor(&m_stub), m_served(&m_stub) {}

RequestQueue::~RequestQueue() {
    for (LoopRequest *node = m_oldest; node != nullptr;) {
        LoopRequest *next = node->next.load(std::memory_order_relaxed);
        if (node != &m_stub) {
            delete node;
        }
        node = next;
    }
}

// With stub, A and B queued and B taken last, this skips the stub, deletes A and keeps B.
void RequestQueue::append(const LoopRequest &request) {
    // The node the loop served last stays: the loop reads its `next` to find the one after it.
    for (LoopRequest *served = m_served.load(std::memory_order_acquire); m_oldest != served;) {
        LoopRequest *done = m_oldest;
        m_oldest = done->next.load(std::memory_order_relaxed);
        if (done != &m_stub) {
            delete done;
        }
    }
    auto *node = new LoopRequest{request.kind, request.processor, request.tap, {}};
    // Release makes the node's fields visible to the acquire load in take().
    m_tail->next.store(node, std::memory_order_release);
    m_tail = node;
}

const LoopRequest *RequestQueue::take() {
    LoopRequest *next = m_cursor->next.load(std::memory_order_acquire);
    if (next != nullptr) {
        m_cursor = next;
        // From here an append may free the previously taken node.
        m_served.store(next, std::memory_order_release);
    }
    return next;
}
