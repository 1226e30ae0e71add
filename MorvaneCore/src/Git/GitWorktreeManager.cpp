#include "MorvaneCore/Git/GitWorktreeManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <system_error>

#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Git/PrivateFolderExclusion.h"
#include "MorvaneCore/Git/ShipJournal.h"
#include "MorvaneCore/Git/TrustedHooks.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Store/Slug.h"
#include "MorvaneProtocol/Text.h"
#include "UnfollowedRemoval.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr int maxCandidates = 1000;
constexpr std::string_view branchPrefix = "morvane/";
constexpr std::string_view excludeEntry = ".morvane/";

// Path-component joining: a trailing slash on the left part does not double.
std::string joinedPath(std::string_view base, std::string_view component) {
    std::string out(base);
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    if (out.empty()) return std::string(component);
    if (out.back() != '/') out.push_back('/');
    out.append(component);
    return out;
}

std::string canonicalKey(const std::string& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? fs::path(path).lexically_normal().string() : resolved.string();
}

std::string_view trimmedLine(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Names being allocated and added right now, across every manager of the process. A name is
// held from before its folder and branch are checked until its `git worktree add` has ended,
// so a second creation can neither pick it meanwhile nor have its clean-up run on it.
class NameReservations {
public:
    static NameReservations& shared() {
        static NameReservations reservations;
        return reservations;
    }

    bool tryReserve(const std::string& pathKey, const std::string& branchKey) {
        std::lock_guard lock(mutex_);
        if (paths_.contains(pathKey) || branches_.contains(branchKey)) return false;
        paths_.insert(pathKey);
        branches_.insert(branchKey);
        return true;
    }

    void release(const std::string& pathKey, const std::string& branchKey) {
        std::lock_guard lock(mutex_);
        paths_.erase(pathKey);
        branches_.erase(branchKey);
    }

private:
    std::mutex mutex_;
    std::set<std::string> paths_;
    std::set<std::string> branches_;
};

class Reservation {
public:
    Reservation(std::string pathKey, std::string branchKey)
        : pathKey_(std::move(pathKey)), branchKey_(std::move(branchKey)) {}
    Reservation(Reservation&& other) noexcept
        : pathKey_(std::move(other.pathKey_)), branchKey_(std::move(other.branchKey_)), held_(other.held_) {
        other.held_ = false;
    }
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() {
        if (held_) NameReservations::shared().release(pathKey_, branchKey_);
    }

private:
    std::string pathKey_;
    std::string branchKey_;
    bool held_ = true;
};

// Repositories with a `git worktree add` running, across every manager of the process. Two adds
// in one repository at once race inside git on the files they share (the common folder's
// worktree list, refs, config) and one of them now and then fails, so adds of one repository
// take turns; adds of different repositories still run at once. Keyed by the canonical common
// git folder, which every worktree of a repository shares whatever path it was reached by.
class WorktreeAddTurns {
public:
    static WorktreeAddTurns& shared() {
        static WorktreeAddTurns turns;
        return turns;
    }

    class Turn {
    public:
        explicit Turn(std::string key) : key_(std::move(key)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { shared().end(key_); }

    private:
        std::string key_;
    };

    // Waits for the repository's running add to end; a stop request ends the wait with
    // GitRunCancelled.
    Turn take(const std::string& key, const std::stop_token& cancel) {
        std::unique_lock lock(mutex_);
        if (!ended_.wait(lock, cancel, [&] { return !running_.contains(key); })) throw GitRunCancelled();
        running_.insert(key);
        return Turn(key);
    }

private:
    void end(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            running_.erase(key);
        }
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable_any ended_;
    std::set<std::string> running_;
};

// The repository's common git folder, absolute; none when git cannot tell.
std::optional<std::string> commonGitDir(const GitRunner& git, const std::string& root,
                                        const std::stop_token& cancel) {
    const auto result =
        git.run({"rev-parse", "--git-common-dir"}, root, {}, GitRunner::defaultTimeout, cancel);
    if (!result.ok()) return std::nullopt;
    std::string common = text::trimmed(result.stdout);
    if (common.empty()) return std::nullopt;
    if (!common.starts_with("/")) common = joinedPath(root, common);
    return common;
}

// The whole file, bytes as they are; empty when there is none. A file that exists but cannot
// be read raises, so that it is never replaced by a version without its lines.
std::string existingContents(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::permission_denied));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
    return text;
}

