#include "MorvaneCore/Platform/Uptime.h"

#include <time.h>

namespace morvane {

std::uint64_t uptimeNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace morvane
