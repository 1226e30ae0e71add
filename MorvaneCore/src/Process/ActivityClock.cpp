#include "MorvaneCore/Process/ActivityClock.h"

namespace morvane {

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
