#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/OrphanedWorktrees.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/Text.h"
#include "SkerrowTrunkSupport.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using skerrow::Arguments;
using skerrow::ranWithStatusZero;
using skerrow::settlePromoteWorktree;
using skerrow::tryRun;

constexpr std::string_view promoteTrailer = "Morvane-Promote: 1";

std::vector<std::string> nulSeparated(std::string_view text) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) found.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

// The checkout (other than the promotion worktree) that has `base` checked out, if any; the
// failure text when that cannot be told.
struct BaseCheckout {
    std::optional<std::string> path;
    std::optional<std::string> failure;
};

BaseCheckout findBaseCheckout(const GitRunner& git, const std::string& folder, const std::string& base) {
    const auto listed = tryRun(git, {"worktree", "list", "--porcelain", "-z"}, folder);
    if (!listed) return {std::nullopt, "worktree list did not run"};
    if (!listed->ok()) return {std::nullopt, listed->stderr};
    const auto branches = parseWorktreeBranches(listed->stdout);
    const auto found = branches.find(base);
    if (found == branches.end()) return {};
    return {found->second, std::nullopt};
}

} // namespace

asio::awaitable<SkrPromoteResult> SkerrowTrunk::promote(fs::path root, fs::path trunkPath,
                                                        std::string trunkBranch, std::string base,
                                                        std::string message) {
    co_return co_await onStrand(strand_, &promoteOnStrand, shared_from_this(), std::move(root),
                                std::move(trunkPath), std::move(trunkBranch), std::move(base),
                                std::move(message));
}

SkerrowTrunk::PromoteCheckoutResolution SkerrowTrunk::resolvePromotionCheckout(const GitRunner& git,
                                                                               const std::string& root,
                                                                               const fs::path& trunkPath,
                                                                               const std::string& base) {
    const auto resolved = tryRun(git, {"rev-parse", "--verify", "--quiet", "refs/heads/" + base}, root);
    const std::string baseSHA = resolved ? text::trimmed(resolved->stdout) : std::string();
    if (baseSHA.empty()) return "base branch " + base + " does not exist";

    // The squash and the commit never happen in a checkout of the user's, not even one on the
    // base branch: there they would take in, or reset away, the user's uncommitted work.
    const fs::path promotePath = trunkPath.parent_path() / "promote";
    const std::string path = promotePath.string();
    std::error_code unreadable;
    if (fs::exists(promotePath / ".git", unreadable)) {
        settlePromoteWorktree(git, promotePath);
        // Grounded on the very commit the base advance compares against.
        const auto grounded = tryRun(git, {"checkout", "--force", "--detach", baseSHA}, path);
        if (!ranWithStatusZero(grounded))
            return "could not ground promote worktree at " + base + ": " +
                   (grounded ? grounded->stderr : std::string("git did not run"));
        tryRun(git, {"clean", "-ffd"}, path);
    } else {
        std::error_code ignored;
        fs::create_directories(promotePath.parent_path(), ignored);
        tryRun(git, {"worktree", "prune"}, root);
        const auto added =
            tryRun(git, {"worktree", "add", "--detach", "--end-of-options", path, baseSHA}, root);
        if (!ranWithStatusZero(added))
            return "could not create promote worktree at " + path + ": " +
                   (added ? added->stderr : std::string("git did not run"));
    }
    logNotice(LogCategory::skerrow, "skerrow promote via detached worktree path=" + path + " base=" + base);
    return PromoteCheckout{path, baseSHA};
}

std::optional<std::string> SkerrowTrunk::advanceBase(const GitRunner& git, const PromoteCheckout& checkout,
                                                     const std::string& base, const std::string& sha) {
    const std::string failure = "could not advance " + base + " to " + sha + ": ";
    if (sha.empty()) return failure + "the promotion commit could not be read";

    const BaseCheckout onBase = findBaseCheckout(git, checkout.path, base);
    // Without knowing whether a checkout has the base, moving the ref could pull it out from
    // under that checkout.
    if (onBase.failure) return failure + *onBase.failure;

    if (!onBase.path) {
        // Moves the ref only while it still names the commit the promotion started from.
        const auto updated =
            tryRun(git, {"update-ref", "refs/heads/" + base, sha, checkout.baseSHA}, checkout.path);
        if (!updated) return failure + "update-ref did not run";
        if (!updated->ok()) return failure + updated->stderr;
        return std::nullopt;
    }

    // A checkout on the base is only fast-forwarded: its own changes are carried along or, when
    // they are in the way, make git refuse without touching anything. A fast-forward alone
    // would also follow a base that was moved back meanwhile, so the start commit is checked
    // first, as the compare-and-swap does.
    const std::string& folder = *onBase.path;
    const auto now = tryRun(git, {"rev-parse", "--verify", "--quiet", "refs/heads/" + base}, folder);
    if (!now) return failure + "rev-parse did not run";
    const std::string current = text::trimmed(now->stdout);
    if (current != checkout.baseSHA)
        return failure + base + " is at " + (current.empty() ? std::string("nothing") : current) +
               " but expected " + checkout.baseSHA + "\n";
    // Never an automatic stash: the user's work is not to be set aside, not even for a moment.
    const auto merged =
        tryRun(git, {"merge", "--ff-only", "--no-autostash", "--end-of-options", sha}, folder);
    if (!merged) return failure + "merge did not run";
    if (!merged->ok()) return failure + merged->stderr;
    return std::nullopt;
}

