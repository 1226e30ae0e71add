#include "MorvaneCore/Git/WorktreeIntegrator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "CleanupOnce.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/OrphanedWorktrees.h"
#include "MorvaneCore/Git/ShipJournal.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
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

// The git folder a confined run in `folder` is given, which is the one git would name there;
// none when the run is not confined (or the folder is not given as a full path).
std::optional<std::string> confinedGitDir(const GitRunner& git, const std::string& folder) {
    if (!git.confinement || !git.confinement->gitDir.starts_with('/')) return std::nullopt;
    const std::string inside = GitDirResolver::standardised(folder);
    const std::string tree = GitDirResolver::standardised(git.confinement->workTree);
    if (inside != tree && !inside.starts_with(tree == "/" ? tree : tree + "/")) return std::nullopt;
    return git.confinement->gitDir;
}

// Whether a merge or a rebase is already underway in the folder. Undoing is only ever for what
// the operation itself began: aborting a merge or rebase that someone stopped in the middle of
// would throw away their resolutions.
bool operationUnderwayIn(const std::filesystem::path& gitDir) {
    std::error_code ignored;
    return std::filesystem::exists(gitDir / "MERGE_HEAD", ignored) ||
           std::filesystem::exists(gitDir / "rebase-merge", ignored) ||
           std::filesystem::exists(gitDir / "rebase-apply", ignored);
}

bool operationUnderway(const GitRunner& git, const std::string& folder) {
    try {
        std::filesystem::path gitDir;
        if (std::optional<std::string> held = confinedGitDir(git, folder)) {
            gitDir = *held;
        } else {
            const auto result = git.run({"rev-parse", "--absolute-git-dir"}, folder);
            if (!result.ok()) return false;
            gitDir = text::trimmed(result.stdout);
        }
        return operationUnderwayIn(gitDir);
    } catch (...) {
        logDroppedError(LogCategory::git,
                        "Could not tell whether a merge or a rebase is underway in " + folder);
        return false;
    }
}

// The commit `git worktree list --porcelain -z` gives the checkout of `ref` (a full ref name);
// none when no checkout has it or its branch has no commit yet.
std::optional<std::string> listedCommitOf(std::string_view listing, const std::string& ref) {
    std::optional<std::string> head;
    for (const auto& field : worktree_steps::nulFields(listing)) {
        if (field.empty() || field.starts_with("worktree ")) {
            head.reset();
        } else if (field.starts_with("HEAD ")) {
            head = field.substr(5);
        } else if (field == "branch " + ref && head) {
            if (head->find_first_not_of('0') == std::string::npos ||
                head->find_first_not_of("0123456789abcdef") != std::string::npos)
                return std::nullopt;
            return head;
        }
    }
    return std::nullopt;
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
    // Only git's own word that the index cannot be rebuilt lets the work come back unstaged: a
    // pop that failed for another reason (another git holding the index lock a moment) also
    // leaves the folder clean, and popping again without --index would lose what was staged.
    if ((pop.stdout + pop.stderr).find("without --index") == std::string::npos) return pop;
    const auto status = git.run({"status", "--porcelain"}, folder);
    if (!status.ok() || !status.stdout.empty()) return pop;
    return git.run({"stash", "pop", "--quiet", entry}, folder);
}

