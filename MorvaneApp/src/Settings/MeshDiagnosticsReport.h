#pragma once

// The mesh pane's diagnostics reports while the mesh itself does not run here: what the store
// knows of this computer's mesh state and its diagnostics ring, and the cloud's and the mesh
// service's parts marked as not running. Free of Qt.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class AppStore;
class SpanfieldMeshMaintenance;

namespace MeshDiagnosticsReport {

struct Inputs {
    Date generatedAt;
    std::string hostName;
    std::string hostID; // empty when the sync host has none yet
    bool syncRunning = false;
    std::int64_t pairedDevices = 0;
    std::int64_t queuedDispatches = 0;
    std::deque<MeshDiagnosticsEvent> events;
    std::map<MeshDiagnosticsCategory, std::int64_t> totals;
    std::int64_t capacity = 0;
};

std::string text(const Inputs& inputs, bool detailed);

// "morvane-mesh-logs-" or "morvane-spanfield-detailed-", the UTC calendar date of `now`
// ("2026-12-20") and ".txt".
std::string suggestedFileName(bool detailed, Date now);

} // namespace MeshDiagnosticsReport

// The mesh pane's service while no mesh runs: the reports over the store's ring, and a reset
// with nothing to forget.
std::shared_ptr<SpanfieldMeshMaintenance> meshMaintenanceWithoutMesh(std::shared_ptr<AppStore> store);

} // namespace morvane
