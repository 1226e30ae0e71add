/*
 * Decides when to propose another provider's model during an incident, and words the banners for
 * it. offer works from the status feeds and the default model and yields a plan only if every
 * check passes; offerBanner turns that plan into a question. Once a failover is engaged, offer
 * stays silent and activeBanner describes the switch instead. No state is held here, so the caller
 * has to keep the engaged failover and pass it back in.
 */
#include "MorvaneAppRules/ModelFailoverRules.h"

#include <algorithm>

#include "MorvaneCore/Models/ModelCatalog.h"

namespace morvane::ModelFailoverRules {

namespace {

std::optional<StatusFeed> feedOf(const std::vector<StatusFeed>& feeds, StatusProvider provider) {
    auto found =
        std::find_if(feeds.begin(), feeds.end(), [&](const StatusFeed& f) { return f.provider == provider; });
    if (found == feeds.end()) return std::nullopt;
    return *found;
}

// A provider without a feed counts as having no incident, so missing status data does not block it
// as an alternative.
bool hasIncident(const std::vector<StatusFeed>& feeds, StatusProvider provider) {
    const std::optional<StatusFeed> feed = feedOf(feeds, provider);
    return feed && feed->hasActiveIncident();
}

std::string incidentKey(const StatusFeed& feed) {
    std::vector<std::string> ids;
    for (const StatusIncident& incident : feed.activeIncidents())
        ids.push_back(incident.id);
    // Sorting makes the key depend on which incidents are active, not on their order in the feed.
    // Identifiers "b" and "a" end as "a,b" after the provider and the bar; a further incident
    // changes the key.
    std::sort(ids.begin(), ids.end());
    std::string key = std::string(rawValue(feed.provider)) + "|";
    for (std::size_t i = 0; i < ids.size(); ++i)
        key += (i == 0 ? "" : ",") + ids[i];
    return key;
}

std::string providerName(StatusProvider provider) {
    return std::string(status_provider::displayName(provider));
}

} // namespace

std::optional<FailoverPlan> offer(const std::optional<ModelFailover>& engaged,
                                  const std::vector<StatusFeed>& feeds,
                                  const std::optional<std::string>& defaultModel) {
    if (engaged || feeds.empty()) return std::nullopt;
    // The fallback applies when no default is set; an empty string counts as set and goes on to
    // the provider lookup.
    const std::string original = defaultModel.value_or(std::string(fallbackDefaultModel));
    const std::optional<StatusProvider> down = status_provider::forModel(original);
    if (!down) return std::nullopt;
    const std::optional<StatusFeed> downFeed = feedOf(feeds, *down);
    // A missing feed is tested first, since the optional must hold a value before it can be asked
    // about incidents.
    if (!downFeed || !downFeed->hasActiveIncident()) return std::nullopt;
    const std::optional<std::string_view> alternative = ModelCatalog::crossProviderAlternative(original);
    if (!alternative) return std::nullopt;
    const std::optional<StatusProvider> alt = status_provider::forModel(std::string(*alternative));
    // Switching to a provider that reports trouble itself would gain nothing, so no plan is made
    // then.
    if (!alt || hasIncident(feeds, *alt)) return std::nullopt;
    return FailoverPlan{.downProvider = *down,
                        .altProvider = *alt,
                        .original = original,
                        .alternative = std::string(*alternative),
                        .key = incidentKey(*downFeed)};
}

std::string summarySuffix(const std::vector<StatusFeed>& feeds, StatusProvider provider) {
    const std::optional<StatusFeed> feed = feedOf(feeds, provider);
    if (!feed) return {};
    // Held in a local because the reference to its first element is used until the return.
    const std::vector<StatusIncident> active = feed->activeIncidents();
    if (active.empty()) return {};
    const StatusIncident& first = active.front();
    const std::string where = first.components.empty() ? providerName(provider) : first.components.front();
    // Starts with a space so that it can follow "an incident" directly; with no feed or no active
    // incident the suffix is empty and the sentence still reads well. A component "API" with title
    // "Slow replies" gives " (API: Slow replies)".
    return " (" + where + ": " + first.title + ")";
}

Banner offerBanner(const FailoverPlan& plan, const std::vector<StatusFeed>& feeds) {
    const std::string alternative = ModelCatalog::displayName(plan.alternative);
    return Banner{.icon = "exclamationmark.triangle.fill",
                  .message = providerName(plan.downProvider) + " is reporting an incident" +
                             summarySuffix(feeds, plan.downProvider) + ". Switch the default model to " +
                             alternative + " on " + providerName(plan.altProvider) + " until it recovers?",
                  .primaryTitle = "Switch to " + alternative,
                  .secondaryTitle = "Dismiss"};
}

Banner activeBanner(const ModelFailover& failover) {
    // Looked up from the original model, as that is the provider being waited for. An unrecognised
    // model still gives a readable sentence through "the provider".
    const std::optional<StatusProvider> provider = status_provider::forModel(failover.original);
    const std::string from = provider ? providerName(*provider) : "the provider";
    return Banner{.icon = "arrow.triangle.2.circlepath",
                  .message = "Defaulting to " + ModelCatalog::displayName(failover.alternative) + " while " +
                             from + " recovers — new chats will switch back to " +
                             ModelCatalog::displayName(failover.original) +
                             " automatically once the incident is resolved.",
                  .primaryTitle = "Switch back now",
                  .secondaryTitle = std::nullopt};
}

} // namespace morvane::ModelFailoverRules
