#pragma once

// The dashboard of a Mac as its peers see it, carried by the `dashboard` host broadcast. It
// holds only what is built so far; the sync messages' owner adds the activity days, projects,
// to-dos, subscription usage and status feeds.

#include <optional>

#include "MorvaneProtocol/CodexUsage.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DashboardStats.h"

namespace morvane {

struct DashboardSnapshot {
    DashboardStats counts;
    std::optional<CodexUsage> codexUsage; // the Mac's last Codex usage reading
};
BOOST_DESCRIBE_STRUCT(DashboardSnapshot, (), (counts, codexUsage))

} // namespace morvane