// Writes through a temporary file in the same folder and renames it over the target, so that
// a reader sees the old or the new text, never a part. The target's permissions are kept.
void writeAtomically(const fs::path& target, std::string_view text) {
    std::string pattern = (target.parent_path() / (target.filename().string() + ".morvane-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw fs::filesystem_error("cannot create", pattern, std::error_code(errno, std::generic_category()));
    auto fail = [&](const char* what) {
        const std::error_code code(errno, std::generic_category());
        ::close(fd);
        ::unlink(pattern.c_str());
        throw fs::filesystem_error(what, target, code);
    };
    struct stat existing {};
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    if (::fchmod(fd, mode) != 0) fail("cannot set permissions of");
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot write");
    if (::close(fd) != 0) {
        const std::error_code code(errno, std::generic_category());
        ::unlink(pattern.c_str());
        throw fs::filesystem_error("cannot write", target, code);
    }
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        const std::error_code code(errno, std::generic_category());
        ::unlink(pattern.c_str());
        throw fs::filesystem_error("cannot replace", target, code);
    }
}

// The private folder git made for `worktree` when the sandbox rewrote its records so that the
// repository no longer names the worktree there: the one the worktree's ".git" names, else the
// one named after the worktree's folder, as git names it. Only a real folder directly in the
// common folder's "worktrees" counts, never a locked one (a worktree on a disk that is away),
// and never one whose "gitdir" leads to another worktree whose ".git" names it back: that one
// is another chat's, which this sandbox cannot write. None when there is no such folder.
std::optional<std::string> strandedPrivateFolder(const std::string& root, const std::string& worktree) {
    const std::optional<std::string> common = GitDirResolver::commonDir(root);
    if (!common) return std::nullopt;
    const std::string records = *common + "/worktrees";
    const std::string tree = GitDirResolver::standardised(worktree);
    std::vector<std::string> candidates;
    std::error_code error;
    const fs::path pointer = fs::path(tree) / ".git";
    if (fs::is_regular_file(fs::symlink_status(pointer, error)))
        if (auto named = GitDirResolver::parseGitdirPointer(existingContents(pointer), tree))
            candidates.push_back(std::move(*named));
    candidates.push_back(records + "/" + fs::path(tree).filename().string());
    for (const std::string& candidate : candidates) {
        if (fs::path(candidate).parent_path().string() != records) continue;
        if (!fs::is_directory(fs::symlink_status(candidate, error))) continue;
        if (fs::exists(fs::symlink_status(fs::path(candidate) / "locked", error))) continue;
        const fs::path record = fs::path(candidate) / "gitdir";
        const std::string named = fs::is_regular_file(fs::symlink_status(record, error))
                                      ? text::trimmed(existingContents(record))
                                      : std::string();
        if (!named.empty()) {
            const fs::path recordedPointer =
                fs::path(named).is_absolute() ? fs::path(named) : fs::path(candidate) / named;
            const std::string owner = GitDirResolver::standardised(recordedPointer.parent_path().string());
            if (owner != tree && GitDirResolver::pointerNames(owner, candidate)) continue;
        }
        return candidate;
    }
    return std::nullopt;
}

} // namespace

struct GitWorktreeManager::Allocation {
    std::string path;
    std::string branch;
    Reservation reservation;
};

GitWorktreeManager::GitWorktreeManager(GitRunner git, Clock now, ProjectCloner::Credentials credentials,
                                       std::optional<std::filesystem::path> shipJournals)
    : git(std::move(git)), now(now ? std::move(now) : Clock([] { return Date::now(); })),
      cloner_(this->git, std::move(credentials)),
      journal_(shipJournals ? std::make_shared<const ShipJournal>(std::move(*shipJournals)) : nullptr) {}

