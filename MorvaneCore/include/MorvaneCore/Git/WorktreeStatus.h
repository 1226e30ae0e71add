#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DiffStat.h"

namespace morvane {

// A chat's change summary, measured against the commit its worktree was cut from (never the
// base branch's current tip), so that it shows what the chat itself changed.
struct WorktreeStatus {
    bool isDirty = false;               // uncommitted or untracked changes in the working folder
    std::int64_t ahead = 0;             // commits on HEAD that the base commit lacks
    std::int64_t behind = 0;            // commits of the base commit's history that HEAD lacks
    DiffStat diffStat;                  // against the base commit, untracked files included
    std::vector<std::string> conflicts; // paths with unmerged entries
};
BOOST_DESCRIBE_STRUCT(WorktreeStatus, (), (isDirty, ahead, behind, diffStat, conflicts))

} // namespace morvane
