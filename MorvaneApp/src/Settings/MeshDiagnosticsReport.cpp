#include "Settings/MeshDiagnosticsReport.h"

#include "MorvaneCore/AppStore/AppStore.h"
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
    explicit StoreMeshMaintenance(std::shared_ptr<AppStore> store) : store_(std::move(store)) {}

    boost::asio::awaitable<std::string> exportMeshDiagnostics() override {
        auto report = store_->meshDiagnosticsReport().exportMeshDiagnostics();
        co_return co_await std::move(report);
    }
    boost::asio::awaitable<std::string> exportDetailedSpanfieldDiagnostics() override {
        auto report = store_->meshDiagnosticsReport().exportDetailedSpanfieldDiagnostics();
        co_return co_await std::move(report);
    }
    boost::asio::awaitable<void> resetSpanfieldMeshConfig() override { co_return; }

private:
    std::shared_ptr<AppStore> store_;
};

} // namespace

std::shared_ptr<SpanfieldMeshMaintenance> meshMaintenanceWithoutMesh(std::shared_ptr<AppStore> store) {
    return std::make_shared<StoreMeshMaintenance>(std::move(store));
}

} // namespace morvane
