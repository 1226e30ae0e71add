#pragma once

// The dashboard of a Mac as its peers see it, carried by the `dashboard` host broadcast: its
// totals, activity per day, projects and to-dos, the Claude subscription's usage and the
// providers' status feeds. Fields added after the first peers shipped are always written and
// read with their default when an older peer leaves them out.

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
#include "MorvaneProtocol/WireUsageAndStatus.h"

namespace morvane {

// The host's six totals travel as its dashboard statistics, one to one.
using DashboardCounts = DashboardStats;

// One day of activity: the start of the day in the Mac's calendar.
struct ActivityDay {
    Date day;
    std::int64_t count = 0;
    std::int64_t tokens = 0;
    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "tokens" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
    friend bool operator==(const ActivityDay&, const ActivityDay&) = default;
};
BOOST_DESCRIBE_STRUCT(ActivityDay, (), (day, count, tokens))

struct WireProject {
    ProjectID id;
    std::string name;
    std::string defaultBranch;
    std::int64_t sessionCount = 0;    // chats that are not archived
    std::int64_t activeCount = 0;     // of those, provisioning, running or awaiting approval or input
    bool isMorvaneControlled = false; // the folder lies in the one the app clones and creates into
    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "isMorvaneControlled" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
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

struct DashboardSnapshot {
    DashboardStats counts;
    std::optional<CodexUsage> codexUsage; // the Mac's last Codex usage reading
    std::vector<ActivityDay> activity;    // by day, ascending
    std::vector<WireProject> projects;
    std::vector<WireTodo> todos;
    std::optional<WireSubscriptionUsage> usage;
    std::vector<WireStatusFeed> statusFeeds; // always written, also empty

    static const DashboardSnapshot empty;
    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "statusFeeds" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(DashboardSnapshot, (),
                      (counts, codexUsage, activity, projects, todos, usage, statusFeeds))

inline const DashboardSnapshot DashboardSnapshot::empty{};

} // namespace morvane
