#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/Git/Diff.h"
#include "MorvaneCore/Git/DiffOptions.h"
#include "MorvaneCore/Git/FileDiff.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeStatus.h"
#include "MorvaneProtocol/DiffStat.h"

namespace morvane {

// What a chat has changed in its worktree since the worktree's base commit: the compact status
// and the full diff, and the steps they share with integration and updates from a parent.
//
// Every command runs in the worktree's folder (or the folder given) through the runner, with a
// 120-second time-out; `cancel` ends the current run early with GitRunCancelled. A runner
// error ends the operation and is passed on, and a required
// command that exits non-zero throws GitError::CommandFailed labelled "git " and its
// arguments. Paths come from git's NUL-separated output forms, so renamed files, names with
// non-ASCII letters and names with spaces, quotes or line feeds arrive exactly as they are on
// disk and get their real line counts.
//
// Threads: immutable; every member may be called from any thread, and each call blocks until
// its git runs have ended. A status or diff reflects the moments of its own runs, which are not
// one instant.
class WorktreeChanges {
public:
    struct LineCounts {
        std::int64_t added = 0;
        std::int64_t removed = 0;
        friend bool operator==(const LineCounts&, const LineCounts&) = default;
    };
    // Line counts by path (the new path of a rename or copy).
    using Numstat = std::map<std::string, LineCounts>;

    struct NameStatusEntry {
        FileDiff::Status status = FileDiff::Status::modified;
        std::string path;
        std::optional<std::string> oldPath;
        friend bool operator==(const NameStatusEntry&, const NameStatusEntry&) = default;
    };

    struct AheadBehind {
        std::int64_t behind = 0; // reachable from the base commit, not from HEAD
        std::int64_t ahead = 0;  // reachable from HEAD, not from the base commit
        friend bool operator==(const AheadBehind&, const AheadBehind&) = default;
    };

    explicit WorktreeChanges(GitRunner git) : git_(std::move(git)) {}

    // Dirty or not, commits ahead of and behind the base commit, changed files and lines
    // (untracked files counted as added), conflicted paths. Any failing step fails the whole.
    WorktreeStatus status(const Worktree& worktree, std::stop_token cancel = {}) const;

    // Entries sorted by path with their line counts, and the patch, against the base commit;
    // with `includeUntracked`, one `untracked` entry per untracked file and its diff after the
    // tracked patch. Name-status letters other than A, M, D, R and C (a type change) give no
    // entry.
    Diff diff(const Worktree& worktree, DiffOptions options, std::stop_token cancel = {}) const;

    // Distinct changed paths and the sums of their lines against the base commit, untracked
    // files and their lines included. Binary files count as files with 0 lines.
    DiffStat diffStat(const Worktree& worktree, std::stop_token cancel = {}) const;

    // Zero and zero when git's count is not two numbers.
    AheadBehind aheadBehind(const Worktree& worktree, std::stop_token cancel = {}) const;

    // Untracked files of the folder one by one (also inside untracked folders), without those
    // the ignore rules (info/exclude included) leave out.
    std::vector<std::string> untrackedPaths(const std::string& folder, std::stop_token cancel = {}) const;

    // The lines of one untracked file (a path relative to the folder); 0 for a binary file.
    std::int64_t untrackedAddedLines(const std::string& path, const std::string& folder,
                                     std::stop_token cancel = {}) const;

    // Paths with unmerged entries, in git's order.
    std::vector<std::string> conflictedPaths(const std::string& folder, std::stop_token cancel = {}) const;

    // Readers of the -z output of `git diff --numstat`, `git diff --name-status` and
    // `git status --porcelain=v2`. A count that is not a number (binary files print "-") is 0;
    // a later entry for the same path replaces an earlier one.
    static Numstat parseNumstat(std::string_view output);
    static std::vector<NameStatusEntry> parseNameStatus(std::string_view output);
    // Whether any entry is a changed, renamed or copied, unmerged or untracked one.
    static bool porcelainShowsChanges(std::string_view output);

    // The paths trimmed of spaces and tabs, without leading "./" and "/" and trailing "/";
    // those left empty are dropped.
    static std::set<std::string> normalizedSet(const std::vector<std::string>& paths);

private:
    GitRunner git_;
};

} // namespace morvane
