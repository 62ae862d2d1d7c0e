/*
 * Takes the place of the C library's allocation functions for the whole program and counts, per
 * thread, the calls that ask for memory. Each allocating replacement notes the call and passes it
 * to a __libc_ function; free passes on without noting, so blocks come from and return to the same
 * allocator. start() arms the calling thread's counter and stop() disarms and reads it, so both
 * must run on the thread being measured.
 */
#include "AllocCounter.h"

#include <cerrno>
#include <cstddef>

// The C library's own allocator, under the names it exports for programs that wrap it.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
void __libc_free(void *pointer);
}

namespace {

// Static TLS of the executable: reading it never allocates, so it is safe inside malloc.
__thread bool t_counting = false;
__thread long t_allocations = 0;

inline void noteAllocation() {
    if (t_counting) {
        ++t_allocations;
    }
}

} // namespace

namespace qbench::alloc {

void start() {
    // A second start() without a stop() between them discards the count so far.
    t_allocations = 0;
    t_counting = true;
}

long stop() {
    t_counting = false;
    return t_allocations;
}

} // namespace qbench::alloc

#define QVEL_EXPORT extern "C" __attribute__((visibility("default")))

QVEL_EXPORT void *malloc(size_t size) noexcept {
    noteAllocation();
    return __libc_malloc(size);
}

QVEL_EXPORT void *calloc(size_t count, size_t size) noexcept {
    noteAllocation();
    return __libc_calloc(count, size);
}

QVEL_EXPORT void *realloc(void *pointer, size_t size) noexcept {
    // One call counts once, whether the block grows in place or moves.
    noteAllocation();
    return __libc_realloc(pointer, size);
}

QVEL_EXPORT void free(void *pointer) noexcept {
    __libc_free(pointer);
}

QVEL_EXPORT void *memalign(size_t alignment, size_t size) noexcept {
    noteAllocation();
    return __libc_memalign(alignment, size);
}

QVEL_EXPORT void *aligned_alloc(size_t alignment, size_t size) noexcept {
    noteAllocation();
    return __libc_memalign(alignment, size);
}

QVEL_EXPORT int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    // The alignment must be a power of two and a multiple of the pointer size: with 8-byte
    // pointers 16 passes, 4 fails the second test and 24 the third. A rejected request is not
    // counted and leaves *out untouched.
    if (alignment == 0 || alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    noteAllocation();
    void *pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}

QVEL_EXPORT void *valloc(size_t size) noexcept {
    noteAllocation();
    return __libc_valloc(size);
}

QVEL_EXPORT void *pvalloc(size_t size) noexcept {
    noteAllocation();
    return __libc_pvalloc(size);
}