GitRunner GitWorktreeManager::worktreeGit(const Worktree& worktree, const Project& project) const {
    if (GitDirResolver::standardised(worktree.path) == GitDirResolver::standardised(project.rootPath))
        return git;
    auto confinement = GitDirResolver::worktreeConfinement(project.rootPath, worktree.path);
    if (!confinement) throw GitError::notAGitRepo(worktree.path);
    return git.confinedTo(std::move(*confinement));
}

WorktreeIntegrator GitWorktreeManager::worktreeIntegrator(const Worktree& worktree,
                                                          const Project& project) const {
    return WorktreeIntegrator(worktreeGit(worktree, project), cloner_.credentials.commit, journal_);
}

WorktreeIntegrator GitWorktreeManager::shipIntegrator(const Worktree& worktree, const Project& project,
                                                      const TrustedHooks& hooks) const {
    return WorktreeIntegrator(worktreeGit(worktree, project).withHooksFrom(hooks.folder()),
                              cloner_.credentials.commit, journal_);
}

GitRunner GitWorktreeManager::hookedGit(const Project& project, const std::stop_token& cancel) const {
    return git.withHooksFrom(TrustedHooks::of(git, project.rootPath, cancel).folder());
}

WorktreeStatus GitWorktreeManager::status(const Worktree& worktree, const Project& project,
                                          std::stop_token cancel) {
    return WorktreeChanges(worktreeGit(worktree, project)).status(worktree, std::move(cancel));
}

Diff GitWorktreeManager::diff(const Worktree& worktree, const Project& project, DiffOptions options,
                              std::stop_token cancel) {
    return WorktreeChanges(worktreeGit(worktree, project)).diff(worktree, options, std::move(cancel));
}

std::vector<std::string> GitWorktreeManager::unmergedFiles(const Worktree& worktree, const Project& project,
                                                           const GitRef& target, std::stop_token cancel) {
    return worktreeIntegrator(worktree, project).unmergedFiles(worktree, target, std::move(cancel));
}

void GitWorktreeManager::finalize(const Worktree& worktree, const Project& project,
                                  const CommitOption& commit, const std::function<void()>& onCommit,
                                  std::stop_token cancel) {
    worktreeIntegrator(worktree, project).finalize(worktree, commit, onCommit, std::move(cancel));
}

IntegrationResult GitWorktreeManager::integrate(const Worktree& worktree, const Project& project,
                                                const GitRef& target, IntegrationStrategy strategy,
                                                const std::optional<std::string>& message,
                                                const WorktreeIntegrator::Callbacks& callbacks,
                                                std::stop_token cancel) {
    const TrustedHooks hooks = TrustedHooks::of(git, project.rootPath, cancel);
    IntegrationResult result =
        shipIntegrator(worktree, project, hooks)
            .integrate(worktree, project, target, strategy, message, callbacks, cancel);
    hooks.noteShipped();
    return result;
}

IntegrationResult GitWorktreeManager::finalizeAndIntegrate(const Worktree& worktree, const Project& project,
                                                           const CommitOption& commit,
                                                           const std::function<void()>& onCommit,
                                                           const GitRef& target, IntegrationStrategy strategy,
                                                           const std::optional<std::string>& message,
                                                           const WorktreeIntegrator::Callbacks& callbacks,
                                                           std::stop_token cancel) {
    const TrustedHooks hooks = TrustedHooks::of(git, project.rootPath, cancel);
    IntegrationResult result = shipIntegrator(worktree, project, hooks)
                                   .finalizeAndIntegrate(worktree, project, commit, onCommit, target,
                                                         strategy, message, callbacks, cancel);
    hooks.noteShipped();
    return result;
}

