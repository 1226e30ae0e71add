#pragma once

#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Store/Project.h"

#include <stop_token>
#include <string_view>

namespace morvane {

// The worktree manager as the store, the session controller and session transfer reach it.
//
// Threads: every operation may be called from any thread, several at once; each blocks on its
// git runs, every run bounded by 120 seconds, and `cancel` ends the current run early with
// GitRunCancelled. Failures are GitError (or a std::filesystem::filesystem_error where a
// folder cannot be made), passed on from the runner unless an operation names its own.
class WorktreeManaging {
  public:
    virtual ~WorktreeManaging() = default;

    // Cuts a new worktree for the session from `base` (a branch, tag or commit id the
    // repository already has, or a branch only a remote has, which gets a local tracking
    // branch) on the branch "morvane/<slug>" in the project's worktree base. A folder that is
    // not yet a repository is first made one on the base branch.
    virtual Worktree create(const SessionID& session, const Project& project, const GitRef& base,
                            std::string_view slug, std::stop_token cancel = {}) = 0;

    // Whether refs/heads/<branch> exists in the project's repository. A name git would not
    // accept as a branch name is never one.
    virtual bool branchExists(std::string_view branch, const Project& project,
                              std::stop_token cancel = {}) = 0;
};

} // namespace morvane
