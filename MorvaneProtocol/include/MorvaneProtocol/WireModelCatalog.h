#pragma once

// The model-picker catalog a host sends to every device that connects, so that a phone or
// another computer offers the same models, labels and efforts as the host. Plain values; the lookups
// are pure and answer a fallback rather than failing, because a peer may ask about a model its
// host no longer offers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct WireModelCatalog {
    // One model; `sku` (the model identifier) is its identity.
    struct Model {
        std::string sku;
        std::string displayName;
        BackendID backend = BackendID::claudeCode;
        std::optional<std::string> contextBadge; // absent for most models
        std::int64_t contextWindow = 0;          // tokens
        std::vector<std::string> efforts;        // in display order
        std::string effortNoun;                  // the word naming the effort choice
    };

    std::vector<std::vector<Model>> groups; // display order; a Mac makes one group per provider
    // Labels of the effort identifiers whose label is not the identifier itself.
    std::map<std::string, std::string> effortDisplayNames;
    std::string orchestraSentinel; // the effort that selects orchestration
    std::string orchestraRequiresControlNote;
    std::string fallbackModel;  // the model to use when none is chosen
    std::string fallbackEffort; // the effort to offer for a model the catalog does not know

    // What a store holds until the application hands it its own catalog: no models.
    static WireModelCatalog empty();

    // Lookups by model identifier match `sku` exactly; where several entries match, the first
    // in `allModels` order answers.
    std::vector<Model> allModels() const;
    std::optional<Model> model(std::optional<std::string_view> sku) const;
    // For codexExec, the codex entries: exec mode runs the same models.
    std::vector<Model> models(BackendID backend) const;
    // [fallbackEffort] for an absent or unknown model.
    std::vector<std::string> efforts(std::optional<std::string_view> sku) const;
    // The identifier itself for an unknown model; `fallbackModel` (an identifier, not a
    // display name) for an absent one.
    std::string displayName(std::optional<std::string_view> sku) const;
    std::optional<std::string> contextBadge(std::optional<std::string_view> sku) const;
    // 200000 for an absent or unknown model.
    std::int64_t contextWindow(std::optional<std::string_view> sku) const;
    // "Effort" for an absent or unknown model.
    std::string effortNoun(std::optional<std::string_view> sku) const;
    // The label `effortDisplayNames` holds, else the effort itself.
    std::string effortDisplayName(std::string_view effort) const;
    // Whether the effort is `orchestraSentinel`, ignoring letter case only (no trimming).
    bool isOrchestra(std::optional<std::string_view> effort) const;
};
BOOST_DESCRIBE_STRUCT(WireModelCatalog::Model, (),
                      (sku, displayName, backend, contextBadge, contextWindow, efforts, effortNoun))
BOOST_DESCRIBE_STRUCT(WireModelCatalog, (),
                      (groups, effortDisplayNames, orchestraSentinel, orchestraRequiresControlNote,
                       fallbackModel, fallbackEffort))

} // namespace morvane