Worktree GitWorktreeManager::create(const SessionID& session, const Project& project, const GitRef& base,
                                    std::string_view slug, std::stop_token cancel) {
    const std::string& root = project.rootPath;
    const std::string& baseName = base.value;
    const GitRunner hooked = hookedGit(project, cancel);
    auto run = [&](const std::vector<std::string>& arguments) {
        return hooked.run(arguments, root, {}, GitRunner::defaultTimeout, cancel);
    };

    // Checked before anything is made, so that a bad name leaves no trace.
    if (!GitRefName::isValid(baseName))
        throw GitError::baseResolutionFailed(baseName, "'" + baseName + "' is not a valid reference name.");

    if (!run({"rev-parse", "--show-toplevel"}).ok()) cloner_.initRepo(root, base, cancel);

    auto verify = [&] { return run({"rev-parse", "--verify", "--end-of-options", baseName + "^{commit}"}); };
    GitCommandResult resolved = verify();
    if (!resolved.ok()) {
        // A name with "/" is taken as already naming a remote branch (or a hierarchical local
        // one); only plain names are looked up on the remotes.
        if (baseName.find('/') != std::string::npos)
            throw GitError::baseResolutionFailed(baseName, resolved.stderr);
        const auto remoteRef = remoteTrackingRef(baseName, root, cancel);
        if (!remoteRef) throw GitError::baseResolutionFailed(baseName, resolved.stderr);
        try {
            run({"branch", "--track", "--end-of-options", baseName, *remoteRef});
        } catch (const GitError&) {
        }
        resolved = verify();
        if (!resolved.ok()) throw GitError::baseResolutionFailed(baseName, resolved.stderr);
    }
    const std::string baseSHA = text::trimmed(resolved.stdout);

    const std::string worktreeBase = project.resolvedWorktreeBase();
    fs::create_directories(worktreeBase);

    // A missing exclude entry only makes the worktrees show as untracked files of the user's
    // checkout; it is no reason to refuse the chat its worktree.
    try {
        excludeMorvaneDir(root, worktreeBase, cancel);
    } catch (const GitRunCancelled&) {
        throw;
    } catch (const std::exception&) {
        logDroppedError(LogCategory::git, "Could not exclude the worktree folder in " + root);
    }

    const std::string name = Slug::sanitize(slug, "session");
    Allocation allocation = allocate(name, worktreeBase, root, cancel);

    // Clean-up runs even after a cancellation, and only ever on the reserved folder and
    // branch; whatever is found there was made by this creation's own add.
    auto cleanUp = [&] {
        auto attempt = [&](const std::vector<std::string>& arguments) {
            try {
                hooked.run(arguments, root, {}, GitRunner::defaultTimeout);
            } catch (const std::exception&) {
                logDroppedError(LogCategory::git,
                                "Could not clean up after a failed worktree add in " + root);
            }
        };
        if (isStrictlyInside(worktreeBase, allocation.path))
            attempt({"worktree", "remove", "--force", allocation.path});
        attempt({"branch", "-D", allocation.branch});
    };

    // The turn covers the clean-up too: `worktree remove` edits the same shared files.
    const std::string repositoryKey = canonicalKey(commonGitDir(git, root, cancel).value_or(root));
    const auto turn = WorktreeAddTurns::shared().take(repositoryKey, cancel);
    GitCommandResult added;
    try {
        added =
            run({"worktree", "add", "-b", allocation.branch, "--end-of-options", allocation.path, baseSHA});
    } catch (...) {
        cleanUp();
        throw;
    }
    if (!added.ok()) {
        cleanUp();
        throw GitError::commandFailed("git worktree add " + allocation.path, added.status, added.stderr);
    }
    return Worktree{session, allocation.path, allocation.branch, baseSHA, now()};
}

