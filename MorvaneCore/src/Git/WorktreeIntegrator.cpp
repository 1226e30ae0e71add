#include "MorvaneCore/Git/WorktreeIntegrator.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "CleanupOnce.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/OrphanedWorktrees.h"
#include "MorvaneCore/Git/ShipJournal.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace {

constexpr const char* commitCredentialFailure = "Could not remove the temporary commit credentials";

using worktree_steps::Arguments;
using worktree_steps::exactOutput;
using worktree_steps::nulRecords;

// A name that reaches git's command line from a record or a setting must be a branch name and
// nothing else: not an option, not a revision expression.
void requireBranchName(const std::string& name) {
    if (!GitRefName::isValid(name))
        throw GitError::baseResolutionFailed(name, "'" + name + "' is not a valid reference name.");
}

Arguments withFlags(const std::vector<std::string>& flags, std::initializer_list<std::string> arguments) {
    Arguments all(flags);
    all.insert(all.end(), arguments);
    return all;
}

// Commands whose failures are not the operation's: undoing a merge or a rebase. They run
// without the caller's cancellation, which may be what ended the step they undo.
void runIgnoringFailure(const GitRunner& git, const Arguments& arguments, const std::string& folder) {
    try {
        git.run(arguments, folder);
    } catch (...) {
        std::string command = "git";
        for (const auto& argument : arguments)
            command.append(" ").append(argument);
        logDroppedError(LogCategory::git, "Could not undo with " + command + " in " + folder);
    }
}

// Whether a merge or a rebase is already underway in the folder. Undoing is only ever for what
// the operation itself began: aborting a merge or rebase that someone stopped in the middle of
// would throw away their resolutions.
bool operationUnderway(const GitRunner& git, const std::string& folder) {
    try {
        const auto result = git.run({"rev-parse", "--absolute-git-dir"}, folder);
        if (!result.ok()) return false;
        const std::filesystem::path gitDir = text::trimmed(result.stdout);
        std::error_code ignored;
        return std::filesystem::exists(gitDir / "MERGE_HEAD", ignored) ||
               std::filesystem::exists(gitDir / "rebase-merge", ignored) ||
               std::filesystem::exists(gitDir / "rebase-apply", ignored);
    } catch (...) {
        logDroppedError(LogCategory::git,
                        "Could not tell whether a merge or a rebase is underway in " + folder);
        return false;
    }
}

std::vector<ConflictedPath> asConflictedPaths(const std::vector<std::string>& paths) {
    std::vector<ConflictedPath> out;
    out.reserve(paths.size());
    for (const auto& path : paths)
        out.push_back({path});
    return out;
}

} // namespace

GitCommandResult worktree_steps::popStash(const GitRunner& git, const std::string& folder,
                                          std::size_t index) {
    const std::string entry = "stash@{" + std::to_string(index) + "}";
    auto pop = git.run({"stash", "pop", "--quiet", "--index", entry}, folder);
    if (pop.ok()) return pop;
    const auto status = git.run({"status", "--porcelain"}, folder);
    if (!status.ok() || !status.stdout.empty()) return pop;
    return git.run({"stash", "pop", "--quiet", entry}, folder);
}

WorktreeIntegrator::WorktreeIntegrator(GitRunner git, CommitCredentialsSource commitCredentials,
                                       std::shared_ptr<const ShipJournal> journal)
    : git_(std::move(git)), commitCredentials_(std::move(commitCredentials)), journal_(std::move(journal)),
      changes_(git_) {}

ProjectCloner::CommitCredentials WorktreeIntegrator::commitCredentials() const {
    if (commitCredentials_) return commitCredentials_();
    return {};
}

