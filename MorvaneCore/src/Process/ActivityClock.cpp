#include "MorvaneCore/Process/ActivityClock.h"

#include <time.h>

namespace morvane {

std::uint64_t uptimeNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

ActivityClock::ActivityClock() : nanos_(uptimeNanos()) {}

void ActivityClock::stamp() {
    stamp(uptimeNanos());
}

void ActivityClock::stamp(std::uint64_t nanos) {
    std::lock_guard guard(lock_);
    nanos_ = nanos;
}

std::uint64_t ActivityClock::nanos() const {
    std::lock_guard guard(lock_);
    return nanos_;
}

} // namespace morvane
