/*
 * Restores a trunk checkout and the `promote` worktree beside it after a restart, and keeps the
 * text summary stored next to them. `recover` hops to the strand, makes sure the trunk exists,
 * takes the gate, and hands the git work to the blocking executor as a lambda owning copies of
 * what it needs. That work commits leftover trunk changes first and then settles the promotion
 * worktree, and the gate is released afterwards. `CommitConfiguration` supplies the identity and
 * signing options for the recovery commit and must live until git has finished with them.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/Text.h"
#include "SkerrowTrunkSupport.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace skerrow {

namespace {

// The prefix match counts either value as a choice already made. {"-c", "commit.gpgsign=true"}
// matches on its second element, so the constructor appends nothing.
bool setsSigning(const std::vector<std::string>& flags) {
    for (const auto& flag : flags)
        if (flag.starts_with("commit.gpgsign=")) return true;
    return false;
}

} // namespace

// Missing or failing credentials do not stop construction. Whichever way it goes,
// `credentials_.flags` ends up with a `commit.gpgsign` setting, the configured one or the false
// added below.
CommitConfiguration::CommitConfiguration(const ProjectCloner::Credentials& credentials) {
    if (credentials.commit) {
        try {
            credentials_ = credentials.commit();
        } catch (const std::exception&) {
            // A commit without the configured identity still lands the work; it is unsigned.
            logDroppedError(LogCategory::skerrow, "skerrow commit configuration unavailable");
            credentials_ = ProjectCloner::CommitCredentials{};
        }
    }
    // The user's own git configuration may ask for signing with a key the engine cannot use
    // unattended; a trunk commit then goes unsigned rather than failing.
    if (!setsSigning(credentials_.flags))
        credentials_.flags.insert(credentials_.flags.end(), {"-c", "commit.gpgsign=false"});
}

// Cleanup is tied to lifetime, so callers keep the object in a local variable until the commit has
// returned. Key material removed earlier would be gone when git came to sign.
CommitConfiguration::~CommitConfiguration() {
    if (!credentials_.cleanup) return;
    try {
        // An exception leaving a destructor would terminate the process, so a failed removal is
        // logged instead.
        credentials_.cleanup();
    } catch (const std::exception&) {
        logDroppedError(LogCategory::skerrow, "skerrow could not remove commit key material");
    }
}

// The flags go first because git takes `-c` before the subcommand. With no credentials configured,
// {"commit", "-m", "x"} becomes {"-c", "commit.gpgsign=false", "commit", "-m", "x"}.
std::vector<std::string> CommitConfiguration::arguments(const std::vector<std::string>& command) const {
    std::vector<std::string> all = credentials_.flags;
    all.insert(all.end(), command.begin(), command.end());
    return all;
}

// A name present in both takes its value from `extra`; an empty `extra` yields the configured
// environment alone.
GitRunner::Environment CommitConfiguration::environment(const GitRunner::Environment& extra) const {
    GitRunner::Environment all = credentials_.env;
    for (const auto& [name, value] : extra)
        all.insert_or_assign(name, value);
    return all;
}

} // namespace skerrow

namespace {

constexpr std::string_view recoveryMessage = "skerrow: recovered uncommitted work after restart";
// The recovery commit carries no Morvane-Session trailer. A path whose latest trunk commit is a
// recovery therefore belongs to no chat in `lastLandedBy`, and promoting a session leaves it on
// the trunk.
constexpr std::string_view recoveryTrailer = "Morvane-Recovery: 1";

// "/p/trunk" gives "/p/trunk-summary", outside the checkout, so `git add -A` cannot pick it up.
// The path must have no trailing slash, since the parent of "/p/trunk/" is "/p/trunk" itself.
fs::path summaryFile(const fs::path& trunkPath) {
    return trunkPath.parent_path() / "trunk-summary";
}

// The recovery body, run while the caller holds the gate.
// An index lock that a killed git left behind would fail every later landing. Recovery runs at
// start-up, holding the gate, when no git of the trunk's can be running: a lock found then has
// no owner.
void removeStaleIndexLock(const GitRunner& git, const std::string& trunk) {
    std::string lock;
    try {
        // Git is asked for the location because in a linked worktree `.git` is a file and the
        // index lives elsewhere.
        const GitCommandResult found = git.run({"rev-parse", "--git-path", "index.lock"}, trunk);
        if (!found.ok()) return;
        lock = text::trimmed(found.stdout);
    } catch (const GitError&) {
        return;
    }
    if (lock.empty()) return;
    fs::path path(lock);
    // Git answers relative to the folder it ran in, not to this process's working directory.
    // ".git/index.lock" for "/p/trunk" becomes "/p/trunk/.git/index.lock".
    if (path.is_relative()) path = fs::path(trunk) / path;
    std::error_code failed;
    // `remove` returns false when there was no lock, which is the usual case, so only a real
    // removal is logged.
    if (!fs::remove(path, failed)) return;
    logNotice(LogCategory::skerrow, "skerrow recover removed a stale index lock path=" + path.string());
}

void recoverDirtyTrunk(const GitRunner& git, const ProjectCloner::Credentials& credentials,
                       const std::string& trunk) {
    // This comes first because aborting a merge, staging and committing each need to take the
    // index lock themselves.
    removeStaleIndexLock(git, trunk);
    try {
        // A merge the last run left half-done would otherwise be committed as it stands.
        git.run({"merge", "--abort"}, trunk);
    } catch (const GitError&) {
    }
    std::string status;
    try {
        // Porcelain output has a line for each change, untracked files included, and none for a
        // clean tree, so empty text means there is nothing to recover.
        status = text::trimmed(git.run({"status", "--porcelain"}, trunk).stdout);
    } catch (const GitError&) {
        logDroppedError(LogCategory::skerrow, "skerrow recover could not read the status of " + trunk);
        return;
    }
    if (status.empty()) return;
    try {
        // `-A` stages deletions and untracked files along with edits, so new files are part of the
        // recovered work.
        git.run({"add", "-A"}, trunk);
    } catch (const GitError&) {
    }
    const skerrow::CommitConfiguration config(credentials);
    const std::vector<std::string> commit =
        config.arguments({"commit", "-m", std::string(recoveryMessage), "--trailer",
                          std::string(recoveryTrailer), "--trailer", SkerrowTrunk::coauthorTrailer()});
    try {
        const GitCommandResult committed = git.run(commit, trunk, config.environment({}));
        if (committed.ok()) {
            logNotice(LogCategory::skerrow, "skerrow recovered dirty trunk path=" + trunk);
            return;
        }
        // The work stays in the checkout (staged) for the next start or the next landing.
        logError(LogCategory::skerrow,
                 "skerrow recover FAILED path=" + trunk + " stderr=" + committed.stderr);
    } catch (const GitError& error) {
        logError(LogCategory::skerrow, "skerrow recover FAILED path=" + trunk + " stderr=" + error.what());
    }
}

} // namespace

bool skerrow::settlePromoteWorktree(const GitRunner& git, const fs::path& promotePath) {
    std::error_code unreadable;
    if (!fs::exists(promotePath / ".git", unreadable)) return true;
    const std::string path = promotePath.string();
    // The message files lie in this worktree's own git directory, which for a linked worktree is
    // not under `promotePath`, so git has to name it.
    const auto gitDir = tryRun(git, {"rev-parse", "--absolute-git-dir"}, path);
    if (!ranWithStatusZero(gitDir)) return false;
    const fs::path folder(text::trimmed(gitDir->stdout));
    bool settled = true;
    for (const char* leftover : {"SQUASH_MSG", "MERGE_MSG", "MERGE_HEAD", "MERGE_MODE", "AUTO_MERGE"}) {
        std::error_code failed;
        fs::remove(folder / leftover, failed);
        // Removing a file that is not there sets no error, so an absent leftover does not count
        // against settling.
        if (failed) {
            settled = false;
            logError(LogCategory::skerrow,
                     "skerrow could not remove " + (folder / leftover).string() + ": " + failed.message());
        }
    }
    // Only our own promotions ever work here, so whatever a killed one left is dropped.
    settled = ranWithStatusZero(tryRun(git, {"reset", "--hard", "--quiet"}, path)) && settled;
    // The git call stands left of `&&` so that it runs even after an earlier step failed. The
    // doubled `f` lets clean remove nested repositories too; ignored files stay, as there is no
    // `-x`.
    settled = ranWithStatusZero(tryRun(git, {"clean", "-ffd", "--quiet"}, path)) && settled;
    return settled;
}

SkerrowTrunk::SkerrowTrunk(GitRunner git, asio::any_io_executor executor,
                           asio::any_io_executor blockingExecutor, Services services)
    : SkerrowTrunk(std::move(git), std::move(executor), std::move(blockingExecutor)) {
    services_ = std::move(services);
}

const std::string& SkerrowTrunk::coauthorTrailer() {
    // Built once on first use. Initialising a local static is thread-safe, which matters as
    // blocking work calls this off the strand.
    static const std::string trailer = "Co-authored-by: " + std::string(ProjectCloner::fallbackAuthorName) +
                                       " <" + std::string(ProjectCloner::fallbackAuthorEmail) + ">";
    return trailer;
}

asio::awaitable<void> SkerrowTrunk::recover(fs::path root, fs::path trunkPath, std::string trunkBranch,
                                            std::string base) {
    // `shared_from_this` keeps the trunk alive while the coroutine is suspended, so the object
    // must be owned by a shared pointer.
    co_await onStrand(strand_, &recoverOnStrand, shared_from_this(), std::move(root), std::move(trunkPath),
                      std::move(trunkBranch), std::move(base));
}

asio::awaitable<void> SkerrowTrunk::recoverOnStrand(std::shared_ptr<SkerrowTrunk> self, fs::path root,
                                                    fs::path trunkPath, std::string trunkBranch,
                                                    std::string base) {
    bool ensured = true;
    try {
        co_await ensureOnStrand(self, root, trunkPath, trunkBranch, base);
    } catch (const std::exception&) {
        ensured = false;
        logDroppedError(LogCategory::skerrow, "skerrow recover could not ensure " + trunkPath.string());
    }
    // Without a usable checkout there is nothing to repair, and the gate has not been taken yet,
    // so returning here leaves nothing to release.
    if (!ensured) {
        logError(LogCategory::skerrow, "skerrow recover ensure-failed path=" + trunkPath.string());
        co_return;
    }

    co_await acquireGate(self);
    auto work = [git = self->git_, credentials = self->services_.credentials, trunk = trunkPath.string(),
                 promote = trunkPath.parent_path() / "promote"] {
        // Caught separately so that a failure in the trunk still lets the promotion worktree be
        // settled.
        try {
            recoverDirtyTrunk(git, credentials, trunk);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::skerrow, "skerrow recover failed in " + trunk);
        }
        if (!settlePromoteWorktree(git, promote))
            logError(LogCategory::skerrow, "skerrow recover could not settle " + promote.string());
        return true;
    };
    try {
        const bool done = co_await runOn(self->blocking_, skerrow::blocking(std::move(work)));
        (void)done;
    } catch (const std::exception&) {
        logDroppedError(LogCategory::skerrow, "skerrow recover did not run in " + trunkPath.string());
    }
    // Reached after success and after a caught failure alike; a gate left held would block later
    // trunk work.
    self->releaseGate();
}

// ---------------------------------------------------------------------------------------------
// The trunk summary.

std::string SkerrowTrunk::changeSummary(const fs::path& trunkPath) const {
    std::ifstream in(summaryFile(trunkPath), std::ios::binary);
    // A summary that was never recorded and a file that cannot be opened both read as empty.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    // The local `text` does not hide the namespace, because a name before `::` is looked up among
    // namespaces and types only.
    return text::trimmed(text::repairedUTF8(text.str()));
}

void SkerrowTrunk::recordChangeSummary(const fs::path& trunkPath, std::string_view given) const {
    const fs::path file = summaryFile(trunkPath);
    const std::string text = text::trimmed(given);
    // Blank input clears the summary by deleting the file, which `changeSummary` then reads back
    // as empty.
    if (text.empty()) {
        std::error_code ignored;
        fs::remove(file, ignored);
        return;
    }
    // Written beside the summary and moved over it, so a reader never sees half of it.
    std::string pattern = (file.parent_path() / ".trunk-summary-XXXXXX").string();
    // `mkstemp` replaces the X's in place, so `pattern` holds the real file name from here on.
    // Sharing the summary's folder keeps the later rename within one filesystem.
    UniqueFd fd(::mkstemp(pattern.data()));
    if (!fd.valid()) {
        logDroppedError(LogCategory::skerrow, "skerrow could not write the trunk summary " + file.string() +
                                                  ": " + std::strerror(errno));
        return;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take fewer bytes than offered. If 4 of 10 are taken, the next round offers
        // the remaining 6 from offset 4.
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that a crash cannot leave the summary's name on data that never
    // reached the disk.
    const bool complete = written == text.size() && ::fsync(fd.get()) == 0;
    fd.reset();
    std::error_code failed;
    if (complete) fs::rename(pattern, file, failed);
    // On either failure the previous summary is still in place, and just the temporary file has to
    // go.
    if (!complete || failed) {
        std::error_code ignored;
        fs::remove(pattern, ignored);
        logDroppedError(LogCategory::skerrow, "skerrow could not write the trunk summary " + file.string());
    }
}

} // namespace morvane