void WorktreeIntegrator::finalize(const Worktree& worktree, const CommitOption& commit,
                                  const std::function<void()>& onCommit, std::stop_token cancel) const {
    const auto checked = [&](const Arguments& arguments, const GitRunner::Environment& env = {}) {
        return git_.checked(arguments, worktree.path, env, {0}, GitRunner::defaultTimeout, cancel);
    };
    if (commit.as<CommitOption::None>()) return;
    if (commit.as<CommitOption::Manual>()) {
        if (!checked({"status", "--porcelain"}).empty()) throw GitError::dirtyTree(worktree.path);
        return;
    }
    const auto& message = commit.as<CommitOption::Auto>()->message;
    checked({"add", "-A"});
    if (git_.run({"diff", "--cached", "--quiet"}, worktree.path, {}, GitRunner::defaultTimeout, cancel)
            .status == 0)
        return;

    auto credentials = commitCredentials();
    CleanupOnce cleanup(std::move(credentials.cleanup), commitCredentialFailure);
    checked(withFlags(credentials.flags, {"commit", "-m", message}), credentials.env);
    if (onCommit) onCommit();
    cleanup.run();
}

std::vector<std::string> WorktreeIntegrator::conflictedPaths(const std::string& folder,
                                                             std::stop_token cancel) const {
    return changes_.conflictedPaths(folder, std::move(cancel));
}

std::optional<std::string> WorktreeIntegrator::stashDirt(const std::string& folder, const std::string& label,
                                                         std::stop_token cancel) const {
    if (git_.checked({"status", "--porcelain"}, folder, {}, {0}, GitRunner::defaultTimeout, cancel).empty())
        return std::nullopt;
    // The entry is known by its commit, not by its place in the list: a folder whose only
    // changes are a submodule's makes git save nothing (and say so with status 0), and another
    // entry may be pushed on top before the pop.
    const auto top = [&]() -> std::optional<std::string> {
        auto result = git_.run({"rev-parse", "--verify", "--quiet", "refs/stash"}, folder, {},
                               GitRunner::defaultTimeout, cancel);
        if (!result.ok()) return std::nullopt;
        return text::trimmed(result.stdout);
    };
    const auto before = top();
    // Quiet: a git whose output pipe closes (the engine killed) dies at its next write, and a
    // stash that printed between storing the entry and cleaning the folder would be cut in two.
    git_.checked({"stash", "push", "--quiet", "--include-untracked", "-m",
                  "morvane-autoship: set aside " + label + " changes before merge"},
                 folder, {}, {0}, GitRunner::defaultTimeout, cancel);
    auto after = top();
    if (!after || after == before) return std::nullopt;
    return after;
}

