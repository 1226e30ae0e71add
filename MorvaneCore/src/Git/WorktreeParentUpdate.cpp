#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Git/ShipJournal.h"
#include "MorvaneCore/Git/WorktreeChanges.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace {

using worktree_steps::Arguments;
using worktree_steps::commandLabel;
using worktree_steps::nulRecords;

constexpr std::size_t maxDiffFiles = 5;
constexpr std::size_t maxDiffBytes = 8192;

// The agent's paths are file names, never patterns: "*.c" must name only itself.
const GitRunner::Environment parentDiffLiteralPaths{{"GIT_LITERAL_PATHSPECS", "1"}};

bool mergeUnderway(const GitRunner& git, const std::string& folder, const std::stop_token& cancel) {
    return git
        .run({"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}, folder, {}, GitRunner::defaultTimeout,
             cancel)
        .ok();
}

// Run without the caller's cancellation, which may be what ended the merge it undoes.
void abortMerge(const GitRunner& git, const std::string& folder) {
    try {
        git.run({"merge", "--abort"}, folder);
    } catch (...) {
        logDroppedError(LogCategory::git, "Could not undo with git merge --abort in " + folder);
    }
}

} // namespace

ParentUpdate GitWorktreeManager::updateFromParent(const Worktree& worktree, const Project& project,
                                                  const GitRef& parentRef,
                                                  const std::vector<std::string>& requestedFiles,
                                                  std::stop_token cancel) {
    const std::string& parent = parentRef.value;
    const std::string& folder = worktree.path;
    const GitRunner inWorktree = worktreeGit(worktree, project);
    const auto run = [&](const Arguments& arguments, const GitRunner::Environment& env = {}) {
        return inWorktree.run(arguments, folder, env, GitRunner::defaultTimeout, cancel);
    };

    if (!GitRefName::isValid(parent))
        throw GitError::baseResolutionFailed(parent, "'" + parent + "' is not a valid reference name.");
    // A merge in the worktree looks into the folders of its gitlinks.
    worktree_steps::refuseNestedRepositories(inWorktree, folder, "git merge", cancel);
    // Every later step reads this one commit, so that what is reported is what was merged even
    // when the parent moves meanwhile; an unknown parent is an error, not "nothing to report".
    const auto resolved = run({"rev-parse", "--verify", "--quiet", "--end-of-options", parent + "^{commit}"});
    if (!resolved.ok())
        throw GitError::baseResolutionFailed(parent, "The parent branch '" + parent + "' does not exist.");
    const std::string parentCommit = text::trimmed(resolved.stdout);

    const Arguments ancestorArguments{"merge-base", "--is-ancestor", "--end-of-options", parentCommit,
                                      "HEAD"};
    const auto ancestor = run(ancestorArguments);
    if (ancestor.status == 0) return ParentUpdate::clean();
    if (ancestor.status != 1)
        throw GitError::commandFailed(commandLabel(ancestorArguments), ancestor.status, ancestor.stderr);

    // What the merge changed is read against the head before it: without that, or without the
    // list of names, an update would report "nothing changed" about files it did change.
    const Arguments headArguments{"rev-parse", "--verify", "HEAD"};
    const auto headResult = run(headArguments);
    const std::string oldHead = text::trimmed(headResult.stdout);
    if (!headResult.ok() || oldHead.empty())
        throw GitError::commandFailed(commandLabel(headArguments), headResult.status, headResult.stderr);
    const std::set<std::string> requested = WorktreeChanges::normalizedSet(requestedFiles);

    std::vector<std::string> changed;
    if (!requested.empty()) {
        // NUL-separated names are never quoted; without rename pairing every requested path
        // that differs is listed under its own name.
        Arguments arguments{"-c",
                            "core.quotePath=false",
                            "diff",
                            "--name-only",
                            "-z",
                            "--no-renames",
                            "--no-ext-diff",
                            "--no-textconv",
                            "--end-of-options",
                            oldHead,
                            parentCommit,
                            "--"};
        arguments.insert(arguments.end(), requested.begin(), requested.end());
        const auto names = run(arguments, parentDiffLiteralPaths);
        if (!names.ok()) throw GitError::commandFailed(commandLabel(arguments), names.status, names.stderr);
        for (const auto& line : nulRecords(names.stdout)) {
            const auto normalized = WorktreeChanges::normalizedSet({line});
            for (const auto& path : normalized)
                if (requested.contains(path)) changed.push_back(path);
        }
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    }

    // A merge someone left stopped here is theirs: it is neither merged onto nor aborted.
    const bool stoppedBefore = mergeUnderway(inWorktree, folder, cancel);
    std::string message = "Merge branch '" + parent + "'";
    if (!worktree.branch.empty()) message += " into " + worktree.branch;
    const Arguments mergeArguments{"merge", "--no-edit", "-m", message, "--end-of-options", parentCommit};
    // Recorded while it may stop on conflicts, so that one cut off before its abort is aborted
    // at the next start instead of staying in the agent's worktree.
    struct RecordClear {
        const ShipJournal* journal;
        const SessionID& session;
        ~RecordClear() {
            if (journal) journal->clearParentMerge(session);
        }
    };
    const ShipJournal* journal = stoppedBefore ? nullptr : journal_.get();
    if (journal)
        journal->recordParentMerge(worktree.sessionID, {.root = project.rootPath,
                                                        .worktree = folder,
                                                        .headBefore = oldHead,
                                                        .parentCommit = parentCommit});
    const RecordClear recordClear{journal, worktree.sessionID};
    const auto merged = run(mergeArguments);
    if (!merged.ok()) {
        if (stoppedBefore)
            throw GitError::commandFailed(commandLabel(mergeArguments), merged.status, merged.stderr);
        const auto conflicted = WorktreeChanges(inWorktree).conflictedPaths(folder, cancel);
        if (!conflicted.empty()) {
            abortMerge(inWorktree, folder);
            ParentUpdate update;
            for (const auto& path : conflicted)
                update.conflicts.push_back(ConflictedPath{path});
            return update;
        }
        // A refused merge (local changes in the way, a failing hook) is a failure, never
        // "merged": whatever it began is undone first.
        bool begun = false;
        try {
            begun = mergeUnderway(inWorktree, folder, {});
        } catch (...) {
            logDroppedError(LogCategory::git, "Could not tell whether a merge is underway in " + folder);
        }
        if (begun) abortMerge(inWorktree, folder);
        throw GitError::commandFailed(commandLabel(mergeArguments), merged.status, merged.stderr);
    }

    if (changed.empty()) return ParentUpdate::clean();

    ParentUpdate update;
    if (changed.size() <= maxDiffFiles) {
        Arguments arguments{"-c",
                            "core.quotePath=false",
                            "diff",
                            "--no-color",
                            "--no-ext-diff",
                            "--no-textconv",
                            "--end-of-options",
                            oldHead,
                            parentCommit,
                            "--"};
        arguments.insert(arguments.end(), changed.begin(), changed.end());
        auto diff = run(arguments, parentDiffLiteralPaths);
        if (diff.ok() && diff.stdout.size() <= maxDiffBytes) update.diff = std::move(diff.stdout);
    }
    for (const auto& path : changed) {
        std::string blob;
        try {
            const auto result =
                run({"rev-parse", "--verify", "--quiet", "--end-of-options", parentCommit + ":" + path});
            if (result.ok()) blob = text::trimmed(result.stdout);
        } catch (const GitError&) {
            logDroppedError(LogCategory::git,
                            "Could not read the parent's blob of " + path + " in " + folder);
        }
        update.changedBlobs[path] = std::move(blob);
    }
    update.changedFiles = std::move(changed);
    return update;
}

} // namespace morvane