void worktree_steps::requireCommitIdentity(const GitRunner& git, const std::string& folder,
                                           const std::vector<std::string>& flags,
                                           const GitRunner::Environment& env, const std::stop_token& cancel) {
    for (const char* ident : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"})
        if (!git.run(withFlags(flags, {"var", ident}), folder, env, GitRunner::defaultTimeout, cancel).ok())
            throw GitError::identityMissing(folder);
}

void worktree_steps::commitExplainingRefusal(const GitRunner& git, const Arguments& arguments,
                                             const std::string& folder, const std::vector<std::string>& flags,
                                             const GitRunner::Environment& env,
                                             const std::stop_token& cancel) {
    // git works out the author before a commit's hooks run, but the committer only after them.
    // Where hooks can run (anywhere but a confined run), the committer is asked first, so that a
    // commit git would refuse for want of one runs no hook.
    if (!confinedGitDir(git, folder) && !git.run(withFlags(flags, {"var", "GIT_COMMITTER_IDENT"}), folder,
                                                 env, GitRunner::defaultTimeout, cancel)
                                             .ok())
        throw GitError::identityMissing(folder);
    auto result = git.run(arguments, folder, env, GitRunner::defaultTimeout, cancel);
    if (result.ok()) return;
    requireCommitIdentity(git, folder, flags, env, cancel);
    throw GitError::commandFailed(commandLabel(arguments), result.status, std::move(result.stderr));
}

namespace {

// Paths in commands that take them are never patterns.
const GitRunner::Environment literalPaths{{"GIT_LITERAL_PATHSPECS", "1"}};

std::set<std::string> pathSet(const GitRunner& git, const Arguments& arguments, const std::string& folder,
                              const std::stop_token& cancel) {
    auto records = nulRecords(exactOutput(git, arguments, folder, cancel, literalPaths));
    return {std::make_move_iterator(records.begin()), std::make_move_iterator(records.end())};
}

// Runs `arguments` followed by "--" and the paths, in batches that keep each command line short.
void runOnPaths(const GitRunner& git, const Arguments& arguments, const std::vector<std::string>& paths,
                const std::string& folder, const std::stop_token& cancel) {
    constexpr std::size_t batch = 256;
    for (std::size_t at = 0; at < paths.size(); at += batch) {
        Arguments command = arguments;
        command.push_back("--");
        const auto last = std::min(paths.size(), at + batch);
        command.insert(command.end(), paths.begin() + std::ptrdiff_t(at),
                       paths.begin() + std::ptrdiff_t(last));
        exactOutput(git, command, folder, cancel, literalPaths);
    }
}

std::set<std::string> untrackedAmong(const GitRunner& git, const std::vector<std::string>& paths,
                                     const std::string& folder, const std::stop_token& cancel) {
    std::set<std::string> found;
    constexpr std::size_t batch = 256;
    for (std::size_t at = 0; at < paths.size(); at += batch) {
        Arguments command{"ls-files", "-z", "--others", "--"};
        const auto last = std::min(paths.size(), at + batch);
        command.insert(command.end(), paths.begin() + std::ptrdiff_t(at),
                       paths.begin() + std::ptrdiff_t(last));
        for (auto& path : nulRecords(exactOutput(git, command, folder, cancel, literalPaths)))
            found.insert(std::move(path));
    }
    return found;
}

// Where each of `paths` stands in a checkout whose HEAD is `base`: staged (its index entry
// differs from base's, or is unmerged), changed in its file against the index, or untracked
// (ignored files among them). One `git status`; none when HEAD is not `base` (the branch moved
// under the plan), the listing says something unknown, or the paths are too many for one command
// line, and the caller asks with its separate listings instead.
struct LocalState {
    std::set<std::string> staged, changed, untracked;
    // The index's entry of each listed tracked path; none for an unmerged one.
    std::map<std::string, std::optional<worktree_steps::FileEntry>> index;

    // A path the user has work in (staged, changed or untracked) is kept as it is; the others are
    // brought up to the target.
    void place(worktree_steps::CatchUpPlan& plan, const std::string& path, bool isStaged) const {
        if (isStaged) plan.keptStaged.push_back(path);
        if (isStaged || changed.contains(path) || untracked.contains(path))
            plan.kept.push_back(path);
        else
            plan.safe.push_back(path);
    }
};

std::optional<LocalState> localStateAgainst(const GitRunner& git, const std::string& folder,
                                            const std::string& head, const std::vector<std::string>& paths,
                                            const std::stop_token& cancel) {
    constexpr std::size_t batch = 256;
    if (paths.size() > batch) return std::nullopt;
    // No optional index refresh is written: the checkout is the user's, whose own git may hold
    // the index lock.
    // Every untracked file one by one, ignored ones too, those in ignored folders among them.
    Arguments command{"--no-optional-locks",
                      "status",
                      "--porcelain=v2",
                      "-z",
                      "--branch",
                      "--untracked-files=all",
                      "--ignored=traditional",
                      "--no-renames",
                      "--"};
    command.insert(command.end(), paths.begin(), paths.end());
    const auto fields = worktree_steps::nulFields(exactOutput(git, command, folder, cancel, literalPaths));
    // The path of a record: what follows its `words` space-separated fields.
    const auto pathAfter = [](const std::string& record, int words) -> std::optional<std::string> {
        std::size_t at = 0;
        for (int i = 0; i < words; ++i) {
            at = record.find(' ', at);
            if (at == std::string::npos) return std::nullopt;
            ++at;
        }
        return record.substr(at);
    };
    LocalState state;
    bool headIsBase = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& record = fields[i];
        if (record.empty()) continue;
        if (record.starts_with("# branch.oid ")) {
            headIsBase = record.substr(std::string_view("# branch.oid ").size()) == head;
            continue;
        }
        if (record.starts_with("# ")) continue;
        std::optional<std::string> path;
        switch (record.front()) {
        case '1': // "1 XY sub mH mI mW hH hI path"
        case '2': // "2 XY sub mH mI mW hH hI Xscore path", its former path the next field
            path = pathAfter(record, record.front() == '1' ? 8 : 9);
            if (!path || record.size() < 4) return std::nullopt;
            if (record[2] != '.') state.staged.insert(*path);
            if (record[3] != '.') state.changed.insert(*path);
            if (record.front() == '1') {
                // "mI" and "hI", the third and fifth words after "1 XY sub".
                std::istringstream words(record.substr(0, record.size() - path->size()));
                std::string word[8];
                for (auto& each : word)
                    if (!(words >> each)) return std::nullopt;
                state.index[*path] = worktree_steps::FileEntry{word[4], word[7]};
            }
            if (record.front() == '2') ++i;
            break;
        case 'u': // "u XY sub m1 m2 m3 mW h1 h2 h3 path": unmerged, which no stage of base is
            path = pathAfter(record, 10);
            if (!path) return std::nullopt;
            state.staged.insert(*path);
            state.index[*path] = std::nullopt;
            break;
        case '?':
        case '!':
            path = pathAfter(record, 1);
            if (!path) return std::nullopt;
            state.untracked.insert(*path);
            break;
        default:
            return std::nullopt;
        }
    }
    if (!headIsBase) return std::nullopt;
    // A folder listed whole (a repository nested there) holds the paths under it.
    std::vector<std::string> inside;
    for (const auto& path : paths)
        for (const auto& folder : state.untracked)
            if (folder.ends_with('/') && path.starts_with(folder)) inside.push_back(path);
    state.untracked.insert(inside.begin(), inside.end());
    return state;
}

} // namespace