asio::awaitable<SkrPromoteResult> SkerrowTrunk::promoteOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                                fs::path root, fs::path trunkPath,
                                                                std::string trunkBranch, std::string base,
                                                                std::string message) {
    // Names from settings reach git only as full branch refs, and only once they are names.
    for (const std::string* name : {&base, &trunkBranch})
        if (!GitRefName::isValid(*name))
            co_return SkrPromoteResult::failed("'" + *name + "' is not a valid branch name");

    try {
        co_await acquireGate(self);
    } catch (const boost::system::system_error&) {
        co_return SkrPromoteResult::failed("the promotion was cancelled while waiting for the trunk");
    }

    auto work = [self, git = self->git_, credentials = self->services_.credentials, root = root.string(),
                 trunkPath, trunkBranch, base, message] {
        const std::string baseRef = "refs/heads/" + base;
        const std::string trunkRef = "refs/heads/" + trunkBranch;

        auto resolution = resolvePromotionCheckout(git, root, trunkPath, base);
        if (const auto* reason = std::get_if<std::string>(&resolution))
            return SkrPromoteResult::failed(*reason);
        const PromoteCheckout checkout = std::get<PromoteCheckout>(resolution);
        const std::string& cp = checkout.path;
        // A squash leaves SQUASH_MSG behind whether or not anything is committed after it.
        const auto cleanUp = [&] { settlePromoteWorktree(git, cp); };

        if (ranWithStatusZero(tryRun(git, {"diff", "--quiet", checkout.baseSHA, trunkRef, "--"}, cp)))
            return SkrPromoteResult::nothingToPromote();

        const auto squash = tryRun(git, {"merge", "--squash", "--end-of-options", trunkRef}, cp);
        if (!squash) return SkrPromoteResult::failed("git did not run");
        if (!squash->ok()) {
            // Read unquoted: a conflicted name is reported exactly as it is.
            const auto unmerged = tryRun(git, {"diff", "--name-only", "--diff-filter=U", "-z"}, cp);
            const std::vector<std::string> paths =
                unmerged ? nulSeparated(unmerged->stdout) : std::vector<std::string>{};
            if (!paths.empty()) {
                cleanUp();
                std::string joined;
                for (const auto& path : paths)
                    joined += (joined.empty() ? "" : ",") + path;
                logError(LogCategory::skerrow, "skerrow promote CONFLICT base=" + base + " files=" + joined);
                return SkrPromoteResult::conflicted(paths);
            }
            if (ranWithStatusZero(tryRun(git, {"diff", "--cached", "--quiet"}, cp))) {
                cleanUp();
                const std::string reason =
                    squash->stderr.empty() ? "merge --squash failed with no changes staged" : squash->stderr;
                logError(LogCategory::skerrow, "skerrow promote MERGE-FAIL base=" + base + " why=" + reason);
                return SkrPromoteResult::failed(reason);
            }
            logInfo(
                LogCategory::skerrow,
                "skerrow promote: squash reported conflicts, all auto-resolved via rerere; committing staged "
                "resolution. base=" +
                    base);
        }

        if (ranWithStatusZero(tryRun(git, {"diff", "--cached", "--quiet"}, cp))) {
            cleanUp();
            return SkrPromoteResult::nothingToPromote();
        }

        const skerrow::CommitConfiguration config(credentials);
        const auto committed =
            tryRun(git,
                   config.arguments({"commit", "-m", message, "--trailer", std::string(promoteTrailer),
                                     "--trailer", SkerrowTrunk::coauthorTrailer()}),
                   cp, config.environment({}));
        if (!committed) {
            cleanUp();
            return SkrPromoteResult::failed("commit failed");
        }
        if (!committed->ok()) {
            cleanUp();
            return SkrPromoteResult::failed(committed->stderr);
        }

        const auto head = tryRun(git, {"rev-parse", "HEAD"}, cp);
        const std::string sha = head ? text::trimmed(head->stdout) : std::string();

        if (auto failure = advanceBase(git, checkout, base, sha)) {
            cleanUp();
            return SkrPromoteResult::failed(*failure);
        }

        // The trunk goes on from the promoted state. Its merge commit is signed or explicitly
        // unsigned like the promotion's, and the agents' uncommitted work in the trunk is never
        // stashed: a merge it would be in the way of is refused, not forced.
        const std::string trunk = trunkPath.string();
        const auto resynced = tryRun(
            git, config.arguments({"merge", "--no-edit", "--no-autostash", "--end-of-options", baseRef}),
            trunk, config.environment({}));
        if (!ranWithStatusZero(resynced)) {
            tryRun(git, {"merge", "--abort"}, trunk);
            logNotice(LogCategory::skerrow,
                      "skerrow promote resync skipped (trunk left clean at HEAD) base=" + base);
        }

        self->recordChangeSummary(trunkPath, "");
        logNotice(LogCategory::skerrow, "skerrow promote base=" + base + " sha=" + sha);
        return SkrPromoteResult::promoted(sha);
    };

    std::optional<SkrPromoteResult> result;
    try {
        result = co_await runOn(self->blocking_, skerrow::blocking(std::move(work)));
    } catch (const std::exception& error) {
        logDroppedError(LogCategory::skerrow, "skerrow promote failed");
        result = SkrPromoteResult::failed(std::string("the promotion failed: ") + error.what());
    }
    self->releaseGate();
    co_return std::move(*result);
}

} // namespace morvane
