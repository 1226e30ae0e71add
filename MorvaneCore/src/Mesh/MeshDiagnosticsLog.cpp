#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

std::string_view label(MeshDiagnosticsCategory category) {
    switch (category) {
    case MeshDiagnosticsCategory::peer:
        return "Peers";
    case MeshDiagnosticsCategory::presence:
        return "Presence";
    case MeshDiagnosticsCategory::cast:
        return "Casts";
    case MeshDiagnosticsCategory::approval:
        return "Approvals";
    case MeshDiagnosticsCategory::dispatch:
        return "Dispatch";
    case MeshDiagnosticsCategory::rebalance:
        return "Rebalance";
    case MeshDiagnosticsCategory::transfer:
        return "Transfers";
    }
    return rawValue(category);
}

std::string MeshDiagnosticsEvent::text() const {
    if (!detail) return message;
    return message + " \u2014 " + *detail;
}

MeshDiagnosticsLog::MeshDiagnosticsLog(std::int64_t capacity) : capacity_(capacity < 2 ? 1 : capacity) {}

MeshDiagnosticsEvent MeshDiagnosticsLog::record(MeshDiagnosticsCategory category, MeshDiagnosticsLevel level,
                                                std::string message, std::optional<std::string> detail,
                                                Date at) {
    MeshDiagnosticsEvent event{nextSeq_, at, category, level, std::move(message), std::move(detail)};
    ++nextSeq_;
    events_.push_back(event);
    while (static_cast<std::int64_t>(events_.size()) > capacity_)
        events_.pop_front();
    ++totals_[category];

    const std::string line = std::string(rawValue(category)) + ": " + event.text();
    logMessage(level == MeshDiagnosticsLevel::info ? LogLevel::info : LogLevel::error, LogCategory::mesh,
               line);
    return event;
}

void MeshDiagnosticsLog::clear() {
    events_.clear();
}

} // namespace morvane