bool GitWorktreeManager::branchExists(std::string_view branch, const Project& project,
                                      std::stop_token cancel) {
    if (!GitRefName::isValid(branch)) return false;
    return git
        .run({"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(branch)}, project.rootPath, {},
             GitRunner::defaultTimeout, std::move(cancel))
        .ok();
}

void GitWorktreeManager::restore(const Worktree& worktree, const Project& project, std::stop_token cancel) {
    const std::string& root = project.rootPath;
    // A dangling link counts as something: git could not add the folder there either.
    std::error_code error;
    if (fs::exists(fs::symlink_status(worktree.path, error))) return;

    // Clears git's record of the removed folder, which would otherwise refuse the add.
    worktree_steps::pruneIgnoringFailure(git, root, cancel);

    fs::create_directories(fs::path(worktree.path).parent_path());
    const auto added = hookedGit(project, cancel)
                           .run({"worktree", "add", "--end-of-options", worktree.path, worktree.branch}, root,
                                {}, GitRunner::defaultTimeout, cancel);
    if (!added.ok())
        throw GitError::commandFailed("git worktree add " + worktree.path + " " + worktree.branch,
                                      added.status, added.stderr);
}

void GitWorktreeManager::discard(const Worktree& worktree, const Project& project, bool force,
                                 std::stop_token cancel) {
    const std::string& root = project.rootPath;
    if (!force) checkBranchDeletable(worktree.branch, root, cancel);
    // Without --force git checks the folder with a `git status` of its own there, by the private
    // folder's "commondir", which the sandbox can point at a configuration of its own: only a
    // record that leads back to the repository is handed to it (else NotAGitRepo), and that
    // status runs with the settings of a confined run, which it inherits. git also refuses a
    // folder whose ".git" no longer names that record; such a folder is no worktree of this
    // repository any more, as every other operation here reads it.
    std::error_code error;
    GitRunner::Environment settings;
    if (!force && fs::exists(fs::symlink_status(worktree.path, error))) {
        const GitRunner confined = worktreeGit(worktree, project);
        const auto confinement = GitDirResolver::worktreeConfinement(root, worktree.path);
        if (confinement && !GitDirResolver::pointerNames(worktree.path, confinement->gitDir))
            throw GitError::notAGitRepo(worktree.path);
        settings = confined.worktreeSettings({}, cancel);
    }
    std::vector<std::string> remove{"worktree", "remove"};
    if (force) remove.emplace_back("--force");
    remove.insert(remove.end(), {"--end-of-options", worktree.path});
    const GitRunner hooked = hookedGit(project, cancel);
    const auto removed = hooked.run(remove, root, settings, GitRunner::defaultTimeout, cancel);
    if (!removed.ok()) {
        if (!force) throw GitError::commandFailed("git worktree remove", removed.status, removed.stderr);
        // git refuses a folder whose ".git" no longer leads back to its record, and a record
        // whose "gitdir" or "commondir" the sandbox rewrote. The folder goes when the
        // repository's own record names it, or when the private folder git made for it is left
        // stranded, which then goes too: both without following a link, since the sandbox may
        // still be writing there. git then forgets the record as it does for any folder that is
        // gone.
        const bool recorded = GitDirResolver::worktreeConfinement(root, worktree.path).has_value();
        const std::optional<std::string> stranded =
            recorded ? std::nullopt : strandedPrivateFolder(root, worktree.path);
        if (recorded || stranded) unfollowed_removal::removeTree(worktree.path);
        if (stranded) unfollowed_removal::removeTree(*stranded);
        worktree_steps::pruneIgnoringFailure(git, root, cancel);
    }
    const auto deleted = hooked.run({"branch", force ? "-D" : "-d", "--end-of-options", worktree.branch},
                                    root, {}, GitRunner::defaultTimeout, cancel);
    if (!deleted.ok() && !force)
        throw GitError::commandFailed("git branch -d " + worktree.branch, deleted.status, deleted.stderr);
    if (!force) return;
    // A forced discard succeeds only once the folder, its record and the branch are all gone.
    if (fs::exists(fs::symlink_status(worktree.path, error)))
        throw GitError::commandFailed("git worktree remove --force " + worktree.path, removed.status,
                                      removed.stderr.empty() ? "The worktree folder could not be removed.\n"
                                                             : removed.stderr);
    if (GitDirResolver::worktreeConfinement(root, worktree.path))
        throw GitError::commandFailed("git worktree prune", 128,
                                      "git still records the worktree " + worktree.path + ".\n");
    if (branchExists(worktree.branch, project, cancel))
        throw GitError::commandFailed("git branch -D " + worktree.branch, deleted.status, deleted.stderr);
}

std::optional<std::string> GitWorktreeManager::remoteTrackingRef(const std::string& branch,
                                                                 const std::string& root,
                                                                 const std::stop_token& cancel) const {
    std::vector<std::string> remotes{"origin"};
    for (std::string& name : GitRepositoryProbe{git}.remoteNames(root, cancel))
        if (std::find(remotes.begin(), remotes.end(), name) == remotes.end())
            remotes.push_back(std::move(name));
    for (const auto& remote : remotes) {
        const std::string ref = remote + "/" + branch;
        try {
            if (git.run({"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"}, root, {},
                        GitRunner::defaultTimeout, cancel)
                    .ok())
                return ref;
        } catch (const GitError&) {
        }
    }
    return std::nullopt;
}

void GitWorktreeManager::excludeMorvaneDir(const std::string& root, const std::string& worktreeBase,
                                           const std::stop_token& cancel) const {
    const std::string privateFolder = joinedPath(root, ".morvane");
    if (worktreeBase != privateFolder && !worktreeBase.starts_with(privateFolder + "/")) return;
    excludePrivateFolder(git, root, cancel);
}

void excludePrivateFolder(const GitRunner& git, const std::string& root, const std::stop_token& cancel) {
    const auto common = commonGitDir(git, root, cancel);
    if (!common) return;
    const fs::path info = fs::path(*common) / "info";
    const fs::path exclude = info / "exclude";

    // The git folder is written from inside a sandbox too, so a link where "info" or its exclude
    // file should be leads wherever the sandbox pointed it: the entry is never written through
    // one. A link in place of the folder goes; a linked exclude file is replaced by a file of its
    // own holding what its target said (when that is a plain file), the target left as it was.
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(info, error))) {
        logNotice(LogCategory::git, "Replaced the link " + info.string() + " with a folder");
        fs::remove(info);
    }
    const bool linked = fs::is_symlink(fs::symlink_status(exclude, error));
    std::string contents = !linked                               ? existingContents(exclude)
                           : fs::is_regular_file(exclude, error) ? existingContents(exclude)
                                                                 : std::string();
    bool listed = false;
    for (auto line : worktree_steps::nonEmptyLines(contents))
        listed = listed || trimmedLine(line) == excludeEntry;
    if (listed && !linked) return;

    if (::mkdir(info.c_str(), 0755) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot create", info, std::error_code(errno, std::generic_category()));
    if (!listed) {
        if (!contents.empty() && contents.back() != '\n') contents += '\n';
        contents += excludeEntry;
        contents += '\n';
    }
    if (linked)
        logNotice(LogCategory::git, "Replaced the link " + exclude.string() + " with a file of its own");
    // The rename replaces a link itself, never its target.
    writeAtomically(exclude, contents);
}

