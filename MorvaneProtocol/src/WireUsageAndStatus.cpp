/*
 * Picks the highest utilization among four optional usage windows, and reduces a status feed to
 * its unresolved incidents or to whether there are any.
 */
#include "MorvaneProtocol/WireUsageAndStatus.h"

#include <algorithm>

namespace morvane {

std::optional<double> WireSubscriptionUsage::peakUtilization() const {
    std::optional<double> peak;
    // Absent windows are skipped, so the result is empty only when all four are absent; with 40
    // and 75 present it is 75.
    for (const auto* window : {&fiveHour, &sevenDay, &sevenDayOpus, &sevenDaySonnet})
        if (*window && (!peak || *peak < (*window)->utilization)) peak = (*window)->utilization;
    return peak;
}

std::vector<WireStatusIncident> WireStatusFeed::activeIncidents() const {
    std::vector<WireStatusIncident> active;
    std::copy_if(incidents.begin(), incidents.end(), std::back_inserter(active),
                 [](const WireStatusIncident& incident) { return !incident.isResolved; });
    return active;
}

bool WireStatusFeed::hasActiveIncident() const {
    return std::any_of(incidents.begin(), incidents.end(),
                       [](const WireStatusIncident& incident) { return !incident.isResolved; });
}

} // namespace morvane
