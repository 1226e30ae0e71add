#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/WorktreeChanges.h"
#include "MorvaneCore/Git/WorktreeManaging.h"

namespace morvane {

class TrustedHooks;

// Makes the chats' worktrees and performs every git operation on them, through `git`. Holds no
// list of worktrees: each operation is handed the Worktree (and Project) it concerns.
//
// Threads: safe to call from any thread. Creations for the same repository may run at once:
// a name is reserved from its allocation until its `git worktree add` has ended, so two
// creations never pick the same folder or branch, and the clean-up of a failed one only ever
// touches the folder and branch it reserved. Their `git worktree add` runs (with the clean-up
// of a failed one) take turns per repository, across every manager of the process, since git
// does not take two at once reliably; a creation waiting for its turn ends with
// GitRunCancelled on a stop request. See WorktreeManaging for the time bounds.
class GitWorktreeManager final : public WorktreeManaging {
public:
    using Clock = std::function<Date()>;

    // `now` stamps Worktree::createdAt (the current date when empty); `credentials` serve the
    // first commit of a folder that is not yet a repository, the chats' commits and the push of
    // a pull request. With `shipJournals` (the data folder's "ship-journals") each integration
    // keeps its journal there; without, none.
    explicit GitWorktreeManager(GitRunner git, Clock now = {}, ProjectCloner::Credentials credentials = {},
                                std::optional<std::filesystem::path> shipJournals = std::nullopt);

    const GitRunner git;
    const Clock now;

    Worktree create(const SessionID& session, const Project& project, const GitRef& base,
                    std::string_view slug, std::stop_token cancel = {}) override;
    bool branchExists(std::string_view branch, const Project& project, std::stop_token cancel = {}) override;

    WorktreeStatus status(const Worktree& worktree, const Project& project,
                          std::stop_token cancel = {}) override;
    Diff diff(const Worktree& worktree, const Project& project, DiffOptions options,
              std::stop_token cancel = {}) override;
    std::vector<std::string> unmergedFiles(const Worktree& worktree, const Project& project,
                                           const GitRef& target, std::stop_token cancel = {}) override;
    void finalize(const Worktree& worktree, const Project& project, const CommitOption& commit,
                  const std::function<void()>& onCommit = {}, std::stop_token cancel = {}) override;
    IntegrationResult integrate(const Worktree& worktree, const Project& project, const GitRef& target,
                                IntegrationStrategy strategy, const std::optional<std::string>& message,
                                const WorktreeIntegrator::Callbacks& callbacks = {},
                                std::stop_token cancel = {}) override;
    IntegrationResult finalizeAndIntegrate(const Worktree& worktree, const Project& project,
                                           const CommitOption& commit, const std::function<void()>& onCommit,
                                           const GitRef& target, IntegrationStrategy strategy,
                                           const std::optional<std::string>& message,
                                           const WorktreeIntegrator::Callbacks& callbacks = {},
                                           std::stop_token cancel = {}) override;
    std::string createPR(const Worktree& worktree, const Project& project, const GitRef& base,
                         const std::string& title, const std::string& body,
                         std::stop_token cancel = {}) override;
    ParentUpdate updateFromParent(const Worktree& worktree, const Project& project, const GitRef& parentRef,
                                  const std::vector<std::string>& requestedFiles,
                                  std::stop_token cancel = {}) override;
    void restore(const Worktree& worktree, const Project& project, std::stop_token cancel = {}) override;
    void discard(const Worktree& worktree, const Project& project, bool force,
                 std::stop_token cancel = {}) override;

    // begin: orphaned worktrees
    void reclaim(const Worktree& worktree, const Project& project, std::stop_token cancel = {}) override;
    std::vector<Orphan> reconcile(const Project& project, const std::vector<Worktree>& expected,
                                  std::stop_token cancel = {}) override;
    // end: orphaned worktrees

    // begin: transfer bundles
    std::string createTransferBundle(const Worktree& worktree, const Project& project,
                                     const std::vector<std::string>& haveSHAs, const std::string& destination,
                                     std::stop_token cancel = {}) override;
    std::vector<std::string> presentSHAs(const std::vector<std::string>& ids, const Project& project,
                                         std::stop_token cancel = {}) override;
    Worktree createFromTransfer(const std::string& bundle, const std::string& branch,
                                const std::string& baseSHA, const std::string& destPath,
                                const Project& project, std::stop_token cancel = {}) override;
    void discardAfterTransfer(const Worktree& worktree, const Project& project,
                              std::stop_token cancel = {}) override;
    // end: transfer bundles

    // `git` confined to the chat's worktree (see GitDirResolver::worktreeConfinement); the
    // project's own checkout as the worktree is the user's and is not confined. Throws
    // GitError::NotAGitRepo with the worktree's path when the repository has no record of it.
    GitRunner worktreeGit(const Worktree& worktree, const Project& project) const;

private:
    struct Allocation;

    // begin: transfer bundles
    std::vector<std::string> presentSHAs(const std::vector<std::string>& ids, const std::string& repo,
                                         const std::stop_token& cancel) const;
    // Throws the refusal `git branch -d` would give, before a non-forced discard touches the
    // folder: a branch that is missing or not merged into its upstream (or HEAD without one).
    void checkBranchDeletable(const std::string& branch, const std::string& root,
                              const std::stop_token& cancel) const;
    // end: transfer bundles

    // The integrator, its runs in the worktree confined; a ship's integrator also takes the
    // user's hooks from the engine's copy, as `hooks` found them.
    WorktreeIntegrator worktreeIntegrator(const Worktree& worktree, const Project& project) const;
    WorktreeIntegrator shipIntegrator(const Worktree& worktree, const Project& project,
                                      const TrustedHooks& hooks) const;
    // `git` for runs in the project's repository that may run its hooks (a worktree added, a
    // branch moved or deleted): the user's hooks from the engine's copy, never a chat's.
    GitRunner hookedGit(const Project& project, const std::stop_token& cancel) const;

    // "<remote>/<branch>" of the first remote (origin first) that has the branch as a commit.
    std::optional<std::string> remoteTrackingRef(const std::string& branch, const std::string& root,
                                                 const std::stop_token& cancel) const;
    // Adds ".morvane/" to the common git folder's info/exclude when the worktree base lies in
    // the repository's ".morvane" folder.
    void excludeMorvaneDir(const std::string& root, const std::string& worktreeBase,
                           const std::stop_token& cancel) const;
    // The first free candidate of slug, slug-2 … slug-1000 (folder and branch both free),
    // reserved until the returned allocation ends.
    Allocation allocate(const std::string& slug, const std::string& worktreeBase, const std::string& root,
                        const std::stop_token& cancel) const;

    // Pull requests are opened with gh, found on the PATH.
    GitRunner gh_{"gh"};
    ProjectCloner cloner_;
    std::shared_ptr<const ShipJournal> journal_;
};

} // namespace morvane
