#include "Settings/MeshDiagnosticsReport.h"

#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"
#include "MorvaneCore/Mesh/SpanfieldMeshMaintenance.h"

namespace morvane {

namespace MeshDiagnosticsReport {

std::string suggestedFileName(bool detailed, Date now) {
    const std::string day = now.iso8601().substr(0, 10);
    return (detailed ? "morvane-spanfield-detailed-" : "morvane-mesh-logs-") + day + ".txt";
}

} // namespace MeshDiagnosticsReport

namespace {

class StoreMeshMaintenance final : public SpanfieldMeshMaintenance {
public:
    explicit StoreMeshMaintenance(std::shared_ptr<MeshDiagnostics> diagnostics)
        : diagnostics_(std::move(diagnostics)) {}

    boost::asio::awaitable<std::string> exportMeshDiagnostics() override {
        auto report = diagnostics_->exportMeshDiagnostics();
        co_return co_await std::move(report);
    }
    boost::asio::awaitable<std::string> exportDetailedSpanfieldDiagnostics() override {
        auto report = diagnostics_->exportDetailedSpanfieldDiagnostics();
        co_return co_await std::move(report);
    }
    boost::asio::awaitable<void> resetSpanfieldMeshConfig() override { co_return; }

private:
    std::shared_ptr<MeshDiagnostics> diagnostics_;
};

} // namespace

std::shared_ptr<SpanfieldMeshMaintenance>
meshMaintenanceWithoutMesh(std::shared_ptr<MeshDiagnostics> diagnostics) {
    return std::make_shared<StoreMeshMaintenance>(std::move(diagnostics));
}

} // namespace morvane
