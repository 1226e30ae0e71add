#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Git/CommitOption.h"
#include "MorvaneCore/Git/Diff.h"
#include "MorvaneCore/Git/DiffOptions.h"
#include "MorvaneCore/Git/IntegrationResult.h"
#include "MorvaneCore/Git/IntegrationStrategy.h"
#include "MorvaneCore/Git/OrphanedWorktrees.h"
#include "MorvaneCore/Git/ParentUpdate.h"
#include "MorvaneCore/Git/Worktree.h"
#include "MorvaneCore/Git/WorktreeIntegrator.h"
#include "MorvaneCore/Git/WorktreeStatus.h"
#include "MorvaneCore/Store/Project.h"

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

    // Every git run in a chat's worktree takes the worktree's git folders from `project`'s
    // repository, never from the worktree's own ".git", which its sandbox can rewrite (see
    // GitRunner::Confinement): a worktree the repository has no record of is
    // GitError::NotAGitRepo with its path, before anything runs there.

    // The chat's changes against the worktree's base commit (see WorktreeChanges).
    virtual WorktreeStatus status(const Worktree& worktree, const Project& project,
                                  std::stop_token cancel = {}) = 0;
    virtual Diff diff(const Worktree& worktree, const Project& project, DiffOptions options,
                      std::stop_token cancel = {}) = 0;

    // Committing and integrating the chat's work (see WorktreeIntegrator).
    virtual std::vector<std::string> unmergedFiles(const Worktree& worktree, const Project& project,
                                                   const GitRef& target, std::stop_token cancel = {}) = 0;
    virtual void finalize(const Worktree& worktree, const Project& project, const CommitOption& commit,
                          const std::function<void()>& onCommit = {}, std::stop_token cancel = {}) = 0;
    virtual IntegrationResult integrate(const Worktree& worktree, const Project& project,
                                        const GitRef& target, IntegrationStrategy strategy,
                                        const std::optional<std::string>& message,
                                        const WorktreeIntegrator::Callbacks& callbacks = {},
                                        std::stop_token cancel = {}) = 0;
    // A ship's two steps, `finalize` and then `integrate`, one right after the other; a manager
    // may skip what the second would ask again of the worktree.
    virtual IntegrationResult
    finalizeAndIntegrate(const Worktree& worktree, const Project& project, const CommitOption& commit,
                         const std::function<void()>& onCommit, const GitRef& target,
                         IntegrationStrategy strategy, const std::optional<std::string>& message,
                         const WorktreeIntegrator::Callbacks& callbacks = {}, std::stop_token cancel = {}) {
        finalize(worktree, project, commit, onCommit, cancel);
        return integrate(worktree, project, target, strategy, message, callbacks, std::move(cancel));
    }

    // Pushes the worktree's branch to "origin" (tracking it there) with the host credentials
    // and opens a pull request for it into `base` with gh, answering the pull request's URL,
    // the last line of gh's output that is a web address. Title and body reach gh unchanged.
    // A branch or base git would not take as a branch name is GitError::BaseResolutionFailed
    // naming it, before anything runs; a refused push is GitError::CommandFailed "git push -u
    // origin <branch>" and gh is not run; a refusal of gh is CommandFailed "gh " and its
    // arguments; output without a URL is CommandFailed "gh pr create", status 0, with "no URL in
    // gh output: " and the output. The push is bounded by 600 seconds, gh by 120.
    virtual std::string createPR(const Worktree& worktree, const Project& project, const GitRef& base,
                                 const std::string& title, const std::string& body,
                                 std::stop_token cancel = {}) = 0;

    // Merges the parent branch into the worktree and reports which of the requested files
    // (paths as the agent wrote them) it changed. A merge stopped on conflicts is aborted and
    // answered with its conflicts; a merge that fails otherwise is thrown as
    // GitError::CommandFailed. A parent that is not a valid reference name, or that names no
    // commit, is GitError::BaseResolutionFailed naming it.
    virtual ParentUpdate updateFromParent(const Worktree& worktree, const Project& project,
                                          const GitRef& parentRef,
                                          const std::vector<std::string>& requestedFiles,
                                          std::stop_token cancel = {}) = 0;

    // Puts the folder of a chat whose worktree was taken away back on its kept branch (which
    // must still exist). Does nothing when something is at the worktree's path already.
    // Throws GitError::CommandFailed "git worktree add <path> <branch>" when git refuses.
    virtual void restore(const Worktree& worktree, const Project& project, std::stop_token cancel = {}) = 0;

    // Removes the worktree's folder with git and then deletes its branch. Without `force` git's
    // refusals (uncommitted changes, an unmerged branch) are thrown as GitError::CommandFailed,
    // and a folder still there whose git folder does not lead back to the repository, or whose
    // ".git" no longer names the repository's record of it, as NotAGitRepo (git would check it
    // by that folder's configuration, or refuse it); with it both go
    // regardless (a folder git no longer knows is pruned from its records, and a folder the
    // repository's record names whose ".git" was rewritten is removed without git); a folder,
    // record or branch still there afterwards is thrown as GitError::CommandFailed. A runner
    // failure (git cannot start, the time-out) is passed on either way.
    virtual void discard(const Worktree& worktree, const Project& project, bool force,
                         std::stop_token cancel = {}) = 0;

    // begin: orphaned worktrees
    // Takes the folder of a chat's worktree away and keeps its branch, so `restore` can bring it
    // back: left-over work is first committed on the branch as "WIP (archived worktree
    // cleanup)" (a failure there is thrown with folder and branch untouched). When git refuses
    // to remove the folder even by force, its stale records are pruned and the folder may
    // remain. A folder already gone only has git's records pruned.
    virtual void reclaim(const Worktree& worktree, const Project& project, std::stop_token cancel = {}) = 0;

    // The linked worktrees git lists in the project that no stored worktree of `expected`
    // matches (inGitNotDB, first), then the stored worktrees git does not list (inDBNotGit, in
    // the order of `expected`). Paths match after symbolic links are resolved. Changes nothing
    // but git's stale worktree records. Throws GitError::CommandFailed "git worktree list
    // --porcelain" when git cannot list them.
    virtual std::vector<Orphan> reconcile(const Project& project, const std::vector<Worktree>& expected,
                                          std::stop_token cancel = {}) = 0;
    // end: orphaned worktrees

    // begin: transfer bundles
    // The git side of moving a chat to another computer. The sender writes the worktree's
    // branch into a bundle at `destination` (its whole history less what `haveSHAs` names and
    // the project has, falling back to the whole branch when that leaves nothing); the
    // receiver answers which offered ids it has (`presentSHAs`, in the given order; an empty
    // id or one that is not 40 or 64 hex digits is never one), then `createFromTransfer`
    // verifies the bundle, fetches its branch and adds a worktree on it at `destPath` (an
    // empty session identifier: the caller sets it). A branch or base id git would not take
    // is GitError::BaseResolutionFailed naming it; git's refusals are GitError::CommandFailed
    // "git bundle create <branch>", "git bundle verify", "git fetch <bundle>" and
    // "git worktree add <destPath>", the last after the branch has been put back as it was.
    // `discardAfterTransfer` is `discard` with force. `createTransferBundle` answers the SHA-256
    // of the bundle it wrote (64 lower-case hexadecimal digits), taken while it was written;
    // git packs it at the lowest compression, as the receiver reads any bundle alike.
    virtual std::string createTransferBundle(const Worktree& worktree, const Project& project,
                                             const std::vector<std::string>& haveSHAs,
                                             const std::string& destination, std::stop_token cancel = {}) = 0;
    virtual std::vector<std::string> presentSHAs(const std::vector<std::string>& ids, const Project& project,
                                                 std::stop_token cancel = {}) = 0;
    virtual Worktree createFromTransfer(const std::string& bundle, const std::string& branch,
                                        const std::string& baseSHA, const std::string& destPath,
                                        const Project& project, std::stop_token cancel = {}) = 0;
    virtual void discardAfterTransfer(const Worktree& worktree, const Project& project,
                                      std::stop_token cancel = {}) = 0;
    // end: transfer bundles
};

} // namespace morvane
