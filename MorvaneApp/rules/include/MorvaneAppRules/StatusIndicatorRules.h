#pragma once

// What the provider status pill and its popover say, where the pill shows in a chat, and which
// providers are watched: decided from the store's feeds and the user's settings, free of Qt.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Credentials/StatusFeed.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

class SettingsStore;

// Where the pill shows in a chat's composer row. The raw value of each case is its name.
MORVANE_ENUM(StatusIndicatorVisibility, everywhere, homeOnly)

namespace StatusIndicatorSettings {
inline constexpr std::string_view visibilityKey = "morvane.status.visibility";
inline constexpr std::string_view chatIncidentOverrideKey = "morvane.status.chatIncidentOverride";

// "morvane.status.provider." + the provider's id + ".enabled".
std::string providerKey(StatusProvider provider);
// The providers whose key does not hold the Boolean false: an absent key and a value of
// another type count as enabled.
std::set<StatusProvider> storedEnabledProviders(const SettingsStore& settings);
// The stored visibility as a chat's row reads it: absent is `everywhere`, an unknown text
// `homeOnly`.
StatusIndicatorVisibility storedVisibility(const SettingsStore& settings);
// "Everywhere", "Only on home view".
std::string_view visibilityLabel(StatusIndicatorVisibility visibility);
} // namespace StatusIndicatorSettings

namespace StatusIndicatorRules {

// The colour a piece of the pill or popover takes; the view resolves it from its palette.
enum class Tone { secondary, attention, success };

struct Pill {
    std::string symbol;
    std::string text;
    Tone tone = Tone::secondary;
    friend bool operator==(const Pill&, const Pill&) = default;
};

// The pill for the feeds; `monochrome` draws "Operational" in the secondary style.
Pill pill(const std::vector<StatusFeed>& feeds, bool monochrome);

struct PopoverHeader {
    std::string symbol;
    Tone tone = Tone::secondary;
    std::string title;
    friend bool operator==(const PopoverHeader&, const PopoverHeader&) = default;
};
PopoverHeader popoverHeader(const std::vector<StatusFeed>& feeds);

// The feeds that have an active incident, in feed order.
std::vector<StatusFeed> activeFeeds(const std::vector<StatusFeed>& feeds);
// The popover's one line when no feed has an incident: "Checking service status…" without
// feeds, else the fetched providers' names joined by " · ".
std::string quietLine(const std::vector<StatusFeed>& feeds);

// The incident's affected components, its state and how long ago it was updated, joined by
// " · "; `relative` says a date as seen from now.
std::string metaLine(const StatusIncident& incident, const std::function<std::string(Date)>& relative);

// Whether a chat's composer row places the pill. `feedFor` gives the store's feed of a
// provider, if any.
bool showsInChat(StatusIndicatorVisibility visibility, bool incidentOverride,
                 const std::optional<std::string>& model,
                 const std::function<std::optional<StatusFeed>(StatusProvider)>& feedFor);
// The same, reading the two settings.
bool showsInChat(const SettingsStore& settings, const std::optional<std::string>& model,
                 const std::function<std::optional<StatusFeed>(StatusProvider)>& feedFor);

} // namespace StatusIndicatorRules

} // namespace morvane
