// Placeholder bodies until sleep prevention lands.
#include "Power/SleepBlocker.h"

namespace morvane {
SleepBlocker& SleepBlocker::shared() {
    static SleepBlocker* blocker = new SleepBlocker();
    return *blocker;
}
void SleepBlocker::setEnabled(bool) {}
void SleepBlocker::updateLocalTurnCount(std::int64_t) {}
void SleepBlocker::reconcileHelperLease() {}
} // namespace morvane
