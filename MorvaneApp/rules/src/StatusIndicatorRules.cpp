/*
 * Decides what the service status indicator says and where it appears. Stored settings are read
 * with a default for each missing value, and the feeds are reduced to a pill, a popover header and
 * short text lines. An empty feed list is kept apart from feeds without incidents throughout,
 * since the first means that nothing is known yet. The settings overload of showsInChat joins the
 * two halves by reading the stored choices and passing them to the overload that decides.
 */
#include "MorvaneAppRules/StatusIndicatorRules.h"

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        // The separator goes in only once there is text before it, so an empty list gives an empty
        // string and a single part stands bare.
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

} // namespace

namespace StatusIndicatorSettings {

std::string providerKey(StatusProvider provider) {
    return "morvane.status.provider." + std::string(rawValue(provider)) + ".enabled";
}

std::set<StatusProvider> storedEnabledProviders(const SettingsStore& settings) {
    std::set<StatusProvider> enabled;
    // Only a stored false switches a provider off. A missing value differs from false as well, so
    // a provider nobody has set counts as enabled.
    for (StatusProvider provider : allCases<StatusProvider>())
        if (settings.boolValue(providerKey(provider)) != std::optional<bool>(false)) enabled.insert(provider);
    return enabled;
}

StatusIndicatorVisibility storedVisibility(const SettingsStore& settings) {
    const std::optional<std::string> raw = settings.stringValue(visibilityKey);
    // The two fallbacks differ: nothing stored means everywhere, but a stored text that names no
    // known case means homeOnly.
    if (!raw) return StatusIndicatorVisibility::everywhere;
    return enumFromRaw<StatusIndicatorVisibility>(*raw).value_or(StatusIndicatorVisibility::homeOnly);
}

std::string_view visibilityLabel(StatusIndicatorVisibility visibility) {
    return visibility == StatusIndicatorVisibility::everywhere ? "Everywhere" : "Only on home view";
}

} // namespace StatusIndicatorSettings

namespace StatusIndicatorRules {

// The monochrome flag changes only the tone of the "Operational" pill; the pill for incidents
// keeps its attention tone either way.
Pill pill(const std::vector<StatusFeed>& feeds, bool monochrome) {
    if (feeds.empty())
        return {.symbol = "dot.radiowaves.up.forward", .text = "Status", .tone = Tone::secondary};
    std::size_t count = 0;
    std::vector<std::string> names;
    for (const StatusFeed& feed : feeds) {
        const std::size_t active = feed.activeIncidents().size();
        if (active == 0) continue;
        // Incidents are summed, while each affected feed adds one name. Two incidents in feed A
        // and one in feed B read "3 incidents (A, B)".
        count += active;
        names.emplace_back(status_provider::displayName(feed.provider));
    }
    if (count == 0)
        return {.symbol = "checkmark.circle.fill",
                .text = "Operational",
                .tone = monochrome ? Tone::secondary : Tone::success};
    return {.symbol = "exclamationmark.triangle.fill",
            .text = std::to_string(count) + " incident" + (count == 1 ? "" : "s") + " (" +
                    joined(names, ", ") + ")",
            .tone = Tone::attention};
}

std::vector<StatusFeed> activeFeeds(const std::vector<StatusFeed>& feeds) {
    std::vector<StatusFeed> active;
    for (const StatusFeed& feed : feeds)
        if (feed.hasActiveIncident()) active.push_back(feed);
    return active;
}

PopoverHeader popoverHeader(const std::vector<StatusFeed>& feeds) {
    // Has to come before the incident test: an empty list has no active feeds either and would end
    // up as "All systems operational".
    if (feeds.empty())
        return {.symbol = "dot.radiowaves.up.forward", .tone = Tone::secondary, .title = "Service status"};
    if (!activeFeeds(feeds).empty())
        return {
            .symbol = "exclamationmark.triangle.fill", .tone = Tone::attention, .title = "Active incidents"};
    return {.symbol = "checkmark.circle.fill", .tone = Tone::success, .title = "All systems operational"};
}

std::string quietLine(const std::vector<StatusFeed>& feeds) {
    if (feeds.empty()) return "Checking service status…";
    std::vector<std::string> names;
    // Names every feed given, whether or not it has incidents.
    for (const StatusFeed& feed : feeds)
        names.emplace_back(status_provider::displayName(feed.provider));
    return joined(names, " · ");
}

// A missing detail drops out together with its separator, and an incident with none of the three
// gives an empty string. The caller supplies the wording of the time through `relative`, which is
// called only when there is an update time.
std::string metaLine(const StatusIncident& incident, const std::function<std::string(Date)>& relative) {
    std::vector<std::string> parts;
    if (!incident.components.empty()) parts.push_back(joined(incident.components, ", "));
    if (incident.state) parts.push_back(*incident.state);
    if (incident.updatedAt) parts.push_back(relative(*incident.updatedAt));
    return joined(parts, " · ");
}

// Outside the everywhere setting, the indicator needs an unbroken chain: the override is on, the
// model maps to a provider, that provider has a feed, and the feed has an active incident. Any
// missing link hides it, and feedFor is not called before a provider is known.
bool showsInChat(StatusIndicatorVisibility visibility, bool incidentOverride,
                 const std::optional<std::string>& model,
                 const std::function<std::optional<StatusFeed>(StatusProvider)>& feedFor) {
    if (visibility == StatusIndicatorVisibility::everywhere) return true;
    if (!incidentOverride) return false;
    const std::optional<StatusProvider> provider = status_provider::forModel(model);
    if (!provider) return false;
    const std::optional<StatusFeed> feed = feedFor(*provider);
    return feed && feed->hasActiveIncident();
}

// An override that was never stored counts as on, so with homeOnly a chat still shows the
// indicator while its model's provider has an incident.
bool showsInChat(const SettingsStore& settings, const std::optional<std::string>& model,
                 const std::function<std::optional<StatusFeed>(StatusProvider)>& feedFor) {
    return showsInChat(StatusIndicatorSettings::storedVisibility(settings),
                       settings.boolValue(StatusIndicatorSettings::chatIncidentOverrideKey).value_or(true),
                       model, feedFor);
}

} // namespace StatusIndicatorRules

} // namespace morvane
