#include "MorvaneCore/Trunk/SkerrowTrunk.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/PrivateFolderExclusion.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Text.h"
#include "SkerrowTrunkSupport.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using skerrow::Arguments;

constexpr std::string_view sessionTrailerKey = "Morvane-Session";

std::string joined(const Arguments& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

void requireBranchName(const std::string& name) {
    if (!GitRefName::isValid(name))
        throw GitError::baseResolutionFailed(name, "'" + name + "' is not a valid reference name.");
}

bool commitExists(const GitRunner& git, const std::string& root, const std::string& ref) {
    return skerrow::ranWithStatusZero(skerrow::tryRun(
        git, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"}, root));
}

enum class TrunkOnDisk { adopted, added };

// Everything of `ensureTrunk` that touches the disk, run while the caller holds the gate.
TrunkOnDisk putTrunkOnDisk(const GitRunner& git, const fs::path& rootPath, const fs::path& trunkPath,
                           const std::string& branch, const std::string& base) {
    std::error_code unreadable;
    // Whatever the entry is (a worktree's ".git" file, a clone's folder), git owns it: adopt it.
    if (fs::exists(trunkPath / ".git", unreadable)) {
        logInfo(LogCategory::skerrow, "skerrow ensureTrunk reuse path=" + trunkPath.string());
        return TrunkOnDisk::adopted;
    }

    // Checked before anything is made, so that a name from a setting is never read as an
    // option or a revision expression. The base only reaches git when the branch is new.
    requireBranchName(branch);
    const std::string root = rootPath.string();
    const std::string path = trunkPath.string();

    std::error_code ignored;
    fs::create_directories(trunkPath.parent_path(), ignored);
    // A worktree that was deleted by hand still holds its branch until it is pruned.
    try {
        git.run({"worktree", "prune"}, root);
    } catch (const GitError&) {
        logDroppedError(LogCategory::skerrow, "skerrow ensureTrunk could not prune worktrees of " + root);
    }

    Arguments add;
    if (commitExists(git, root, branch)) {
        add = {"worktree", "add", "--end-of-options", path, branch};
    } else {
        requireBranchName(base);
        add = {"worktree", "add", "-b", branch, "--end-of-options", path, base};
    }
    const GitCommandResult added = git.run(add, root);
    if (!added.ok()) {
        logError(LogCategory::skerrow, "skerrow ensureTrunk FAILED path=" + path + " stderr=" + added.stderr);
        throw GitError::commandFailed("git " + joined(add), added.status, added.stderr);
    }
    logNotice(LogCategory::skerrow,
              "skerrow ensureTrunk created path=" + path + " branch=" + branch + " base=" + base);
    // The trunk, and the summary kept beside it, lie in the repository's private folder: listed
    // in its exclude file they are no untracked files of the user's checkout. A trunk without
    // the entry still works, so a failure here costs the chat nothing.
    const std::string privateFolder = (rootPath / ".morvane").string();
    if (path.starts_with(privateFolder + "/")) {
        try {
            excludePrivateFolder(git, root);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::skerrow,
                            "skerrow ensureTrunk could not exclude the private folder of " + root);
        }
    }
    return TrunkOnDisk::added;
}

// git's output cut at `separator`, without the empty pieces.
std::vector<std::string> pieces(std::string_view text, char separator) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) found.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A numstat count; git writes "-" for a binary file, which adds nothing.
std::int64_t lineCount(std::string_view field) {
    if (field.empty() || field.size() > 18) return 0;
    std::int64_t value = 0;
    for (char c : field) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The standard output of a query's git run; a run that cannot start or times out reads as
// empty output, which every step takes for "nothing there".
std::string outputOf(const GitRunner& git, const Arguments& arguments, const std::string& root) {
    try {
        return git.run(arguments, root).stdout;
    } catch (const GitError&) {
        logDroppedError(LogCategory::skerrow, "skerrow sessionDiffStat git did not run in " + root);
        return {};
    }
}

DiffStat sessionShare(const GitRunner& git, const std::string& root, const std::string& trunkBranch,
                      const std::string& base, const std::string& session) {
    if (!GitRefName::isValid(trunkBranch) || !GitRefName::isValid(base)) return DiffStat::empty();
    if (!commitExists(git, root, trunkBranch)) return DiffStat::empty();

    // File names go back to git as paths, so they are read unquoted (NUL-separated) and handed
    // back as literal paths: a name with non-ASCII characters or one that looks like a glob
    // names that one file and nothing else.
    const std::vector<std::string> changed = pieces(
        outputOf(git,
                 {"diff", "--name-only", "-z", "--no-renames", "--end-of-options", base, trunkBranch, "--"},
                 root),
        '\0');
    if (changed.empty()) return DiffStat::empty();

    // Only the latest trunk commit of a file decides whose it is: a file another chat changed
    // afterwards is that chat's now.
    const std::string format =
        "--format=%(trailers:key=" + std::string(sessionTrailerKey) + ",valueonly,separator=%x2C)";
    std::vector<std::string> owned;
    for (const auto& file : changed) {
        const std::string trailers = text::trimmed(outputOf(
            git, {"--literal-pathspecs", "log", "-1", format, "--end-of-options", trunkBranch, "--", file},
            root));
        for (const auto& piece : pieces(trailers, ',')) {
            if (trimmedSpacesAndTabs(piece) == session) {
                owned.push_back(file);
                break;
            }
        }
    }
    if (owned.empty()) return DiffStat::empty();

    Arguments numstat = {"--literal-pathspecs", "diff", "--numstat", "--no-renames",
                         "--end-of-options",    base,   trunkBranch, "--"};
    numstat.insert(numstat.end(), owned.begin(), owned.end());
    DiffStat stat;
    stat.filesChanged = static_cast<std::int64_t>(owned.size());
    for (const auto& line : pieces(outputOf(git, numstat, root), '\n')) {
        const std::size_t firstTab = line.find('\t');
        if (firstTab == std::string::npos) continue;
        const std::size_t secondTab = line.find('\t', firstTab + 1);
        if (secondTab == std::string::npos) continue;
        const std::string_view view(line);
        stat.added += lineCount(view.substr(0, firstTab));
        stat.removed += lineCount(view.substr(firstTab + 1, secondTab - firstTab - 1));
    }
    return stat;
}

} // namespace

SkerrowTrunk::SkerrowTrunk(GitRunner git, asio::any_io_executor executor,
                           asio::any_io_executor blockingExecutor)
    : git_(std::move(git)), blocking_(blockingExecutor ? std::move(blockingExecutor) : executor) {
    if (!executor) throw std::invalid_argument("SkerrowTrunk needs an executor");
    strand_ = asio::make_strand(executor);
}

SkerrowTrunk::~SkerrowTrunk() = default;

SkerrowTrunk::StrandState& SkerrowTrunk::state() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    return state_;
}

