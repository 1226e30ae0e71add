/*
 * Turns stored settings into a plain struct of start-up values, then hands such a struct to the
 * store through its setters. Reading touches only the settings and applying touches only the
 * store, so the struct is the one thing that passes between them. Values with their own rules,
 * such as the archive intervals and the worker limit, are read through the policy or catalogue
 * that owns them.
 */
#include "Foundation/StoredDefaults.h"

#include "MorvaneAppRules/StatusIndicatorRules.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Settings/ArchivedWorktreeCleanupPolicy.h"
#include "MorvaneCore/Settings/AutoArchivePolicy.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace {

std::string textOr(const SettingsStore& settings, std::string_view key, std::string_view fallback) {
    return settings.stringValue(key).value_or(std::string(fallback));
}

} // namespace

std::string statusProviderEnabledKey(StatusProvider provider) {
    return StatusIndicatorSettings::providerKey(provider);
}

StoredDefaults readStoredDefaults(const SettingsStore& settings) {
    StoredDefaults d;
    d.defaultModel = textOr(settings, ModelCatalog::defaultModelKey, "claude-opus-5");
    d.defaultEffort = textOr(settings, ModelCatalog::defaultEffortKey, "high");
    d.defaultSupervisorModel = textOr(settings, defaultSupervisorModelKey, "claude-fable-5");
    d.defaultOrchestraWorkerModel = textOr(settings, defaultOrchestraWorkerModelKey, "claude-sonnet-5");
    d.defaultOrchestraMaxConcurrentWorkers = ModelCatalog::storedDefaultOrchestraMaxWorkers(settings);
    d.defaultAuto = settings.boolValue(defaultAutoKey).value_or(false);
    d.defaultAutoShip = settings.boolValue(defaultAutoShipKey).value_or(false);
    // The fallback stands in for an absent value only: a stored false stays false here, although
    // the default is true.
    d.summarizeToolCalls = settings.boolValue(summarizeToolCallsKey).value_or(true);
    // An empty optional never equals a filled one, so an absent key falls to bashOnly. So does any
    // text other than exactly "all", "All" included.
    d.toolSummaryScope = settings.stringValue(toolSummaryScopeKey) == std::optional<std::string>("all")
                             ? ToolSummaryScope::all
                             : ToolSummaryScope::bashOnly;
    d.autoArchiveIdleInterval = AutoArchivePolicy::stored(settings).interval();
    d.archivedWorktreeCleanupInterval = ArchivedWorktreeCleanupPolicy::stored(settings).interval();
    d.enabledStatusProviders = StatusIndicatorSettings::storedEnabledProviders(settings);
    return d;
}

// Each field is passed on unconditionally. A new field needs a line here and one in
// readStoredDefaults, or the store never receives what was stored.
void applyStoredDefaults(AppStoreState& store, const StoredDefaults& d) {
    store.setDefaultModel(d.defaultModel);
    store.setDefaultEffort(d.defaultEffort);
    store.setDefaultSupervisorModel(d.defaultSupervisorModel);
    store.setDefaultOrchestraWorkerModel(d.defaultOrchestraWorkerModel);
    store.setDefaultOrchestraMaxConcurrentWorkers(d.defaultOrchestraMaxConcurrentWorkers);
    store.setDefaultAuto(d.defaultAuto);
    store.setDefaultAutoShip(d.defaultAutoShip);
    store.setSummarizeToolCalls(d.summarizeToolCalls);
    store.setToolSummaryScope(d.toolSummaryScope);
    store.setAutoArchiveIdleInterval(d.autoArchiveIdleInterval);
    store.setArchivedWorktreeCleanupInterval(d.archivedWorktreeCleanupInterval);
    store.setEnabledStatusProviders(d.enabledStatusProviders);
}

} // namespace morvane
