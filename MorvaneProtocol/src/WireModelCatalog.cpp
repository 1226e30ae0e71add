/*
 * Answers questions about the models in a catalog, whose entries lie in groups. Lookups by sku go
 * through one linear search, and each accessor chooses its own answer for a sku that is missing or
 * unknown, so callers need not check first. Effort names are looked up apart from the models.
 */
#include "MorvaneProtocol/WireModelCatalog.h"

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

constexpr std::int64_t unknownContextWindow = 200000;

// If a sku occurs twice, the first in group order wins. The pointer leads into the catalog's own
// vectors, so it must not outlive the catalog or a change to its groups.
const WireModelCatalog::Model* find(const WireModelCatalog& catalog, std::optional<std::string_view> sku) {
    if (!sku) return nullptr;
    for (const auto& group : catalog.groups)
        for (const auto& entry : group)
            if (entry.sku == *sku) return &entry;
    return nullptr;
}

} // namespace

// With no groups, lookups by sku take their fallbacks: efforts gives just "high" and contextWindow
// gives 200000.
WireModelCatalog WireModelCatalog::empty() {
    return WireModelCatalog{
        .groups = {},
        .effortDisplayNames = {},
        .orchestraSentinel = "orchestra",
        .orchestraRequiresControlNote = "Requires Morvane Control",
        .fallbackModel = "",
        .fallbackEffort = "high",
    };
}

std::vector<WireModelCatalog::Model> WireModelCatalog::allModels() const {
    std::vector<Model> out;
    for (const auto& group : groups)
        out.insert(out.end(), group.begin(), group.end());
    return out;
}

// Returns a copy, which stays valid whatever happens to the catalog later.
std::optional<WireModelCatalog::Model> WireModelCatalog::model(std::optional<std::string_view> sku) const {
    const Model* entry = find(*this, sku);
    if (!entry) return std::nullopt;
    return *entry;
}

std::vector<WireModelCatalog::Model> WireModelCatalog::models(BackendID backend) const {
    // Asking for codexExec returns the entries listed under codex; other backends match as they
    // are.
    const BackendID wanted = backend == BackendID::codexExec ? BackendID::codex : backend;
    std::vector<Model> out;
    for (const auto& group : groups)
        for (const auto& entry : group)
            if (entry.backend == wanted) out.push_back(entry);
    return out;
}

std::vector<std::string> WireModelCatalog::efforts(std::optional<std::string_view> sku) const {
    const Model* entry = find(*this, sku);
    return entry ? entry->efforts : std::vector<std::string>{fallbackEffort};
}

// No sku gives the fallback model, while an unknown sku is shown as its own raw text.
std::string WireModelCatalog::displayName(std::optional<std::string_view> sku) const {
    if (!sku) return fallbackModel;
    const Model* entry = find(*this, sku);
    return entry ? entry->displayName : std::string(*sku);
}

std::optional<std::string> WireModelCatalog::contextBadge(std::optional<std::string_view> sku) const {
    const Model* entry = find(*this, sku);
    // An empty result can mean either an unknown model or a known one without a badge.
    return entry ? entry->contextBadge : std::nullopt;
}

std::int64_t WireModelCatalog::contextWindow(std::optional<std::string_view> sku) const {
    const Model* entry = find(*this, sku);
    return entry ? entry->contextWindow : unknownContextWindow;
}

std::string WireModelCatalog::effortNoun(std::optional<std::string_view> sku) const {
    const Model* entry = find(*this, sku);
    return entry ? entry->effortNoun : std::string("Effort");
}

std::string WireModelCatalog::effortDisplayName(std::string_view effort) const {
    const auto it = effortDisplayNames.find(std::string(effort));
    // An effort without a display name is shown by its raw value.
    return it != effortDisplayNames.end() ? it->second : std::string(effort);
}

// Case is ignored on both sides, so "Orchestra" matches the sentinel "orchestra"; a missing effort
// never matches.
bool WireModelCatalog::isOrchestra(std::optional<std::string_view> effort) const {
    return effort && text::lowercased(*effort) == text::lowercased(orchestraSentinel);
}

} // namespace morvane
