#include "Settings/MeshDiagnosticsReport.h"

#include <sstream>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Mesh/SpanfieldMeshMaintenance.h"

namespace morvane {

namespace MeshDiagnosticsReport {

std::string text(const Inputs& in, bool detailed) {
    std::ostringstream out;
    out << (detailed ? "Morvane Spanfield detailed diagnostics" : "Morvane mesh diagnostics") << "\n";
    out << "Generated: " << in.generatedAt.iso8601() << "\n\n";
    out << "This computer\n";
    out << "  Host name: " << in.hostName << "\n";
    out << "  Host ID: " << (in.hostID.empty() ? std::string("none") : in.hostID) << "\n";
    out << "  Sync server: " << (in.syncRunning ? "running" : "not running") << "\n";
    out << "  Paired devices: " << in.pairedDevices << "\n";
    out << "  Mesh: not running in this version\n\n";

    out << "Event trail (" << in.events.size() << " kept of at most " << in.capacity << ", oldest first)\n";
    if (in.events.empty()) out << "  (no events)\n";
    for (const MeshDiagnosticsEvent& event : in.events)
        out << "  " << event.at.iso8601(true) << " [" << rawValue(event.category) << "] "
            << rawValue(event.level) << " " << event.text() << "\n";
    out << "Events since launch:";
    if (in.totals.empty()) out << " none";
    for (const auto& [category, count] : in.totals)
        out << " " << rawValue(category) << " " << count << ";";
    out << "\n\n";

    out << "Cloud\n";
    out << "  Relay room: not connected (no relay client in this version)\n";
    out << "  Runner pool: unavailable (no runner pool in this version)\n";

    if (detailed) {
        out << "\nSpanfield internals\n";
        out << "  Managed sessions: none\n";
        out << "  Dispatch candidates: none\n";
        out << "  Parked queue: " << in.queuedDispatches << "\n";
        out << "  In-flight transfers: none\n";
        out << "  Debug trail: no mesh debug log in this version\n";
    }
    return out.str();
}

std::string suggestedFileName(bool detailed, Date now) {
    const std::string day = now.iso8601().substr(0, 10);
    return (detailed ? "morvane-spanfield-detailed-" : "morvane-mesh-logs-") + day + ".txt";
}

} // namespace MeshDiagnosticsReport

namespace {

class StoreMeshMaintenance final : public SpanfieldMeshMaintenance {
public:
    explicit StoreMeshMaintenance(std::shared_ptr<AppStore> store) : store_(std::move(store)) {}

    boost::asio::awaitable<std::string> exportMeshDiagnostics() override { co_return report(false); }
    boost::asio::awaitable<std::string> exportDetailedSpanfieldDiagnostics() override {
        co_return report(true);
    }
    boost::asio::awaitable<void> resetSpanfieldMeshConfig() override { co_return; }

private:
    std::string report(bool detailed) const {
        MeshDiagnosticsReport::Inputs in;
        in.generatedAt = store_->now() ? store_->now()() : Date::now();
        in.hostName = store_->syncHostName();
        in.hostID = store_->syncHostID().value_or("");
        in.syncRunning = store_->syncRunning();
        in.pairedDevices = static_cast<std::int64_t>(store_->pairedDevices().size());
        in.queuedDispatches = store_->queuedMeshDispatchCount();
        if (const auto& log = store_->meshDiagnostics()) {
            in.events = log->events();
            in.totals = log->totalsByCategory();
            in.capacity = log->capacity();
        }
        return MeshDiagnosticsReport::text(in, detailed);
    }

    std::shared_ptr<AppStore> store_;
};

} // namespace

std::shared_ptr<SpanfieldMeshMaintenance> meshMaintenanceWithoutMesh(std::shared_ptr<AppStore> store) {
    return std::make_shared<StoreMeshMaintenance>(std::move(store));
}

} // namespace morvane
