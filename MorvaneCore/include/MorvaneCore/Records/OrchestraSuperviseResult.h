#pragma once

#include <string>
#include <vector>

#include "MorvaneCore/Records/OrchestraWorkerEvent.h"

namespace morvane {

// The answer to one supervise call.
struct OrchestraSuperviseResult {
    std::vector<OrchestraWorkerEvent> events; // the events this call delivers, in order
    int remainingRunning = 0;                 // workers still running

    // Compact JSON with sorted keys: "events" and "remaining_running".
    std::string wireJSON() const;

    friend bool operator==(const OrchestraSuperviseResult&, const OrchestraSuperviseResult&) = default;
};

} // namespace morvane
