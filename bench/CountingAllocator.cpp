// The program's allocation operators, counting while a HeapCounting lives (CountingAllocator.h).

#include "CountingAllocator.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// A counted block carries its size and this mark in the 16 bytes before what it hands out. In
// the word before every block it hands out glibc keeps that chunk's size, which never comes
// near the mark's top bits: so the word before a block tells a counted one from one made while
// nothing counted, whenever either is given back.
constexpr std::uint64_t countedMark = 0xC0DE'D0B1'0C4E'AD5Aull;

bool counting() {
    return morvane::bench::heapCountings.live.load(std::memory_order_relaxed) > 0;
}

void* allocate(std::size_t size) {
    using morvane::bench::heapNow;
    using morvane::bench::heapPeak;
    if (!counting()) {
        // What the library's own operator does.
        if (size == 0) size = 1;
        for (;;) {
            if (void* p = std::malloc(size)) return p;
            const std::new_handler handler = std::get_new_handler();
            if (!handler) throw std::bad_alloc();
            handler();
        }
    }
    auto* base = static_cast<std::uint64_t*>(std::malloc(size + 16));
    if (!base) throw std::bad_alloc();
    base[0] = size;
    base[1] = countedMark;
    const std::int64_t now = heapNow += static_cast<std::int64_t>(size);
    std::int64_t peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return base + 2;
}

void release(void* p) noexcept {
    if (!p) return;
    auto* words = static_cast<std::uint64_t*>(p);
    if (words[-1] == countedMark) {
        if (counting()) morvane::bench::heapNow -= static_cast<std::int64_t>(words[-2]);
        std::free(words - 2);
        return;
    }
    // A block made before the count began: its size as asked for is not kept, what glibc gave
    // for it is the nearest there is.
    if (counting()) morvane::bench::heapNow -= static_cast<std::int64_t>(::malloc_usable_size(p));
    std::free(p);
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
