#pragma once

// The mesh pane's diagnostics reports: the store writes them, the pane saves them under the name
// given here. Free of Qt.

#include <memory>
#include <string>

#include "MorvaneProtocol/Date.h"

namespace morvane {

class MeshDiagnostics;
class SpanfieldMeshMaintenance;

namespace MeshDiagnosticsReport {

// "morvane-mesh-logs-" or "morvane-spanfield-detailed-", the UTC calendar date of `now`
// ("2026-12-20") and ".txt".
std::string suggestedFileName(bool detailed, Date now);

} // namespace MeshDiagnosticsReport

// The mesh pane's service over the store's mesh diagnostics: the two reports as they write them,
// and a reset with nothing to forget.
std::shared_ptr<SpanfieldMeshMaintenance>
meshMaintenanceWithoutMesh(std::shared_ptr<MeshDiagnostics> diagnostics);

} // namespace morvane