std::set<std::string> worktree_steps::changedBetween(const GitRunner& git, const std::string& folder,
                                                     const std::string& base, const std::string& next,
                                                     const std::stop_token& cancel) {
    return pathSet(
        git,
        {"diff", "--name-only", "-z", "--no-renames", "--no-ext-diff", "--no-textconv", base, next, "--"},
        folder, cancel);
}

std::optional<worktree_steps::FileChanges>
worktree_steps::parseRawChanges(const std::vector<std::string>& fields) {
    FileChanges changes;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty()) continue;
        // ":mode mode object object status", its path the next field.
        std::istringstream words(fields[i]);
        std::string baseMode, nextMode, baseObject, nextObject, status;
        if (!(words >> baseMode >> nextMode >> baseObject >> nextObject >> status) ||
            !baseMode.starts_with(':') || i + 1 >= fields.size() || fields[i + 1].empty())
            return std::nullopt;
        changes[fields[i + 1]] = {{baseMode.substr(1), baseObject}, {nextMode, nextObject}};
        ++i;
    }
    return changes;
}

worktree_steps::FileChanges worktree_steps::changesBetween(const GitRunner& git, const std::string& folder,
                                                           const std::string& base, const std::string& next,
                                                           const std::stop_token& cancel) {
    const Arguments command{"diff",          "--raw",         "-z", "--no-abbrev", "--no-renames",
                            "--no-ext-diff", "--no-textconv", base, next,          "--"};
    auto changes = parseRawChanges(nulFields(exactOutput(git, command, folder, cancel)));
    if (!changes)
        throw GitError::commandFailed(commandLabel(command), 0, "git listed the changes in an unknown form.");
    return std::move(*changes);
}

worktree_steps::CatchUpPlan worktree_steps::planCatchUp(const GitRunner& git, const std::string& folder,
                                                        const std::string& head, const std::string& base,
                                                        const std::string& next, const FileChanges& changes,
                                                        const std::stop_token& cancel) {
    std::vector<std::string> paths;
    for (const auto& [path, change] : changes)
        paths.push_back(path);
    CatchUpPlan plan;
    if (paths.empty()) return plan;
    const std::optional<LocalState> local =
        head == base || head == next ? localStateAgainst(git, folder, head, paths, cancel) : std::nullopt;
    if (!local)
        return planCatchUp(git, folder, base, next, std::set<std::string>(paths.begin(), paths.end()),
                           cancel);
    for (const auto& [path, change] : changes) {
        // A path status does not list has HEAD's entry in the index and that entry's file.
        const auto listed = local->index.find(path);
        const bool unmerged = listed != local->index.end() && !listed->second;
        const FileEntry index = listed == local->index.end() ? (head == next ? change.next : change.base)
                                : unmerged                   ? FileEntry{}
                                                             : *listed->second;
        if (!unmerged && index == change.next) continue;
        local->place(plan, path, unmerged || index != change.base);
    }
    return plan;
}

