#include "MorvaneCore/Platform/AllocatorThresholds.h"

#include <malloc.h>

namespace morvane {

namespace {

// glibc's own ceiling for the adaptive mmap threshold on 64-bit systems, and the trim threshold
// it pairs with it.
constexpr int heapBufferLimit = 32 << 20;
constexpr int keptFreeTop = 2 * heapBufferLimit;

} // namespace

void settleAllocatorThresholds() {
    // Either call may fail only for a value out of range; the defaults then stay, which is slower
    // and nothing worse.
    ::mallopt(M_MMAP_THRESHOLD, heapBufferLimit);
    ::mallopt(M_TRIM_THRESHOLD, keptFreeTop);
}

} // namespace morvane
