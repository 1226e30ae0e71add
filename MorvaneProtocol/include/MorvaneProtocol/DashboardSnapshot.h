#pragma once

// The dashboard of a Mac as its peers see it, carried by the `dashboard` host broadcast. It
// holds only what is built so far; the sync messages' owner adds the activity days, projects,
// to-dos, subscription usage and status feeds.

#include <cstdint>
#include <optional>

#include "MorvaneProtocol/CodexUsage.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct DashboardCounts {
    std::int64_t projects = 0;
    std::int64_t chats = 0;
    std::int64_t activeChats = 0;
    std::int64_t messages = 0;
    std::int64_t activeDays = 0;
    std::int64_t tokens = 0;
};
BOOST_DESCRIBE_STRUCT(DashboardCounts, (), (projects, chats, activeChats, messages, activeDays, tokens))

struct DashboardSnapshot {
    DashboardCounts counts;
    std::optional<CodexUsage> codexUsage; // the Mac's last Codex usage reading
};
BOOST_DESCRIBE_STRUCT(DashboardSnapshot, (), (counts, codexUsage))

} // namespace morvane
