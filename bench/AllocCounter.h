// Counts the heap allocations of the calling thread between start() and stop(). The benchmark
// binary replaces malloc and its relatives with thin wrappers around the C library's allocator,
// so operator new, the C library and the JVM are all counted; other threads are not.
#pragma once

namespace qbench::alloc {

void start();
// The allocations counted since start().
long stop();

} // namespace qbench::alloc