worktree_steps::CatchUpPlan worktree_steps::planCatchUp(const GitRunner& git, const std::string& folder,
                                                        const std::string& base, const std::string& next,
                                                        const std::stop_token& cancel) {
    return planCatchUp(git, folder, base, next, changedBetween(git, folder, base, next, cancel), cancel);
}

worktree_steps::CatchUpPlan worktree_steps::planCatchUp(const GitRunner& git, const std::string& folder,
                                                        const std::string& base, const std::string& next,
                                                        const std::set<std::string>& touched,
                                                        const std::stop_token& cancel) {
    const auto notYetNext = pathSet(git,
                                    {"diff", "--cached", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                                     "--no-textconv", next, "--"},
                                    folder, cancel);
    std::vector<std::string> remaining;
    std::set_intersection(touched.begin(), touched.end(), notYetNext.begin(), notYetNext.end(),
                          std::back_inserter(remaining));
    CatchUpPlan plan;
    if (remaining.empty()) return plan;
    // A file whose index entry is base's differs from base in the checkout exactly when it
    // differs from the index, so that one status against a HEAD at base tells all three.
    if (const std::optional<LocalState> local = localStateAgainst(git, folder, base, remaining, cancel)) {
        for (const auto& path : remaining)
            local->place(plan, path, local->staged.contains(path));
        return plan;
    }
    const auto stagedChanges = pathSet(git,
                                       {"diff", "--cached", "--name-only", "-z", "--no-renames",
                                        "--no-ext-diff", "--no-textconv", base, "--"},
                                       folder, cancel);
    const auto fileChanges = pathSet(
        git, {"diff", "--name-only", "-z", "--no-renames", "--no-ext-diff", "--no-textconv", base, "--"},
        folder, cancel);
    const auto untracked = untrackedAmong(git, remaining, folder, cancel);
    for (const auto& path : remaining) {
        const bool staged = stagedChanges.contains(path);
        if (staged) plan.keptStaged.push_back(path);
        if (staged || fileChanges.contains(path) || untracked.contains(path))
            plan.kept.push_back(path);
        else
            plan.safe.push_back(path);
    }
    return plan;
}

void worktree_steps::applyCatchUp(const GitRunner& git, const std::string& folder, const std::string& next,
                                  const CatchUpPlan& plan, const std::stop_token& cancel) {
    // "--no-overlay" also removes what `next` no longer has.
    runOnPaths(git, {"checkout", "--no-overlay", "--quiet", next}, plan.safe, folder, cancel);
    // A mixed reset of paths changes the index alone.
    runOnPaths(git, {"reset", "--quiet", next}, plan.kept, folder, cancel);
}

std::optional<std::string> worktree_steps::keepInStash(const GitRunner& git, const std::string& folder,
                                                       const std::string& message,
                                                       const std::stop_token& cancel) {
    const std::string commit = text::trimmed(exactOutput(git, {"stash", "create", message}, folder, cancel));
    if (commit.empty()) return std::nullopt;
    exactOutput(git, {"stash", "store", "--quiet", "-m", message, commit}, folder, cancel);
    return commit;
}

bool worktree_steps::holdFolder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (fs::exists(status) && !fs::is_directory(status)) {
        // Only the entry itself goes: a link's target is somebody else's.
        logNotice(LogCategory::git, "Removed " + folder.string() + ", which was no folder of the engine's");
        if (!fs::remove(folder, error)) return false;
    }
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return fs::is_directory(fs::symlink_status(folder, error));
}

