#pragma once

// What the home dashboard's failover banner offers while the default model's provider reports
// an incident, and what it says once the switch is engaged. Free of Qt.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Credentials/StatusFeed.h"

namespace morvane::ModelFailoverRules {

// The model counted as the default when the store has none.
inline constexpr std::string_view fallbackDefaultModel = "claude-opus-5";

struct FailoverPlan {
    StatusProvider downProvider = StatusProvider::claude;
    StatusProvider altProvider = StatusProvider::openai;
    std::string original;
    std::string alternative;
    // The down provider's raw value, "|", its unresolved incidents' ids sorted and joined by ",".
    std::string key;
    friend bool operator==(const FailoverPlan&, const FailoverPlan&) = default;
};

// The switch to offer now, or none: never while one is engaged, never away from a model
// without a provider or an alternative, never into another incident.
std::optional<FailoverPlan> offer(const std::optional<ModelFailover>& engaged,
                                  const std::vector<StatusFeed>& feeds,
                                  const std::optional<std::string>& defaultModel);

// " (" + the first active incident's first component (or the provider's name) + ": " + its
// title + ")", or empty without an active incident.
std::string summarySuffix(const std::vector<StatusFeed>& feeds, StatusProvider provider);

struct Banner {
    std::string icon;
    std::string message;
    std::string primaryTitle;
    std::optional<std::string> secondaryTitle;
    friend bool operator==(const Banner&, const Banner&) = default;
};
Banner offerBanner(const FailoverPlan& plan, const std::vector<StatusFeed>& feeds);
Banner activeBanner(const ModelFailover& failover);

} // namespace morvane::ModelFailoverRules
