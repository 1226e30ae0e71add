#pragma once

// Counts every byte the process holds on the heap, and the most it held since the last reset,
// while a HeapCounting lives. The program's allocation operators are replaced once, in
// CountingAllocator.cpp. Outside a count they cost one flag's read more than the library's, and
// each block is as large as the library would make it: the other benchmarks of the program,
// which never count, allocate as they would in a program of their own.

#include <atomic>
#include <cstdint>

namespace morvane::bench {

inline std::atomic<std::int64_t> heapNow{0};
inline std::atomic<std::int64_t> heapPeak{0};

// A cache line of its own: every allocation reads it, while the counters beside it would be
// written by every thread that allocates during a count.
struct alignas(64) HeapCountings {
    std::atomic<int> live{0};
};
inline HeapCountings heapCountings;

// Counting for as long as it lives, in every thread. A benchmark that measured with the counting
// allocator when it was its program's own counts from its start to its end, so that its timings
// carry the counting's cost as they did then, unless it counts in rounds it does not time.
class HeapCounting {
public:
    HeapCounting() { ++heapCountings.live; }
    ~HeapCounting() { --heapCountings.live; }
    HeapCounting(const HeapCounting&) = delete;
    HeapCounting& operator=(const HeapCounting&) = delete;
};

} // namespace morvane::bench