void worktree_steps::removeScratchWorktree(const GitRunner& git, const std::string& repository,
                                           const std::string& scratch) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Neither git nor the removal below goes through a link where the scratch worktree or its
    // folder should be: what lies beyond it is not the ship's to remove.
    const fs::path folder = fs::path(scratch).parent_path();
    if (fs::is_symlink(fs::symlink_status(folder, ignored))) {
        fs::remove(folder, ignored);
        runIgnoringFailure(git, {"worktree", "prune"}, repository);
        return;
    }
    const fs::file_status status = fs::symlink_status(scratch, ignored);
    if (!fs::exists(status)) return;
    if (!fs::is_directory(status)) {
        fs::remove(scratch, ignored);
        runIgnoringFailure(git, {"worktree", "prune"}, repository);
        return;
    }
    runIgnoringFailure(git, {"worktree", "remove", "--force", "--force", scratch}, repository);
    if (!std::filesystem::exists(scratch, ignored)) return;
    // A folder git no longer knows (its record cut off half made): it is ours alone.
    std::filesystem::remove_all(scratch, ignored);
    runIgnoringFailure(git, {"worktree", "prune"}, repository);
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
        if (!checked({"status", "--porcelain", "--ignore-submodules=all"}).empty())
            throw GitError::dirtyTree(worktree.path);
        return;
    }
    const auto& message = commit.as<CommitOption::Auto>()->message;
    // Before anything is staged: once recorded, a nested repository is a gitlink that the next
    // status anywhere (the user's included) looks into.
    worktree_steps::refuseNestedRepositories(git_, worktree.path, "git add -A", cancel);
    checked({"add", "-A"});
    if (git_.run({"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv"}, worktree.path, {},
                 GitRunner::defaultTimeout, cancel)
            .status == 0)
        return;

    auto credentials = commitCredentials();
    CleanupOnce cleanup(std::move(credentials.cleanup), commitCredentialFailure);
    worktree_steps::commitExplainingRefusal(git_, withFlags(credentials.flags, {"commit", "-m", message}),
                                            worktree.path, credentials.flags, credentials.env, cancel);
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

namespace {

// Moves the target from `base` to `next` and brings its checkout, if any, up to it; `listed`, the
// files the move changes where they were read with the commit.
std::optional<IntegrationResult::CheckoutLeft>
advanceCheckout(const GitRunner& git, const std::string& targetName, const std::string& root,
                const std::optional<std::string>& checkout, const std::string& base, const std::string& next,
                const worktree_steps::FileChanges* listed, const std::stop_token& cancel) {
    const auto moveRef = [&] {
        // Only while the branch still names the commit the integration started from: work that
        // reached it meanwhile is never dropped.
        const Arguments arguments{"update-ref", "refs/heads/" + targetName, next, base};
        auto moved = git.run(arguments, checkout.value_or(root), {}, GitRunner::defaultTimeout, cancel);
        if (!moved.ok())
            throw GitError::commandFailed(worktree_steps::commandLabel(arguments), moved.status,
                                          std::move(moved.stderr));
    };
    if (!checkout) {
        moveRef();
        return std::nullopt;
    }
    const worktree_steps::FileChanges changes =
        listed ? *listed : worktree_steps::changesBetween(git, *checkout, base, next, cancel);
    // Planned before the move only to tell whether staged work must be kept in a stash, which
    // records the checkout against base.
    const auto plan = worktree_steps::planCatchUp(git, *checkout, base, base, next, changes, cancel);
    std::optional<std::string> stash;
    if (!plan.keptStaged.empty())
        stash = worktree_steps::keepInStash(
            git, *checkout, "morvane-autoship: " + targetName + " changes kept before a ship", cancel);
    moveRef();
    // Once the branch has moved its checkout must follow, even after a cancellation: a checkout
    // left on the old files would read as the ship undone. Planned again from what the checkout
    // holds once the branch has moved, so that an edit made meanwhile (while a stash was written,
    // or the branch moved) is kept rather than overwritten.
    worktree_steps::CatchUpPlan now = plan;
    try {
        now = worktree_steps::planCatchUp(git, *checkout, next, base, next, changes, {});
        worktree_steps::applyCatchUp(git, *checkout, next, now, {});
    } catch (...) {
        // The ship has landed all the same; what the checkout did not take is the user's to see.
        logDroppedError(LogCategory::git, "Could not bring " + *checkout + " up to " + next);
        std::set<std::string> left(plan.safe.begin(), plan.safe.end());
        left.insert(plan.kept.begin(), plan.kept.end());
        now.kept.assign(left.begin(), left.end());
    }
    if (now.kept.empty()) return std::nullopt;
    return IntegrationResult::CheckoutLeft{*checkout, now.kept, stash};
}

} // namespace

IntegrationResult WorktreeIntegrator::integrate(const Worktree& worktree, const Project& project,
                                                const GitRef& target, IntegrationStrategy strategy,
                                                const std::optional<std::string>& message,
                                                const Callbacks& callbacks, std::stop_token cancel) const {
    return integrateBranch(worktree, project, target, strategy, message, callbacks, false, std::move(cancel));
}

