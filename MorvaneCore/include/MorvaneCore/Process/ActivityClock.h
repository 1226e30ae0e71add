#pragma once

#include <cstdint>
#include <mutex>

#include "MorvaneCore/Platform/Uptime.h"

namespace morvane {

// When a process last produced output. Shared between a handle and its output readers, which
// stamp it from whatever thread reads; it starts at the moment it is made.
class ActivityClock {
public:
    ActivityClock();

    void stamp();
    void stamp(std::uint64_t nanos);
    std::uint64_t nanos() const;

private:
    mutable std::mutex lock_;
    std::uint64_t nanos_;
};

} // namespace morvane
