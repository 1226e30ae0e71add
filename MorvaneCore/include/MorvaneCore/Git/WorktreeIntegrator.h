#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "MorvaneCore/Git/CommitOption.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/IntegrationResult.h"
#include "MorvaneCore/Git/IntegrationStrategy.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeChanges.h"
#include "MorvaneCore/Store/Project.h"

namespace morvane {

class ShipJournal;

// Ships a chat's work out of its worktree: settles its uncommitted work, brings its branch into
// a target branch (merge commit, rebase and fast-forward, or squash commit) in a detached
// worktree of the target's tip and moves the target there, and lists what still differs from
// the target.
//
// Every command runs through the runner with a 120-second time-out; `cancel` ends the current
// run early with GitRunCancelled, and the steps that undo or put work back still run after it.
// Branch names pass git's branch-name rules before they reach a command line (else
// GitError::BaseResolutionFailed naming them) and stand after --end-of-options or before "--",
// so that no name is ever read as an option or a path. No merge, squash or commit of an
// integration ever runs in a checkout of the user's, and none of them changes branch.
//
// Threads: immutable; every member may be called from any thread and blocks until its git runs
// and callbacks have ended. Callbacks run on the calling thread, one at a time, in the order
// the operations name. Nothing keeps two integrations into the same folder apart; callers run
// at most one per project and target.
class WorktreeIntegrator {
public:
    // The identity and signing options of commits (flags go before the git subcommand, `env`
    // into its environment; `cleanup` is called exactly once on every path). Asked once per
    // operation that may commit, right before its first commit-making command.
    using CommitCredentialsSource = std::function<ProjectCloner::CommitCredentials()>;

    // The moments at which a caller may post notes to the chat; each is optional.
    struct Callbacks {
        std::function<void()> onStash; // no longer called: the user's work is never set aside
        std::function<void()> onSync;  // the session branch took in the target and moved
        std::function<void(const std::string& commit)> onSigned; // the new target commit is signed
    };

    // Without a source, commits use the identity and signing of the user's own git
    // configuration. With a journal, `integrate` records each step that changes a folder before
    // it runs and clears the record when it ends, so that an integration cut off by a crash can
    // be settled at the next start (ShipJournal::settle).
    explicit WorktreeIntegrator(GitRunner git, CommitCredentialsSource commitCredentials = {},
                                std::shared_ptr<const ShipJournal> journal = nullptr);

    // `none` runs nothing. `manual` throws GitError::DirtyTree with the worktree's path when
    // anything is uncommitted or untracked. `autoCommit` stages everything and, when anything
    // is staged, commits it with the message unchanged and then awaits `onCommit`; with nothing
    // staged it neither commits, nor asks for the commit credentials, nor calls `onCommit`.
    void finalize(const Worktree& worktree, const CommitOption& commit,
                  const std::function<void()>& onCommit = {}, std::stop_token cancel = {}) const;

    // Brings the worktree's branch into `target`, with `message` or "Merge <branch> into
    // <target>". The merge or squash and its commit are made in a detached worktree of the
    // target's tip (<git common dir>/morvane-ship/<target>, removed however the integration
    // ends); a rebase is made in the session worktree and fast-forwarded there. The target then
    // moves to the new commit only while it still names the commit the integration started
    // from. Where the target is checked out (the project root or a linked worktree, which keeps
    // its branch), the files the integration changed follow the target when they hold no local
    // change; files with local changes stay byte for byte with the new index entries, and are
    // reported in `checkoutLeft` (with the stash entry that keeps what was staged, when taking
    // the new entries dropped any). No other file of a checkout is touched, and a checkout
    // with a merge or rebase stopped in it answers `conflicted` with its unmerged paths before
    // anything is made. A merge, squash or rebase that stops is undone and answers
    // `conflicted`. Afterwards the session worktree merges the target back in, so that the
    // chat goes on from the integrated state; that step never fails the integration.
    // Errors: GitError::BaseResolutionFailed for a target that is no branch; the runner's, and
    // GitError::CommandFailed of any required step (the target that moved meanwhile among
    // them: "git update-ref refs/heads/<target> <new> <old>"); whatever the integration had
    // begun by then is undone first. A rebase already stopped in the session is never aborted.
    IntegrationResult integrate(const Worktree& worktree, const Project& project, const GitRef& target,
                                IntegrationStrategy strategy, const std::optional<std::string>& message,
                                const Callbacks& callbacks = {}, std::stop_token cancel = {}) const;

    // `finalize` and then `integrate`, as a ship does them one right after the other: what
    // finalizing with `autoCommit` checked of the worktree (the repositories nested in it) is not
    // asked again.
    IntegrationResult finalizeAndIntegrate(const Worktree& worktree, const Project& project,
                                           const CommitOption& commit, const std::function<void()>& onCommit,
                                           const GitRef& target, IntegrationStrategy strategy,
                                           const std::optional<std::string>& message,
                                           const Callbacks& callbacks = {},
                                           std::stop_token cancel = {}) const;

    // Files the session touched (committed since it left the target, uncommitted, or
    // untracked) that still differ from the target; untracked files always count. Sorted.
    std::vector<std::string> unmergedFiles(const Worktree& worktree, const GitRef& target,
                                           std::stop_token cancel = {}) const;

    // Paths with unmerged entries in the folder, in git's order.
    std::vector<std::string> conflictedPaths(const std::string& folder, std::stop_token cancel = {}) const;

    // Stashes the folder's uncommitted and untracked work under "morvane-autoship: set aside
    // <label> changes before merge" and answers the new stash commit; none when git saved
    // nothing (a clean folder, or changes a stash cannot hold, such as a submodule's own work).
    std::optional<std::string> stashDirt(const std::string& folder, const std::string& label,
                                         std::stop_token cancel = {}) const;

    // Whether the commit's header carries a signature. False when it cannot be read.
    bool commitIsSigned(const std::string& commit, const std::string& folder,
                        std::stop_token cancel = {}) const;

    // Merges the target into the session worktree (aborting the merge when it fails) and
    // awaits `onSync` when that moved the branch. Does nothing while a merge or rebase of
    // someone else's is stopped there. Never fails.
    void resyncBranch(const Worktree& worktree, const GitRef& target, const std::function<void()>& onSync,
                      std::stop_token cancel = {}) const;

private:
    ProjectCloner::CommitCredentials commitCredentials() const;
    // `integrate`; with `worktreeChecked` the worktree was just looked at for nested repositories.
    IntegrationResult integrateBranch(const Worktree& worktree, const Project& project, const GitRef& target,
                                      IntegrationStrategy strategy, const std::optional<std::string>& message,
                                      const Callbacks& callbacks, bool worktreeChecked,
                                      std::stop_token cancel) const;
    // Moves the target from `base` to `next` and brings its checkout, if any, up to it.
    std::optional<IntegrationResult::CheckoutLeft>
    advanceTarget(const std::string& targetName, const std::string& root,
                  const std::optional<std::string>& checkout, const std::string& base,
                  const std::string& next, const std::stop_token& cancel) const;

    GitRunner git_;
    CommitCredentialsSource commitCredentials_;
    std::shared_ptr<const ShipJournal> journal_;
    WorktreeChanges changes_;
};

} // namespace morvane
