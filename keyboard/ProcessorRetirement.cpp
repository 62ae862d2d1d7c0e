#include "keyboard/ProcessorRetirement.h"

#include <atomic>
#include <new>
#include <sched.h>
#include <time.h>

namespace retirement {
namespace detail {
namespace {

// Deep enough for a reader whose handler calls back into the library, which reads again.
constexpr int kSlotsPerThread = 8;

// One per thread that has read, recycled when the thread ends; never freed.
struct ReaderRecord {
    std::atomic<const void *> slots[kSlotsPerThread];
    std::atomic<bool> claimed;
    ReaderRecord *next;
    int depth; // slots in use, by the owning thread only
};

std::atomic<ReaderRecord *> g_records{nullptr};
// Readers without a slot (nested deeper than kSlotsPerThread, or out of memory for a record);
// while any exists, every retirement waits.
std::atomic<int> g_overflowReaders{0};
thread_local int t_overflowDepth = 0;

ReaderRecord *claimRecord() {
    for (ReaderRecord *r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        bool expected = false;
        if (!r->claimed.load(std::memory_order_relaxed) &&
            r->claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return r;
        }
    }
    auto *r = new (std::nothrow) ReaderRecord{};
    if (r == nullptr) {
        return nullptr;
    }
    for (auto &slot : r->slots) {
        slot.store(nullptr, std::memory_order_relaxed);
    }
    r->claimed.store(true, std::memory_order_relaxed);
    r->depth = 0;
    ReaderRecord *head = g_records.load(std::memory_order_relaxed);
    do {
        r->next = head;
    } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
    return r;
}

struct RecordOwner {
    ReaderRecord *record = nullptr;
    ~RecordOwner() {
        if (record != nullptr) {
            record->claimed.store(false, std::memory_order_release);
        }
    }
    ReaderRecord *get() {
        if (record == nullptr) {
            record = claimRecord();
        }
        return record;
    }
};
thread_local RecordOwner tl_owner;

bool heldByThisThread(const void *key) {
    if (t_overflowDepth > 0) {
        return true; // an unslotted read of ours may hold anything
    }
    ReaderRecord *mine = tl_owner.record;
    if (mine == nullptr) {
        return false;
    }
    for (int i = 0; i < mine->depth; ++i) {
        if (mine->slots[i].load(std::memory_order_relaxed) == key) {
            return true;
        }
    }
    return false;
}

bool heldByOthers(const void *key) {
    ReaderRecord *mine = tl_owner.record;
    if (g_overflowReaders.load(std::memory_order_seq_cst) > 0) {
        return true;
    }
    for (ReaderRecord *r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (r == mine) {
            continue;
        }
        for (auto &slot : r->slots) {
            if (slot.load(std::memory_order_seq_cst) == key) {
                return true;
            }
        }
    }
    return false;
}

void pause(int round) {
    if (round < 64) {
        sched_yield();
        return;
    }
    const timespec delay{0, 200000}; // a reader may be inside a slow Java handler
    nanosleep(&delay, nullptr);
}

struct Deferred {
    const void *key;
    Disposal disposal;
    Deferred *next;
};
std::atomic<Deferred *> g_deferred{nullptr};

void defer(Deferred *entry) {
    Deferred *head = g_deferred.load(std::memory_order_relaxed);
    do {
        entry->next = head;
    } while (
        !g_deferred.compare_exchange_weak(head, entry, std::memory_order_release, std::memory_order_relaxed));
}

} // namespace

std::atomic<const void *> *enterRead() {
    ReaderRecord *record = tl_owner.get();
    if (record == nullptr || record->depth >= kSlotsPerThread) {
        ++t_overflowDepth;
        g_overflowReaders.fetch_add(1, std::memory_order_seq_cst);
        return nullptr;
    }
    return &record->slots[record->depth++];
}

void leaveRead(std::atomic<const void *> *slot) {
    if (slot == nullptr) {
        g_overflowReaders.fetch_sub(1, std::memory_order_release);
        --t_overflowDepth;
        return;
    }
    slot->store(nullptr, std::memory_order_release);
    --tl_owner.record->depth;
}

void retire(const void *key, const Disposal &disposal) {
    if (heldByThisThread(key)) {
        if (auto *entry = new (std::nothrow) Deferred{key, disposal, nullptr}) {
            defer(entry);
        } // without memory for the entry the object is left alive: a leak, not a use after free
        return;
    }
    for (int round = 0; heldByOthers(key); ++round) {
        pause(round);
    }
    disposal.invoke(disposal);
    collectDeferred();
}

} // namespace detail

void collectDeferred() {
    using namespace detail;
    if (g_deferred.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    Deferred *entry = g_deferred.exchange(nullptr, std::memory_order_acquire);
    while (entry != nullptr) {
        Deferred *next = entry->next;
        if (heldByThisThread(entry->key) || heldByOthers(entry->key)) {
            defer(entry);
        } else {
            entry->disposal.invoke(entry->disposal);
            delete entry;
        }
        entry = next;
    }
}

} // namespace retirement