IntegrationResult WorktreeIntegrator::finalizeAndIntegrate(
    const Worktree& worktree, const Project& project, const CommitOption& commit,
    const std::function<void()>& onCommit, const GitRef& target, IntegrationStrategy strategy,
    const std::optional<std::string>& message, const Callbacks& callbacks, std::stop_token cancel) const {
    finalize(worktree, commit, onCommit, cancel);
    // Committing looked for nested repositories a moment ago, before its "git add -A".
    const bool worktreeChecked = commit.as<CommitOption::Auto>() != nullptr;
    return integrateBranch(worktree, project, target, strategy, message, callbacks, worktreeChecked,
                           std::move(cancel));
}

IntegrationResult WorktreeIntegrator::integrateBranch(const Worktree& worktree, const Project& project,
                                                      const GitRef& target, IntegrationStrategy strategy,
                                                      const std::optional<std::string>& message,
                                                      const Callbacks& callbacks, bool worktreeChecked,
                                                      std::stop_token cancel) const {
    const std::string& branch = worktree.branch;
    const std::string& targetName = target.value;
    requireBranchName(branch);
    requireBranchName(targetName);
    // The ship merges in the chat's worktree too (a rebase, the resync after it), and a merge
    // there looks into the folders of its gitlinks; nor does a nested repository ever reach the
    // target.
    if (!worktreeChecked) worktree_steps::refuseNestedRepositories(git_, worktree.path, "git merge", cancel);
    const std::string commitMessage = message.value_or("Merge " + branch + " into " + targetName);
    const std::string targetRef = "refs/heads/" + targetName;

    // The chat's runner until the scratch worktree is made, and then with that worktree pinned.
    GitRunner shipGit = git_;
    const auto run = [&](const Arguments& arguments, const std::string& where,
                         const GitRunner::Environment& env = {}) {
        return shipGit.run(arguments, where, env, GitRunner::defaultTimeout, cancel);
    };
    const auto checked = [&](const Arguments& arguments, const std::string& where,
                             const GitRunner::Environment& env = {}) {
        return shipGit.checked(arguments, where, env, {0}, GitRunner::defaultTimeout, cancel);
    };

    const std::string listing =
        exactOutput(git_, {"worktree", "list", "--porcelain", "-z"}, project.rootPath, cancel);
    const auto branches = parseWorktreeBranches(listing);
    const auto listedAt = branches.find(targetName);
    // The user's checkout of the target, if any: its files follow the target only where that is
    // safe, and it keeps its branch whatever happens.
    const std::optional<std::string> checkout =
        listedAt == branches.end() ? std::nullopt : std::optional(listedAt->second);
    const std::string folder = checkout.value_or(project.rootPath);

    // One question to the root: the repository's common folder (where the scratch worktree
    // goes), the root's own git folder when the root is the target's checkout (where a stopped
    // merge or rebase shows), and the target's commit, each on a line of its own.
    const bool checkoutIsRoot =
        checkout && !confinedGitDir(git_, *checkout) &&
        GitDirResolver::standardised(*checkout) == GitDirResolver::standardised(project.rootPath);
    // Nothing to ask when what the question gives is known: the listing names the commit its
    // checkout has, the chat's confinement names the common folder, and a root whose ".git" is a
    // folder has that folder as its own.
    std::string base;
    std::string commonDir;
    std::optional<std::string> checkoutGitDir;
    std::error_code noFolder;
    const std::string rootGitFolder = (std::filesystem::path(project.rootPath) / ".git").string();
    const std::optional<std::string> listedHead =
        checkout ? listedCommitOf(listing, targetRef) : std::optional<std::string>();
    if (listedHead && git_.confinement && !git_.confinement->commonDir.empty() &&
        (!checkoutIsRoot ||
         std::filesystem::is_directory(std::filesystem::symlink_status(rootGitFolder, noFolder)))) {
        base = *listedHead;
        commonDir = git_.confinement->commonDir;
        if (checkoutIsRoot) checkoutGitDir = rootGitFolder;
    } else {
        Arguments question{"rev-parse", "--path-format=absolute", "--git-common-dir"};
        if (checkoutIsRoot) question.push_back("--absolute-git-dir");
        question.insert(question.end(), {"--verify", "--quiet", "--end-of-options", targetRef + "^{commit}"});
        const auto resolved = run(question, project.rootPath);
        if (!resolved.ok())
            throw GitError::baseResolutionFailed(targetName,
                                                 "There is no branch named '" + targetName + "'.");
        std::vector<std::string> answers;
        for (const auto line : worktree_steps::nonEmptyLines(resolved.stdout))
            answers.emplace_back(line);
        if (answers.empty())
            throw GitError::baseResolutionFailed(targetName,
                                                 "There is no branch named '" + targetName + "'.");
        base = answers.back();
        if (answers.size() == (checkoutIsRoot ? 3u : 2u)) {
            commonDir = answers[0];
            if (checkoutIsRoot) checkoutGitDir = answers[1];
        } else {
            // A folder whose name holds a line break: asked on its own.
            commonDir =
                checked({"rev-parse", "--path-format=absolute", "--git-common-dir"}, project.rootPath);
        }
    }

    // Moving the branch under a merge or rebase stopped in its checkout would change what that
    // operation is about; the ship waits until it is concluded.
    if (checkout &&
        (checkoutGitDir ? operationUnderwayIn(*checkoutGitDir) : operationUnderway(git_, *checkout)))
        return IntegrationResult::conflicted(asConflictedPaths(changes_.conflictedPaths(*checkout, cancel)));

    const std::string scratch =
        (std::filesystem::path(commonDir) / "morvane-ship" / safePathComponent(targetName)).string();

    // The journal's record of where this integration stands: written before each step, removed
    // however the integration ends (a crash leaves it for the next start to settle).
    ShipJournal::Entry entry;
    entry.folder = folder;
    entry.sessionWorktree = worktree.path;
    entry.target = targetName;
    entry.headBefore = base;
    entry.scratch = scratch;
    const auto journalStep = [&](ShipJournal::Step step, bool undoable = true) {
        if (!journal_) return;
        entry.step = step;
        entry.undoable = undoable;
        journal_->record(project.id, entry);
    };
    struct JournalClear {
        const ShipJournal* journal;
        const ProjectID& project;
        ~JournalClear() {
            if (journal) journal->clear(project);
        }
    };
    std::optional<JournalClear> journalClear;
    if (journal_) journalClear.emplace(JournalClear{journal_.get(), project.id});
    journalStep(ShipJournal::Step::checkout);

    // The merge, the squash and their commits happen in a detached worktree of the target's tip:
    // nothing of them ever reaches a file of the user's, and a conflict leaves nothing to undo
    // but that worktree.
    struct ScratchRemoval {
        const GitRunner& git;
        const std::string& root;
        const std::string& scratch;
        ~ScratchRemoval() { worktree_steps::removeScratchWorktree(git, root, scratch); }
    };
    worktree_steps::removeScratchWorktree(git_, project.rootPath, scratch);
    if (!worktree_steps::holdFolder(std::filesystem::path(scratch).parent_path()))
        throw GitError::commandFailed("git worktree add", 128,
                                      "Could not make the folder " +
                                          std::filesystem::path(scratch).parent_path().string() + ".\n");
    const ScratchRemoval removal{git_, project.rootPath, scratch};
    // "--force": a record whose folder a crash left half removed does not stand in the way.
    checked({"worktree", "add", "--force", "--detach", "--end-of-options", scratch, base}, project.rootPath);
    // From here on git works in the scratch worktree through the folders the repository records
    // for it, never through its ".git".
    const std::optional<GitRunner::Confinement> scratchTree =
        GitDirResolver::worktreeConfinement(project.rootPath, scratch);
    if (!scratchTree) throw GitError::notAGitRepo(scratch);
    shipGit = git_.pinnedTo(*scratchTree);
    const WorktreeChanges shipChanges(shipGit);

    auto credentials = commitCredentials();
    CleanupOnce cleanup(std::move(credentials.cleanup), commitCredentialFailure);
    const auto& flags = credentials.flags;
    const auto& env = credentials.env;
    // Before the step of each strategy that commits (a rebase commits each replayed commit anew).
    const auto requireIdentity = [&](const std::string& where) {
        worktree_steps::requireCommitIdentity(shipGit, where, flags, env, cancel);
    };

    const bool sessionBusy =
        strategy == IntegrationStrategy::rebase && operationUnderway(git_, worktree.path);
    const auto abortRebase = [&] {
        if (!sessionBusy) runIgnoringFailure(git_, {"rebase", "--abort"}, worktree.path);
    };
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
    const auto nothing = [] {};
    // A command that stopped: collect the conflicts and undo.
    const auto conflicted = [&](const std::string& where, const auto& undo) {
        std::vector<std::string> paths;
        try {
            paths = shipChanges.conflictedPaths(where, cancel);
        } catch (...) {
            undo();
            throw;
        }
        undo();
        cleanup.run();
        return IntegrationResult::conflicted(asConflictedPaths(paths));
    };

    // What the integration made of the target, and the files it changed from base when that was
    // read with it.
    std::optional<std::string> made;
    std::optional<worktree_steps::FileChanges> changes;
    switch (strategy) {
    case IntegrationStrategy::merge: {
        requireIdentity(scratch);
        journalStep(ShipJournal::Step::merge);
        const auto merged = integrating(
            withFlags(flags, {"merge", "--no-ff", "-m", commitMessage, "--end-of-options", branch}), scratch,
            nothing, env);
        if (!merged.ok()) return conflicted(scratch, nothing);
        break;
    }
    case IntegrationStrategy::squash: {
        journalStep(ShipJournal::Step::squash);
        const auto squashed =
            integrating({"merge", "--squash", "--end-of-options", branch}, scratch, nothing);
        if (!squashed.ok()) return conflicted(scratch, nothing);
        // A squash that staged nothing makes no commit.
        if (run({"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv"}, scratch).status != 0) {
            journalStep(ShipJournal::Step::commit);
            // A refusal here leaves nothing but the scratch worktree, so the identity is asked
            // about only then.
            worktree_steps::commitExplainingRefusal(
                shipGit, withFlags(flags, {"commit", "-m", commitMessage}), scratch, flags, env, cancel);
            // The commit made, its parents and the files it changed, as committed (a hook may
            // have changed what was staged).
            const auto fields = worktree_steps::nulFields(
                exactOutput(shipGit,
                            {"diff-tree", "-r", "-z", "--raw", "--no-abbrev", "--no-renames", "--no-ext-diff",
                             "--no-textconv", "--format=%H %P", "HEAD"},
                            scratch, cancel));
            if (!fields.empty()) {
                const auto header = worktree_steps::nonEmptyLines(fields.front());
                std::vector<std::string> rest(fields.begin() + 1, fields.end());
                if (!rest.empty() && rest.front().starts_with('\n')) rest.front().erase(0, 1);
                std::istringstream ids(header.empty() ? std::string() : std::string(header.front()));
                std::string commit, parent, another;
                // Only a commit whose one parent is base lists what the move changes.
                if (ids >> commit && ids >> parent && !(ids >> another)) {
                    made = commit;
                    if (parent == base) changes = worktree_steps::parseRawChanges(rest);
                }
            }
        } else {
            // Nothing was committed: the scratch worktree still stands at base.
            made = base;
        }
        break;
    }
    case IntegrationStrategy::rebase: {
        requireIdentity(worktree.path);
        journalStep(ShipJournal::Step::rebase, !sessionBusy);
        const auto rebased = integrating(withFlags(flags, {"rebase", "--end-of-options", base}),
                                         worktree.path, abortRebase, env);
        if (!rebased.ok()) return conflicted(worktree.path, abortRebase);
        journalStep(ShipJournal::Step::forward);
        auto forwarded = run({"merge", "--ff-only", "--end-of-options", branch}, scratch);
        if (!forwarded.ok())
            throw GitError::commandFailed("git merge --ff-only " + branch, forwarded.status,
                                          std::move(forwarded.stderr));
        break;
    }
    }

    const std::string next = made ? *made : checked({"rev-parse", "HEAD"}, scratch);
    auto result = IntegrationResult::clean(target, next);
    if (next != base) {
        entry.advancedTo = next;
        journalStep(ShipJournal::Step::forward);
        result.checkoutLeft = advanceCheckout(shipGit, targetName, project.rootPath, checkout, base, next,
                                              changes ? &*changes : nullptr, cancel);
    }
    if (callbacks.onSigned && commitIsSigned(next, project.rootPath, cancel)) callbacks.onSigned(next);
    if (journal_) {
        try {
            journalStep(ShipJournal::Step::resync, !operationUnderway(git_, worktree.path));
        } catch (...) {
            logDroppedError(LogCategory::git, "Could not record the ship step in " + folder);
        }
    }
    resyncBranch(worktree, target, callbacks.onSync, cancel);
    cleanup.run();
    return result;
}

std::optional<IntegrationResult::CheckoutLeft>
WorktreeIntegrator::advanceTarget(const std::string& targetName, const std::string& root,
                                  const std::optional<std::string>& checkout, const std::string& base,
                                  const std::string& next, const std::stop_token& cancel) const {
    return advanceCheckout(git_, targetName, root, checkout, base, next, nullptr, cancel);
}

std::vector<std::string> WorktreeIntegrator::unmergedFiles(const Worktree& worktree, const GitRef& target,
                                                           std::stop_token cancel) const {
    const std::string& targetName = target.value;
    requireBranchName(targetName);
    const auto names = [&](Arguments revisions) {
        Arguments arguments{"diff", "--name-only",   "--find-renames", "--ignore-submodules=all",
                            "-z",   "--no-ext-diff", "--no-textconv"};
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
