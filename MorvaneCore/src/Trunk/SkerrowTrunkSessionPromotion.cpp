// Promoting one chat's share of the trunk: the paths whose latest trunk commit names the chat,
// squashed onto the base in the promotion worktree, the rest left on the trunk.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "MorvaneCore/Git/GitRefName.h"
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
using skerrow::tryRun;

// git's output cut at `separator`, without the empty pieces.
std::vector<std::string> sessionPromotionPieces(std::string_view text, char separator) {
    // Cutting "a,,b" at ',' gives "a" and "b": the second round finds its separator at its own
    // start and adds nothing. A trailing separator adds nothing either.
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) found.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

std::string_view sessionPromotionTrimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\f\v";
    // Blank text returns early because there is no last character to measure to. For " S-1 " the
    // first and last positions are 1 and 3, giving a length of 3.
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// For log lines only; a comma inside a file name is not escaped.
std::string sessionPromotionJoined(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& path : paths)
        joined += (joined.empty() ? "" : ",") + path;
    return joined;
}

// Whether the latest trunk commit that touched `path` names `session` among its chats.
bool lastLandedBy(const GitRunner& git, const std::string& folder, const std::string& trunkRef,
                  const std::string& path, const std::string& session) {
    // `-1` makes the latest commit decide alone: if S-1 and then S-2 landed the same file, it
    // counts as S-2's. Several chats on one commit come back joined by commas, written `%x2C`
    // because a plain comma would separate the format's own options.
    const auto logged =
        tryRun(git,
               {"log", "-1", "--format=%(trailers:key=Morvane-Session,valueonly,separator=%x2C)",
                "--end-of-options", trunkRef, "--", path},
               folder, skerrow::literalPaths);
    if (!logged) return false;
    // Whole pieces are compared, so "S-1" does not claim a commit that names "S-10".
    for (const auto& piece : sessionPromotionPieces(text::trimmed(logged->stdout), ','))
        if (sessionPromotionTrimmed(piece) == session) return true;
    return false;
}

} // namespace

asio::awaitable<SkrPromoteResult> SkerrowTrunk::promoteSession(fs::path root, fs::path trunkPath,
                                                               std::string trunkBranch, std::string base,
                                                               SessionID session, std::string message) {
    co_return co_await onStrand(strand_, &promoteSessionOnStrand, shared_from_this(), std::move(root),
                                std::move(trunkPath), std::move(trunkBranch), std::move(base),
                                std::move(session), std::move(message));
}

