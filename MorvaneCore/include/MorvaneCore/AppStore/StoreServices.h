#pragma once

// What the central store constructs of services whose owners have not built them yet: each
// class holds only the construction parameters the store passes, so that the store's defaults
// are real objects. Owners replace these with the full services; the store's header only
// forward-declares them (StoreServiceTypes.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

// Hands on-device model jobs to idle devices of the mesh.
class MeshIntelligenceQueue {
public:
    MeshIntelligenceQueue(std::int64_t perWorkerCap, std::int64_t maxAttempts, double defaultDeadlineSeconds)
        : perWorkerCap_(perWorkerCap), maxAttempts_(maxAttempts), defaultDeadline_(defaultDeadlineSeconds) {}
    std::int64_t perWorkerCap() const { return perWorkerCap_; }
    std::int64_t maxAttempts() const { return maxAttempts_; }
    double defaultDeadline() const { return defaultDeadline_; }

private:
    std::int64_t perWorkerCap_;
    std::int64_t maxAttempts_;
    double defaultDeadline_;
};

} // namespace morvane
