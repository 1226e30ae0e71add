#pragma once

// The one compiled-in source of the agent models the application offers: their identifiers,
// names, reasoning efforts, context windows, badges and stand-ins of another provider, the
// model and effort a new chat gets, and the catalog served to peers. Pure functions over
// constant tables, callable from any thread; the catalog changes only with a new build. The
// settings it reads are read afresh on every call, so a change applies at the next call.
//
// A model is a plain identifier; which backend runs it is `backendForModel`. Every list handed
// out here lives in static storage.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Backends/OrchestrationMode.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/WireModelCatalog.h"

namespace morvane::ModelCatalog {

inline constexpr std::string_view defaultModelKey = "morvane.defaultModel";
inline constexpr std::string_view defaultEffortKey = "morvane.defaultEffort";
inline constexpr std::string_view defaultOrchestraMaxConcurrentWorkersKey =
    "morvane.defaultOrchestraMaxConcurrentWorkers";

// The effort that starts a chat as an orchestration; valid with every model.
inline constexpr std::string_view orchestraEffort = OrchestrationMode::effortSentinel;

// A backend's model and effort for a new chat when the stored default cannot run.
struct ProviderDefault {
    BackendID backend;
    std::string_view model;
    std::string_view effort;
};

struct ModelChoice {
    std::string model;
    std::string effort;
    friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// The offered identifiers, in the order of every menu and of the wire catalog.
std::span<const std::string_view> models();
// "low" to "max".
std::span<const std::string_view> efforts();
// "auto": for agents that choose their own depth.
std::span<const std::string_view> autoEfforts();
// The backends whose agents pick their own reasoning depth.
const std::set<BackendID>& autoReasoningBackends();
// In priority order; codexExec has no row.
std::span<const ProviderDefault> providerDefaults();
// The settings tab's choices of the default orchestration worker limit; 0 means no limit.
std::span<const std::int64_t> orchestraMaxWorkerChoices();

// "auto" alone for agents that pick their own depth, "low" to "xhigh" for codex, all five for
// the rest (an identifier no backend claims included).
std::span<const std::string_view> efforts(std::string_view model);
// The effort when the model offers it (exact comparison) or it is the orchestration effort in
// any spelling; otherwise the highest effort the model offers.
std::string clampedEffort(std::string_view effort, std::string_view model);
// The catalog identifiers that `backend` runs, in catalog order; codexExec runs codex's.
std::vector<std::string_view> models(BackendID backend);
// The catalog in runs of one backend each.
std::vector<std::vector<std::string_view>> modelGroups();
// The table's name for a catalog identifier; a name made from the identifier otherwise
// ("claude-sonnet-4-7" is "Sonnet 4.7", "claude-opus-4-1[1m]" is "Opus 4.1 (1M)").
std::string displayName(std::string_view model);
// Tokens; 200,000 unless a rule of the identifier's prefix says otherwise.
std::int64_t contextWindow(std::string_view model);
// Only a few catalog identifiers have one.
std::optional<std::string_view> contextBadge(std::string_view model);
// A model of another provider to switch to while this one's provider reports an incident.
std::optional<std::string_view> crossProviderAlternative(std::string_view model);

// The stored default orchestration worker limit as it is (0 = no limit); 4 when none is stored
// or the stored value is no whole number.
std::int64_t storedDefaultOrchestraMaxWorkers(const SettingsStore& settings);
// The model and effort of a new chat: the stored default (effort clamped to it) when its backend
// is connected, else the first provider default whose backend is, else the stored default
// unclamped.
ModelChoice resolvedDefault(const std::set<BackendID>& connected, const SettingsStore& settings);

// The catalog that this machine serves to the devices that connect to it.
WireModelCatalog wireCatalog();

} // namespace morvane::ModelCatalog