asio::awaitable<SkrPromoteResult> SkerrowTrunk::promoteSessionOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                                       fs::path root, fs::path trunkPath,
                                                                       std::string trunkBranch,
                                                                       std::string base, SessionID session,
                                                                       std::string message) {
    // Checked before waiting for the gate, so a bad name is refused at once and never becomes part
    // of a ref.
    for (const std::string* name : {&base, &trunkBranch})
        if (!GitRefName::isValid(*name))
            co_return SkrPromoteResult::failed("'" + *name + "' is not a valid branch name");

    try {
        co_await acquireGate(self);
    } catch (const boost::system::system_error&) {
        // The wait failed, so the gate is not held and this return must not release it.
        co_return SkrPromoteResult::failed("the promotion was cancelled while waiting for the trunk");
    }

    // The lambda owns copies because it runs on the blocking executor, away from the strand that
    // guards the trunk's members. Its returns all lead back to the `releaseGate` call at the end
    // of this coroutine.
    auto work = [git = self->git_, credentials = self->services_.credentials, root = root.string(), trunkPath,
                 trunkBranch, base, id = session.rawValue(), message] {
        const std::string baseRef = "refs/heads/" + base;
        const std::string trunkRef = "refs/heads/" + trunkBranch;

        auto resolution = resolvePromotionCheckout(git, root, trunkPath, base);
        if (const auto* reason = std::get_if<std::string>(&resolution))
            return SkrPromoteResult::failed(*reason);
        const PromoteCheckout checkout = std::get<PromoteCheckout>(resolution);
        const std::string& cp = checkout.path;
        // The promotion worktree is ours alone, so settling it can discard nothing of the user's.
        const auto cleanUp = [&] { skerrow::settlePromoteWorktree(git, cp); };

        // `^{commit}` makes the check fail unless the ref resolves to a commit. A trunk branch
        // that does not exist yet has nothing to offer, which is not an error.
        if (!ranWithStatusZero(tryRun(
                git, {"rev-parse", "--verify", "--quiet", "--end-of-options", trunkRef + "^{commit}"}, cp)))
            return SkrPromoteResult::nothingToPromote();

        // Read unquoted: the names go back to git as literal paths.
        const auto listed = tryRun(
            git, {"diff", "--name-only", "-z", "--no-renames", "--end-of-options", baseRef, trunkRef, "--"},
            cp);
        if (!listed) return SkrPromoteResult::failed("git did not run");
        // With `-z` each name ends in a NUL, so "a.c\0b.c\0" gives two paths, and names with
        // spaces or newlines survive. `--no-renames` lists both the old and the new name of a
        // moved file, so each is attributed on its own.
        const std::vector<std::string> changed = sessionPromotionPieces(listed->stdout, '\0');
        if (changed.empty()) return SkrPromoteResult::nothingToPromote();

        std::vector<std::string> mine;
        for (const auto& path : changed)
            if (lastLandedBy(git, cp, trunkRef, path, id)) mine.push_back(path);
        // The tips are compared directly, so `changed` also holds other chats' paths and those
        // changed on the base alone; the filter above drops what this chat did not land last.
        if (mine.empty()) return SkrPromoteResult::nothingToPromote();

        const auto forked = tryRun(git, {"merge-base", "--end-of-options", baseRef, trunkRef}, cp);
        std::string mergeBase = forked ? text::trimmed(forked->stdout) : std::string();
        // Without a merge base nothing can be told to have changed on the base.
        if (!forked || mergeBase.empty()) mergeBase = baseRef;

        std::vector<std::string> conflicts;
        // Whole files are taken from the trunk, not merged, so a path the base has changed since
        // the fork would lose that change. With v1 at the merge base, v2 on the base and v3 on the
        // trunk, the diff of v1 and v2 exits non-zero and the path is a conflict.
        for (const auto& path : mine) {
            const auto compared =
                tryRun(git, {"diff", "--quiet", "--end-of-options", mergeBase, baseRef, "--", path}, cp,
                       skerrow::literalPaths);
            if (compared && !compared->ok()) conflicts.push_back(path);
        }
        // One conflict stops the whole promotion. Nothing has been staged yet, so there is nothing
        // to clean up.
        if (!conflicts.empty()) {
            logError(LogCategory::skerrow, "skerrow promoteSession CONFLICT session=" + id +
                                               " files=" + sessionPromotionJoined(conflicts));
            std::sort(conflicts.begin(), conflicts.end());
            return SkrPromoteResult::conflicted(std::move(conflicts));
        }

        std::vector<std::string> present;
        std::vector<std::string> deleted;
        for (const auto& path : mine) {
            // `ref:path` names an object in the trunk's tree and is not a path pattern, so this
            // run needs no literal-path setting.
            const bool there = ranWithStatusZero(tryRun(git, {"cat-file", "-e", trunkRef + ":" + path}, cp));
            (there ? present : deleted).push_back(path);
        }

        // The guard matters: without paths the same checkout would move the worktree's HEAD to the
        // trunk instead of copying files.
        if (!present.empty()) {
            // A full ref name cannot be read as an option; checkout takes no end-of-options here.
            Arguments checkoutPaths = {"checkout", trunkRef, "--"};
            checkoutPaths.insert(checkoutPaths.end(), present.begin(), present.end());
            // Checking out paths from a ref updates the index as well as the files, so no separate
            // add is needed.
            const auto staged = tryRun(git, checkoutPaths, cp, skerrow::literalPaths);
            if (!ranWithStatusZero(staged)) {
                cleanUp();
                return SkrPromoteResult::failed(staged ? staged->stderr
                                                       : std::string("could not stage trunk content"));
            }
        }
        // Paths gone from the trunk are removed from index and worktree together, which carries
        // the chat's deletions over to the base.
        for (const auto& path : deleted)
            tryRun(git, {"rm", "-q", "--ignore-unmatch", "--", path}, cp, skerrow::literalPaths);

        // Status zero means the index equals HEAD. Git would refuse an empty commit, so this is
        // reported as nothing to promote and not as a failure.
        if (ranWithStatusZero(tryRun(git, {"diff", "--cached", "--quiet"}, cp))) {
            cleanUp();
            return SkrPromoteResult::nothingToPromote();
        }

        const skerrow::CommitConfiguration config(credentials);
        const auto committed =
            tryRun(git,
                   config.arguments({"commit", "-m", message, "--trailer", "Morvane-Promote: 1", "--trailer",
                                     "Morvane-Session: " + id, "--trailer", SkerrowTrunk::coauthorTrailer()}),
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
        // The new commit sits on the worktree's HEAD until `advanceBase` moves the base to it. A
        // returned reason means the promotion failed even though the commit was made.
        if (auto failure = advanceBase(git, checkout, base, sha)) {
            cleanUp();
            return SkrPromoteResult::failed(*failure);
        }
        logNotice(LogCategory::skerrow, "skerrow promoteSession session=" + id + " base=" + base +
                                            " files=" + sessionPromotionJoined(mine) + " sha=" + sha);
        return SkrPromoteResult::promoted(sha);
    };

    // Empty until either the work or the handler below fills it, so the dereference at the end has
    // a value.
    std::optional<SkrPromoteResult> result;
    try {
        result = co_await runOn(self->blocking_, skerrow::blocking(std::move(work)));
    } catch (const std::exception& error) {
        logDroppedError(LogCategory::skerrow, "skerrow promoteSession failed");
        result = SkrPromoteResult::failed(std::string("the promotion failed: ") + error.what());
    }
    // A conflict, a failure and a success all pass through here, so the next caller can take the
    // gate.
    self->releaseGate();
    co_return std::move(*result);
}

} // namespace morvane
