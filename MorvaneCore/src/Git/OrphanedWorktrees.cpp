/*
 * Compares the worktrees git lists for a repository with those the caller has stored, and removes
 * single worktrees while keeping their work. reconcile() prunes, lists and then reports
 * differences in both directions, leaving it to the caller to act on them. reclaim() commits what
 * is left, tries a plain removal and then a forced one. Paths are compared in canonical form, so
 * that a link or a trailing slash does not make one folder look like two.
 */
#include "MorvaneCore/Git/OrphanedWorktrees.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace fs = std::filesystem;
using worktree_steps::nulFields;

namespace {

constexpr std::string_view worktreeField = "worktree ";
constexpr std::string_view branchField = "branch ";
constexpr std::string_view headsPrefix = "refs/heads/";

} // namespace

void worktree_steps::pruneIgnoringFailure(const GitRunner& git, const std::string& root,
                                          const std::stop_token& cancel) {
    // Cancellation is passed on so that it ends the caller's work as well; another GitError is
    // only logged, since pruning is a side step.
    try {
        git.run({"worktree", "prune"}, root, {}, GitRunner::defaultTimeout, cancel);
    } catch (const GitRunCancelled&) {
        throw;
    } catch (const GitError&) {
        logDroppedError(LogCategory::git, "Could not prune the worktrees of " + root);
    }
}

std::string canonicalWorktreePath(std::string_view path) {
    std::error_code error;
    const fs::path given{std::string(path)};
    // weakly_canonical resolves links in the part of the path that exists and only normalizes the
    // rest, so a worktree whose folder is gone still gets a comparable form.
    fs::path resolved = fs::weakly_canonical(fs::absolute(given, error), error);
    if (error) resolved = given.lexically_normal();
    std::string text = resolved.string();
    // Stops at one character, so that "/" does not become empty.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// excludingRoot is compared as given, so the caller must pass it in canonical form. The set drops
// duplicates and returns the paths sorted.
std::set<std::string> parseWorktreeList(std::string_view output, std::string_view excludingRoot) {
    std::set<std::string> paths;
    for (const auto& field : nulFields(output)) {
        if (!field.starts_with(worktreeField)) continue;
        const std::string_view printed = std::string_view(field).substr(worktreeField.size());
        // A record naming no folder is no worktree; made canonical it would be the current one.
        if (printed.empty()) continue;
        std::string path = canonicalWorktreePath(printed);
        if (path != excludingRoot) paths.insert(std::move(path));
    }
    return paths;
}

std::map<std::string, std::string> parseWorktreeBranches(std::string_view output) {
    std::map<std::string, std::string> branches;
    std::optional<std::string> current;
    for (const auto& field : nulFields(output)) {
        // An empty field ends a record, so a branch is tied only to the worktree line of its own
        // record. The fields "worktree /r/wt" and "branch refs/heads/fix" give fix -> /r/wt; a
        // detached worktree has no branch field and gets no entry.
        if (field.empty()) {
            current.reset();
        } else if (field.starts_with(worktreeField)) {
            current = field.substr(worktreeField.size());
        } else if (field.starts_with(branchField) && current) {
            std::string_view name(field);
            name.remove_prefix(branchField.size());
            if (name.starts_with(headsPrefix)) name.remove_prefix(headsPrefix.size());
            branches[std::string(name)] = *current;
        }
    }
    return branches;
}

void GitWorktreeManager::reclaim(const Worktree& worktree, const Project& project, std::stop_token cancel) {
    const std::string& root = project.rootPath;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link at the path still counts as
    // present. With nothing there, only git's record remains to be cleared.
    if (!fs::exists(fs::symlink_status(worktree.path, error))) {
        worktree_steps::pruneIgnoringFailure(git, root, cancel);
        return;
    }

    // The branch is kept, so whatever the chat left uncommitted stays reachable on it.
    finalize(worktree, project, CommitOption::autoCommit("WIP (archived worktree cleanup)"), {}, cancel);

    // git's own status of the folder before the plain removal runs with a confined run's settings.
    if (git.run({"worktree", "remove", "--end-of-options", worktree.path}, root,
                worktreeGit(worktree, project).worktreeSettings({}, cancel), GitRunner::defaultTimeout,
                cancel)
            .ok())
        return;
    // Ignored files (build output) make the plain removal refuse; a locked worktree refuses both.
    const auto forced = git.run({"worktree", "remove", "--force", "--end-of-options", worktree.path}, root,
                                {}, GitRunner::defaultTimeout, cancel);
    // A folder that cannot be removed is logged and not thrown; the prune below can still clear
    // the record if the folder itself is gone.
    if (forced.ok()) return;
    logNotice(LogCategory::git, "Could not remove the worktree folder " + worktree.path + ": " +
                                    std::string(text::trimmed(forced.stderr)));
    worktree_steps::pruneIgnoringFailure(git, root, cancel);
}

std::vector<Orphan> GitWorktreeManager::reconcile(const Project& project,
                                                  const std::vector<Worktree>& expected,
                                                  std::stop_token cancel) {
    const std::string& root = project.rootPath;
    // Before the listing, not after: git goes on listing a worktree whose folder was deleted
    // (as prunable) until its record is pruned, and such a stored worktree would pass for live.
    worktree_steps::pruneIgnoringFailure(git, root, cancel);
    const auto listed =
        git.run({"worktree", "list", "--porcelain", "-z"}, root, {}, GitRunner::defaultTimeout, cancel);
    // A failed listing must not pass for an empty one, or every stored worktree would be reported
    // as missing from git.
    if (!listed.ok())
        throw GitError::commandFailed("git worktree list --porcelain", listed.status, listed.stderr);

    const std::set<std::string> live = parseWorktreeList(listed.stdout, canonicalWorktreePath(root));

    // Kept in the order of expected, so that an index names the same worktree in both lists; the
    // set serves only for lookup.
    std::vector<std::string> storedPaths;
    storedPaths.reserve(expected.size());
    for (const auto& worktree : expected)
        storedPaths.push_back(canonicalWorktreePath(worktree.path));
    const std::set<std::string> stored(storedPaths.begin(), storedPaths.end());

    // With live {/r/a, /r/b} and stored {/r/b, /r/c}, /r/a is reported as inGitNotDB without a
    // branch, and /r/c as inDBNotGit with its stored path and branch.
    std::vector<Orphan> orphans;
    for (const auto& path : live)
        if (!stored.contains(path)) orphans.push_back({Orphan::Kind::inGitNotDB, path, std::nullopt});
    for (std::size_t index = 0; index < expected.size(); ++index)
        if (!live.contains(storedPaths[index]))
            orphans.push_back({Orphan::Kind::inDBNotGit, expected[index].path, expected[index].branch});

    return orphans;
}

} // namespace morvane
