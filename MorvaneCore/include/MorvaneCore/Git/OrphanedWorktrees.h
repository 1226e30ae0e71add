#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace morvane {

// A difference between the linked worktrees git knows in a project and the worktrees the store
// has on record. What to do with it is the caller's business.
struct Orphan {
    enum class Kind {
        // git lists a linked worktree no stored worktree matches; `path` is git's, made
        // canonical, and `branch` is absent.
        inGitNotDB,
        // a stored worktree git does not list; `path` and `branch` are the stored ones.
        inDBNotGit,
    };

    Kind kind;
    std::optional<std::string> path;
    std::optional<std::string> branch;

    friend bool operator==(const Orphan&, const Orphan&) = default;
};

// The path with symbolic links resolved (as far as it exists), "." and ".." folded and no
// trailing "/": two paths name the same worktree when these are equal as text.
std::string canonicalWorktreePath(std::string_view path);

// Readers of `git worktree list --porcelain -z`: NUL-terminated fields ("worktree <path>",
// "HEAD <id>", "branch <ref>", "detached", "locked <reason>", ...), each record ended by an empty
// field, the main worktree first. The -z form is the one to read: without it git quotes or
// mangles paths holding line feeds and other odd characters.

// The canonical paths of every listed worktree except `excludingRoot` (pass the canonical root
// so the main worktree drops out).
std::set<std::string> parseWorktreeList(std::string_view output, std::string_view excludingRoot);

// For each branch checked out in a listed worktree (main worktree included), that worktree's
// path as printed. A detached worktree gives no entry; a branch field outside a record is
// ignored; a later record with the same branch wins.
std::map<std::string, std::string> parseWorktreeBranches(std::string_view output);

} // namespace morvane
