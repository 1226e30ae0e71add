#pragma once

// Counts every byte the process holds on the heap, and the most it held since the last reset,
// by replacing the allocation operators. Include it in exactly one source of a benchmark
// program: the replacements are the program's own.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace morvane::bench {

inline std::atomic<std::int64_t> heapNow{0};
inline std::atomic<std::int64_t> heapPeak{0};

namespace detail {
inline void* counted(std::size_t size) {
    void* p = std::malloc(size + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    const std::int64_t now = heapNow += static_cast<std::int64_t>(size);
    std::int64_t peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + 16;
}
inline void release(void* p) noexcept {
    if (!p) return;
    void* base = static_cast<char*>(p) - 16;
    heapNow -= static_cast<std::int64_t>(*static_cast<std::size_t*>(base));
    std::free(base);
}
} // namespace detail

} // namespace morvane::bench

void* operator new(std::size_t size) {
    return morvane::bench::detail::counted(size);
}
void* operator new[](std::size_t size) {
    return morvane::bench::detail::counted(size);
}
void operator delete(void* p) noexcept {
    morvane::bench::detail::release(p);
}
void operator delete[](void* p) noexcept {
    morvane::bench::detail::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    morvane::bench::detail::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    morvane::bench::detail::release(p);
}