bool WorktreeIntegrator::commitIsSigned(const std::string& commit, const std::string& folder,
                                        std::stop_token cancel) const {
    GitCommandResult result;
    try {
        result = git_.run({"cat-file", "commit", commit}, folder, {}, GitRunner::defaultTimeout,
                          std::move(cancel));
    } catch (...) {
        logDroppedError(LogCategory::git, "Could not tell whether commit " + commit + " is signed");
        return false;
    }
    if (!result.ok()) return false;
    std::string_view rest(result.stdout);
    // Only the header counts, which ends at the first empty line; the message may quote anything.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (line.empty()) return false;
        if (line.starts_with("gpgsig ")) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

void WorktreeIntegrator::resyncBranch(const Worktree& worktree, const GitRef& target,
                                      const std::function<void()>& onSync, std::stop_token cancel) const {
    const auto run = [&](const Arguments& arguments) {
        return git_.run(arguments, worktree.path, {}, GitRunner::defaultTimeout, cancel);
    };
    // A merge on top of a stopped merge or rebase would become part of it.
    if (operationUnderway(git_, worktree.path)) return;
    std::optional<std::string> before;
    try {
        before = run({"rev-parse", "HEAD"}).stdout;
    } catch (...) {
        logDroppedError(LogCategory::git, "Could not read the head of " + worktree.path + " before a resync");
    }
    try {
        if (!run({"merge", "--no-edit", "--end-of-options", target.value}).ok()) {
            runIgnoringFailure(git_, {"merge", "--abort"}, worktree.path);
            return;
        }
    } catch (...) {
        logDroppedError(LogCategory::git, "Could not merge " + target.value + " into " + worktree.path);
        runIgnoringFailure(git_, {"merge", "--abort"}, worktree.path);
        return;
    }
    std::string after;
    try {
        after = run({"rev-parse", "HEAD"}).stdout;
    } catch (...) {
        logDroppedError(LogCategory::git, "Could not read the head of " + worktree.path + " after a resync");
        return;
    }
    if (before && *before != after && onSync) onSync();
}

IntegrationResult WorktreeIntegrator::integrate(const Worktree& worktree, const Project& project,
                                                const GitRef& target, IntegrationStrategy strategy,
                                                const std::optional<std::string>& message,
                                                const Callbacks& callbacks, std::stop_token cancel) const {
    const std::string& branch = worktree.branch;
    const std::string& targetName = target.value;
    requireBranchName(branch);
    requireBranchName(targetName);
    const std::string commitMessage = message.value_or("Merge " + branch + " into " + targetName);

    const auto run = [&](const Arguments& arguments, const std::string& where,
                         const GitRunner::Environment& env = {}) {
        return git_.run(arguments, where, env, GitRunner::defaultTimeout, cancel);
    };
    const auto checked = [&](const Arguments& arguments, const std::string& where,
                             const GitRunner::Environment& env = {}) {
        return git_.checked(arguments, where, env, {0}, GitRunner::defaultTimeout, cancel);
    };

    const auto branches = parseWorktreeBranches(
        exactOutput(git_, {"worktree", "list", "--porcelain", "-z"}, project.rootPath, cancel));
    const auto listedAt = branches.find(targetName);
    const bool listed = listedAt != branches.end();
    const std::string folder = listed ? listedAt->second : project.rootPath;

    // The journal's record of where this integration stands: written before each step that
    // changes a folder, removed however the integration ends (a crash leaves it for the next
    // start to settle).
    ShipJournal::Entry entry{.folder = folder, .sessionWorktree = worktree.path, .target = targetName};
    const auto journalStep = [&](ShipJournal::Step step, bool undoable = true) {
        if (!journal_) return;
        entry.step = step;
        entry.undoable = undoable;
        journal_->record(project.id, entry);
    };
    // Putting work back goes ahead even when the record cannot be written.
    const auto journalStepBestEffort = [&](ShipJournal::Step step, bool undoable = true) {
        try {
            journalStep(step, undoable);
        } catch (...) {
            logDroppedError(LogCategory::git, "Could not record the ship step in " + folder);
        }
    };
    const auto readHead = [&](const std::string& where) -> std::optional<std::string> {
        auto result = git_.run({"rev-parse", "--verify", "--quiet", "HEAD"}, where, {},
                               GitRunner::defaultTimeout, cancel);
        if (!result.ok()) return std::nullopt;
        return text::trimmed(result.stdout);
    };
    struct JournalClear {
        const ShipJournal* journal;
        const ProjectID& project;
        ~JournalClear() {
            if (journal) journal->clear(project);
        }
    };
    std::optional<JournalClear> journalClear;
    if (journal_) {
        auto top = git_.run({"rev-parse", "--verify", "--quiet", "refs/stash"}, folder, {},
                            GitRunner::defaultTimeout, cancel);
        if (top.ok()) entry.stashTopBefore = text::trimmed(top.stdout);
        journalClear.emplace(JournalClear{journal_.get(), project.id});
        journalStep(ShipJournal::Step::stash);
    }

    const std::string stashMessage = "morvane-autoship: set aside " + targetName + " changes before merge";
    const auto stash = stashDirt(folder, targetName, cancel);
    entry.stashCommit = stash;

    // Puts the set-aside work back, once, also after a cancellation. A pop that fails is left as
    // it is: git keeps the entry, and resetting the folder would throw away whatever the pop did
    // bring back and anything the user changed in the meantime.
    bool restored = false;
    const auto restoreDirtOnce = [&]() -> std::optional<IntegrationResult::UnrestoredWork> {
        if (!stash || std::exchange(restored, true)) return std::nullopt;
        IntegrationResult::UnrestoredWork unrestored{stashMessage, {}, {}};
        try {
            const auto list = git_.run({"stash", "list", "--format=%H"}, folder);
            if (!list.ok()) {
                unrestored.output = list.stdout + list.stderr;
                return unrestored;
            }
            std::size_t index = 0;
            bool found = false;
            for (std::string_view rest(list.stdout); !rest.empty() && !found;) {
                const auto end = rest.find('\n');
                if (rest.substr(0, end) == *stash)
                    found = true;
                else
                    ++index;
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            }
            if (!found) return unrestored;
            journalStepBestEffort(ShipJournal::Step::pop);
            auto pop = worktree_steps::popStash(git_, folder, index);
            if (pop.ok()) return std::nullopt;
            unrestored.output = pop.stdout + pop.stderr;
            try {
                unrestored.conflicts = asConflictedPaths(changes_.conflictedPaths(folder));
            } catch (...) {
                logDroppedError(LogCategory::git,
                                "Could not list the conflicts of a failed stash pop in " + folder);
            }
        } catch (...) {
            unrestored.output = describe(std::current_exception());
        }
        return unrestored;
    };
    // Whatever the pop did, the work is now back or reported in `unrestored`: a settle after a
    // later crash must not pop it a second time.
    const auto restoreDirt = [&] {
        auto unrestored = restoreDirtOnce();
        entry.stashCommit.reset();
        return unrestored;
    };

    std::optional<CleanupOnce> cleanup;
    try {
        if (stash && callbacks.onStash) callbacks.onStash();
        auto credentials = commitCredentials();
        cleanup.emplace(std::move(credentials.cleanup), commitCredentialFailure);
        const auto& flags = credentials.flags;
        const auto& env = credentials.env;

        if (!listed) {
            const auto head = run({"symbolic-ref", "--quiet", "--short", "HEAD"}, folder);
            // "--" makes git take the name as a branch, never as a path to check out.
            if (!head.ok() || text::trimmed(head.stdout) != targetName) {
                journalStep(ShipJournal::Step::checkout);
                checked({"checkout", targetName, "--"}, folder);
            }
        }
        if (journal_) entry.headBefore = readHead(folder);

        // Runs the integrating command; a runner error (time-out) undoes whatever it began.
        const auto integrating = [&](const Arguments& arguments, const std::string& where, const auto& undo,
                                     const GitRunner::Environment& environment = {}) {
            try {
                return run(arguments, where, environment);
            } catch (...) {
                undo();
                throw;
            }
        };
        // A command that stopped: collect the conflicts, undo, put the work back.
        const auto conflicted = [&](const std::string& where, const auto& undo) {
            std::vector<std::string> paths;
            try {
                paths = changes_.conflictedPaths(where, cancel);
            } catch (...) {
                undo();
                throw;
            }
            undo();
            auto result = IntegrationResult::conflicted(asConflictedPaths(paths));
            result.unrestored = restoreDirt();
            cleanup->run();
            return result;
        };
        const bool folderBusy = strategy != IntegrationStrategy::rebase && operationUnderway(git_, folder);
        const bool sessionBusy =
            strategy == IntegrationStrategy::rebase && operationUnderway(git_, worktree.path);
        const auto abortMerge = [&] {
            if (!folderBusy) runIgnoringFailure(git_, {"merge", "--abort"}, folder);
        };
        // A squash leaves no merge state to abort; "reset --merge" is what an abort does: it
        // drops what the squash staged and keeps anything else in the folder.
        const auto undoSquash = [&] {
            if (!folderBusy) runIgnoringFailure(git_, {"reset", "--merge"}, folder);
        };
        const auto abortRebase = [&] {
            if (!sessionBusy) runIgnoringFailure(git_, {"rebase", "--abort"}, worktree.path);
        };

        switch (strategy) {
        case IntegrationStrategy::merge: {
            journalStep(ShipJournal::Step::merge, !folderBusy);
            const auto merged = integrating(
                withFlags(flags, {"merge", "--no-ff", "-m", commitMessage, "--end-of-options", branch}),
                folder, abortMerge, env);
            if (!merged.ok()) return conflicted(folder, abortMerge);
            break;
        }
        case IntegrationStrategy::squash: {
            journalStep(ShipJournal::Step::squash, !folderBusy);
            const auto squashed =
                integrating({"merge", "--squash", "--end-of-options", branch}, folder, undoSquash);
            if (!squashed.ok()) return conflicted(folder, undoSquash);
            // A squash that staged nothing makes no commit; one whose commit fails (a hook, a
            // signature) must not stay staged in the user's checkout.
            try {
                if (run({"diff", "--cached", "--quiet"}, folder).status != 0) {
                    journalStep(ShipJournal::Step::commit, !folderBusy);
                    checked(withFlags(flags, {"commit", "-m", commitMessage}), folder, env);
                }
            } catch (...) {
                undoSquash();
                throw;
            }
            break;
        }
        case IntegrationStrategy::rebase: {
            journalStep(ShipJournal::Step::rebase, !sessionBusy);
            const auto rebased = integrating(withFlags(flags, {"rebase", "--end-of-options", targetName}),
                                             worktree.path, abortRebase, env);
            if (!rebased.ok()) return conflicted(worktree.path, abortRebase);
            journalStep(ShipJournal::Step::forward, !operationUnderway(git_, folder));
            auto forwarded = run({"merge", "--ff-only", "--end-of-options", branch}, folder);
            if (!forwarded.ok())
                throw GitError::commandFailed("git merge --ff-only " + branch, forwarded.status,
                                              std::move(forwarded.stderr));
            break;
        }
        }

        const auto commit = checked({"rev-parse", "HEAD"}, folder);
        if (callbacks.onSigned && commitIsSigned(commit, folder, cancel)) callbacks.onSigned(commit);
        auto result = IntegrationResult::clean(target, commit);
        result.unrestored = restoreDirt();
        if (journal_)
            journalStepBestEffort(ShipJournal::Step::resync, !operationUnderway(git_, worktree.path));
        resyncBranch(worktree, target, callbacks.onSync, cancel);
        cleanup->run();
        return result;
    } catch (...) {
        // The integration's own failure is what the caller hears about.
        if (cleanup) cleanup->runBestEffort();
        restoreDirt();
        throw;
    }
}

std::vector<std::string> WorktreeIntegrator::unmergedFiles(const Worktree& worktree, const GitRef& target,
                                                           std::stop_token cancel) const {
    const std::string& targetName = target.value;
    requireBranchName(targetName);
    const auto names = [&](Arguments revisions) {
        Arguments arguments{"diff", "--name-only", "--find-renames", "-z"};
        arguments.insert(arguments.end(), revisions.begin(), revisions.end());
        arguments.push_back("--");
        return nulRecords(exactOutput(git_, arguments, worktree.path, cancel));
    };
    std::set<std::string> touched;
    for (auto& path : names({"--end-of-options", targetName + "...HEAD"}))
        touched.insert(std::move(path));
    for (auto& path : names({"HEAD"}))
        touched.insert(std::move(path));
    const auto untracked = changes_.untrackedPaths(worktree.path, cancel);
    touched.insert(untracked.begin(), untracked.end());
    if (touched.empty()) return {};

    std::set<std::string> stillDiffering(untracked.begin(), untracked.end());
    for (auto& path : names({"--end-of-options", targetName}))
        stillDiffering.insert(std::move(path));
    std::vector<std::string> files;
    std::set_intersection(touched.begin(), touched.end(), stillDiffering.begin(), stillDiffering.end(),
                          std::back_inserter(files));
    return files;
}

} // namespace morvane