// ---------------------------------------------------------------------------------------------
// The gate.

asio::awaitable<void> SkerrowTrunk::acquireGate(std::shared_ptr<SkerrowTrunk> self) {
    // The gate lives in the trunk, which the caller keeps alive through `self`.
    co_await self->state().gate.acquire();
}

void SkerrowTrunk::releaseGate() {
    state().gate.release();
}

// ---------------------------------------------------------------------------------------------
// The trunk worktree.

asio::awaitable<void> SkerrowTrunk::ensureTrunk(fs::path root, fs::path trunkPath, std::string trunkBranch,
                                                std::string base) {
    co_await onStrand(strand_, &ensureOnStrand, shared_from_this(), std::move(root), std::move(trunkPath),
                      std::move(trunkBranch), std::move(base));
}

asio::awaitable<void> SkerrowTrunk::ensureOnStrand(std::shared_ptr<SkerrowTrunk> self, fs::path root,
                                                   fs::path trunkPath, std::string trunkBranch,
                                                   std::string base) {
    const std::string key = trunkPath.string();
    if (self->state().ensured.contains(key)) co_return;

    co_await acquireGate(self);
    std::exception_ptr failure;
    try {
        // Another caller may have made it while this one waited.
        if (!self->state().ensured.contains(key)) {
            auto work = [git = self->git_, root, trunkPath, trunkBranch, base] {
                return putTrunkOnDisk(git, root, trunkPath, trunkBranch, base);
            };
            const TrunkOnDisk outcome = co_await runOn(self->blocking_, skerrow::blocking(std::move(work)));
            (void)outcome;
            self->state().ensured.insert(key);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    self->releaseGate();
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------
// Status queries.

asio::awaitable<bool> SkerrowTrunk::hasPendingWork(fs::path root, std::string trunkBranch, std::string base) {
    co_return co_await onStrand(strand_, &hasPendingWorkOnStrand, shared_from_this(), std::move(root),
                                std::move(trunkBranch), std::move(base));
}

// Reads refs and trees only, like the chat's share below.
asio::awaitable<bool> SkerrowTrunk::hasPendingWorkOnStrand(std::shared_ptr<SkerrowTrunk> self, fs::path root,
                                                           std::string trunkBranch, std::string base) {
    auto work = [git = self->git_, root = root.string(), trunkBranch, base] {
        // Names from settings reach git only once they are names, never as options.
        if (!GitRefName::isValid(trunkBranch) || !GitRefName::isValid(base)) return false;
        if (!commitExists(git, root, trunkBranch)) return false;
        const auto compared =
            skerrow::tryRun(git, {"diff", "--quiet", "--end-of-options", base, trunkBranch, "--"}, root);
        // Any failing comparison, a base that does not resolve included, reads as different.
        return compared && !compared->ok();
    };
    co_return co_await runOn(self->blocking_, skerrow::blocking(std::move(work)));
}

asio::awaitable<DiffStat> SkerrowTrunk::sessionDiffStat(fs::path root, std::string trunkBranch,
                                                        std::string base, SessionID session) {
    co_return co_await onStrand(strand_, &sessionDiffStatOnStrand, shared_from_this(), std::move(root),
                                std::move(trunkBranch), std::move(base), std::move(session));
}

// Reads refs and trees only, so it takes no gate and may run beside a landing that holds it.
asio::awaitable<DiffStat> SkerrowTrunk::sessionDiffStatOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                                fs::path root, std::string trunkBranch,
                                                                std::string base, SessionID session) {
    auto work = [git = self->git_, root = root.string(), trunkBranch, base, id = session.rawValue()] {
        try {
            return sessionShare(git, root, trunkBranch, base, id);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::skerrow, "skerrow sessionDiffStat failed in " + root);
            return DiffStat::empty();
        }
    };
    co_return co_await runOn(self->blocking_, skerrow::blocking(std::move(work)));
}

} // namespace morvane
