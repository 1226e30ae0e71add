#pragma once

// The dashboard of a Mac as its peers see it, carried by the `dashboard` host broadcast: its
// totals, activity per day, projects and to-dos, the Claude subscription's usage and the
// providers' status feeds. Keys that an older peer leaves out are the sync messages' owner's
// to default.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodexUsage.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DashboardStats.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

// One day of activity: the start of the day in the Mac's calendar.
struct ActivityDay {
    Date day;
    std::int64_t count = 0;
    std::int64_t tokens = 0;
    friend bool operator==(const ActivityDay&, const ActivityDay&) = default;
};
BOOST_DESCRIBE_STRUCT(ActivityDay, (), (day, count, tokens))

struct WireProject {
    ProjectID id;
    std::string name;
    std::string defaultBranch;
    std::int64_t sessionCount = 0; // chats that are not archived
    std::int64_t activeCount = 0;  // of those, provisioning, running or awaiting approval or input
    bool isMorvaneControlled = false;
    friend bool operator==(const WireProject&, const WireProject&) = default;
};
BOOST_DESCRIBE_STRUCT(WireProject, (),
                      (id, name, defaultBranch, sessionCount, activeCount, isMorvaneControlled))

struct WireTodo {
    TodoID id;
    std::string text;
    std::optional<std::string> summary;
    std::optional<ProjectID> projectID;
    std::optional<std::string> projectName;
    TodoStatus status = TodoStatus::open;
    std::optional<SessionID> dispatchedSessionID;
    std::optional<std::string> triage; // "critical", "high", "medium" or "low"
    Date updatedAt;
    friend bool operator==(const WireTodo&, const WireTodo&) = default;
};
BOOST_DESCRIBE_STRUCT(WireTodo, (),
                      (id, text, summary, projectID, projectName, status, dispatchedSessionID, triage,
                       updatedAt))

struct WireUsageWindow {
    double utilization = 0;
    std::optional<Date> resetsAt;
    friend bool operator==(const WireUsageWindow&, const WireUsageWindow&) = default;
};
BOOST_DESCRIBE_STRUCT(WireUsageWindow, (), (utilization, resetsAt))

struct WireSubscriptionUsage {
    std::optional<WireUsageWindow> fiveHour;
    std::optional<WireUsageWindow> sevenDay;
    std::optional<WireUsageWindow> sevenDayOpus;
    std::optional<WireUsageWindow> sevenDaySonnet;
    friend bool operator==(const WireSubscriptionUsage&, const WireSubscriptionUsage&) = default;
};
BOOST_DESCRIBE_STRUCT(WireSubscriptionUsage, (), (fiveHour, sevenDay, sevenDayOpus, sevenDaySonnet))

struct WireStatusIncident {
    std::string id;
    std::string title;
    std::optional<std::string> url;
    std::optional<Date> updatedAt;
    std::optional<std::string> state;
    bool isResolved = false;
    std::vector<std::string> components;
    friend bool operator==(const WireStatusIncident&, const WireStatusIncident&) = default;
};
BOOST_DESCRIBE_STRUCT(WireStatusIncident, (), (id, title, url, updatedAt, state, isResolved, components))

struct WireStatusFeed {
    std::string provider;     // "claude", "openai", "xai"
    std::string providerName; // "Claude", "OpenAI", "xAI"
    std::vector<WireStatusIncident> incidents;
    friend bool operator==(const WireStatusFeed&, const WireStatusFeed&) = default;
};
BOOST_DESCRIBE_STRUCT(WireStatusFeed, (), (provider, providerName, incidents))

struct DashboardSnapshot {
    DashboardStats counts;
    std::optional<CodexUsage> codexUsage; // the Mac's last Codex usage reading
    std::vector<ActivityDay> activity;    // by day, ascending
    std::vector<WireProject> projects;
    std::vector<WireTodo> todos;
    std::optional<WireSubscriptionUsage> usage;
    std::vector<WireStatusFeed> statusFeeds;
};
BOOST_DESCRIBE_STRUCT(DashboardSnapshot, (),
                      (counts, codexUsage, activity, projects, todos, usage, statusFeeds))

} // namespace morvane
