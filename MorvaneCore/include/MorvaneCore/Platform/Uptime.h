#pragma once

#include <cstdint>

namespace morvane {

// The monotonic uptime clock in nanoseconds (CLOCK_MONOTONIC): never goes back, so times taken
// anywhere in the process compare.
std::uint64_t uptimeNanos();

} // namespace morvane
