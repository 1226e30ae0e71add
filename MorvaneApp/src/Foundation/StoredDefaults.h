#pragma once

// The user's defaults the store starts with: read once at start-up, in a fixed order, from the
// settings, each absent or wrong-typed value taking its documented default. Free of Qt.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

namespace morvane {

class AppStoreState;
class SettingsStore;

inline constexpr std::string_view defaultSupervisorModelKey = "morvane.defaultSupervisorModel";
inline constexpr std::string_view defaultOrchestraWorkerModelKey = "morvane.defaultOrchestraWorkerModel";
inline constexpr std::string_view defaultAutoKey = "morvane.defaultAuto";
inline constexpr std::string_view defaultAutoShipKey = "morvane.defaultAutoShip";
inline constexpr std::string_view summarizeToolCallsKey = "morvane.summarizeToolCalls";
inline constexpr std::string_view toolSummaryScopeKey = "morvane.toolSummaryScope";

struct StoredDefaults {
    std::string defaultModel;
    std::string defaultEffort;
    std::string defaultSupervisorModel;
    std::string defaultOrchestraWorkerModel;
    std::int64_t defaultOrchestraMaxConcurrentWorkers = 4;
    bool defaultAuto = false;
    bool defaultAutoShip = false;
    bool summarizeToolCalls = true;
    ToolSummaryScope toolSummaryScope = ToolSummaryScope::bashOnly;
    std::optional<double> autoArchiveIdleInterval;
    std::optional<double> archivedWorktreeCleanupInterval;
    std::set<StatusProvider> enabledStatusProviders;

    friend bool operator==(const StoredDefaults&, const StoredDefaults&) = default;
};

// "morvane.status.provider.<provider>.enabled".
std::string statusProviderEnabledKey(StatusProvider provider);

// Texts are taken as stored, an empty one included; only an absent (or non-text) value gets
// the default.
StoredDefaults readStoredDefaults(const SettingsStore& settings);
// Sets the store's properties in the order of the fields above. Main thread.
void applyStoredDefaults(AppStoreState& store, const StoredDefaults& defaults);

} // namespace morvane