GitWorktreeManager::Allocation GitWorktreeManager::allocate(const std::string& slug,
                                                            const std::string& worktreeBase,
                                                            const std::string& root,
                                                            const std::stop_token& cancel) const {
    const std::string repositoryKey = canonicalKey(root);
    for (int n = 1; n <= maxCandidates; ++n) {
        const std::string candidate = n == 1 ? slug : slug + "-" + std::to_string(n);
        const std::string branch = std::string(branchPrefix) + candidate;
        const std::string path = joinedPath(worktreeBase, safePathComponent(candidate));
        const std::string pathKey = canonicalKey(path);
        const std::string branchKey = repositoryKey + '\0' + branch;
        if (!NameReservations::shared().tryReserve(pathKey, branchKey)) continue;
        Reservation reservation(pathKey, branchKey);

        // Checked while reserved: a creation that held the name before has finished its add,
        // so what it made is visible here. The folder first: it costs no git run.
        std::error_code error;
        if (fs::exists(fs::symlink_status(path, error))) continue;
        const bool branchTaken = git.run({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, root,
                                         {}, GitRunner::defaultTimeout, cancel)
                                     .ok();
        if (!branchTaken) return Allocation{path, branch, std::move(reservation)};
    }
    throw GitError::worktreeExists(joinedPath(worktreeBase, slug));
}

} // namespace morvane
