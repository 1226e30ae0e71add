#pragma once

// What a Mac's dashboard tells its peers about the AI providers behind its agents: the usage
// windows of its Claude subscription, and the providers' status feeds with their open incidents.
// Every field without an optional is required; there are no defaults.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/WireURL.h"

namespace morvane {

struct WireUsageWindow {
    double utilization = 0; // percent of the window's allowance, as the provider reported it
    std::optional<Date> resetsAt;

    // 0 from `resetsAt` on, when the window has started afresh; the stored value before.
    double utilizationAt(Date at) const { return resetsAt && !(at < *resetsAt) ? 0 : utilization; }
    friend bool operator==(const WireUsageWindow&, const WireUsageWindow&) = default;
};
BOOST_DESCRIBE_STRUCT(WireUsageWindow, (), (utilization, resetsAt))

struct WireSubscriptionUsage {
    std::optional<WireUsageWindow> fiveHour;
    std::optional<WireUsageWindow> sevenDay;
    std::optional<WireUsageWindow> sevenDayOpus;
    std::optional<WireUsageWindow> sevenDaySonnet;

    // The highest stored utilization of the windows present, a reset since notwithstanding;
    // absent without a window.
    std::optional<double> peakUtilization() const;
    friend bool operator==(const WireSubscriptionUsage&, const WireSubscriptionUsage&) = default;
};
BOOST_DESCRIBE_STRUCT(WireSubscriptionUsage, (), (fiveHour, sevenDay, sevenDayOpus, sevenDaySonnet))

struct WireStatusIncident {
    std::string id; // also the record's identity
    std::string title;
    std::optional<WireURL> url;
    std::optional<Date> updatedAt;
    std::optional<std::string> state; // the feed's latest status word, free text
    bool isResolved = false;
    std::vector<std::string> components; // may be empty, never missing
    friend bool operator==(const WireStatusIncident&, const WireStatusIncident&) = default;
};
BOOST_DESCRIBE_STRUCT(WireStatusIncident, (), (id, title, url, updatedAt, state, isResolved, components))

struct WireStatusFeed {
    std::string provider;     // "claude", "openai", "xai"; also the feed's identity
    std::string providerName; // "Claude", "OpenAI", "xAI"
    std::vector<WireStatusIncident> incidents;

    const std::string& id() const { return provider; }
    std::vector<WireStatusIncident> activeIncidents() const;
    bool hasActiveIncident() const;
    friend bool operator==(const WireStatusFeed&, const WireStatusFeed&) = default;
};
BOOST_DESCRIBE_STRUCT(WireStatusFeed, (), (provider, providerName, incidents))

} // namespace morvane
