#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/FifoGate.h"
#include "MorvaneCore/Trunk/SkrLandResult.h"
#include "MorvaneProtocol/DiffStat.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class SettingsStore;

// begin: promotion
// What came of promoting a trunk into its base branch.
struct SkrPromoteResult {
    // The promotion commit was made and the base branch points at it (full id).
    struct Promoted {
        std::string sha;
        friend bool operator==(const Promoted&, const Promoted&) = default;
    };
    // The squash left these paths unmerged (as git prints them, in its order); nothing moved.
    struct Conflicted {
        std::vector<std::string> paths;
        friend bool operator==(const Conflicted&, const Conflicted&) = default;
    };
    // A readable reason, possibly several lines of git's standard error; nothing moved.
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The trunk holds nothing the base lacks.
    struct NothingToPromote {
        friend bool operator==(const NothingToPromote&, const NothingToPromote&) = default;
    };

    using Outcome = std::variant<Promoted, Conflicted, Failed, NothingToPromote>;
    Outcome outcome;

    static SkrPromoteResult promoted(std::string sha) { return {Promoted{std::move(sha)}}; }
    static SkrPromoteResult conflicted(std::vector<std::string> paths) {
        return {Conflicted{std::move(paths)}};
    }
    static SkrPromoteResult failed(std::string reason) { return {Failed{std::move(reason)}}; }
    static SkrPromoteResult nothingToPromote() { return {NothingToPromote{}}; }

    // The payload when the outcome is of case T, else null.
    template <class T> const T* as() const { return std::get_if<T>(&outcome); }

    friend bool operator==(const SkrPromoteResult&, const SkrPromoteResult&) = default;
};
// end: promotion

// The project trunks: the one owner of every git operation on a trunk checkout, for all
// projects at once.
//
// An actor: its operations hop onto its strand, where its state lives, and run git on the
// blocking executor, so the strand never waits for git. Multi-step trunk work takes the one gate
// first: callers are served strictly in arrival order, across all projects, and each holds the
// gate from its first git command to its last, so two of them never interleave while they await
// git. The read-only queries do not take it. Lives in a shared_ptr (its operations keep it alive
// until they end).
class SkerrowTrunk : public std::enable_shared_from_this<SkerrowTrunk> {
public:
    // `executor` is the engine's, the strand is made from it; git runs on `blockingExecutor`,
    // or on `executor` when that is empty.
    SkerrowTrunk(GitRunner git, boost::asio::any_io_executor executor,
                 boost::asio::any_io_executor blockingExecutor = {});
    SkerrowTrunk(const SkerrowTrunk&) = delete;
    SkerrowTrunk& operator=(const SkerrowTrunk&) = delete;
    ~SkerrowTrunk();

    const GitRunner& git() const { return git_; }

    // Makes sure `trunkPath` holds a worktree of the repository at `root`: one found there (its
    // ".git" entry) is adopted without running git; otherwise it is added on `trunkBranch` when
    // that branch exists, else on a new `trunkBranch` started from `base`. A path made usable
    // once is not looked at again for the life of the process. Throws GitError when git cannot
    // be started or times out, when the addition fails (CommandFailed) and when a branch name
    // that would reach git is not a valid one (BaseResolutionFailed); nothing is remembered
    // then, so the next call tries again.
    boost::asio::awaitable<void> ensureTrunk(std::filesystem::path root, std::filesystem::path trunkPath,
                                             std::string trunkBranch, std::string base);

    // Brings a trunk that the last run left half-updated back to a consistent state: ensures the
    // worktree, aborts a merge left half-done and commits whatever is left uncommitted as one
    // recovery commit that names no chat. Logs its own failures and never raises.
    boost::asio::awaitable<void> recover(std::filesystem::path root, std::filesystem::path trunkPath,
                                         std::string trunkBranch, std::string base);

    // The chat's share of what `trunkBranch` holds over `base`, read in the repository at `root`:
    // the changed files whose latest trunk commit carries the chat's session trailer, and their
    // added and removed lines (binary files count as files with no lines). Empty when the trunk
    // branch does not exist, when a name is not a valid branch name or when git fails; never
    // raises. Changes nothing.
    boost::asio::awaitable<DiffStat> sessionDiffStat(std::filesystem::path root, std::string trunkBranch,
                                                     std::string base, SessionID session);
    // Whether `trunkBranch` exists in the repository at `root` and its tree differs from
    // `base`'s (a base that does not resolve counts as different). False when the trunk branch
    // does not exist, when a name is not a valid branch name or when git cannot run; never
    // raises. Changes nothing and takes no gate.
    boost::asio::awaitable<bool> hasPendingWork(std::filesystem::path root, std::string trunkBranch,
                                                std::string base);

private:
    struct StrandState {
        // Multi-step trunk work, one caller at a time across all projects, oldest first.
        FifoGate gate;
        // Trunk paths known to hold a usable worktree in this process.
        std::set<std::string> ensured;
    };

    static boost::asio::awaitable<void> ensureOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                       std::filesystem::path root,
                                                       std::filesystem::path trunkPath,
                                                       std::string trunkBranch, std::string base);
    static boost::asio::awaitable<bool> hasPendingWorkOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                               std::filesystem::path root,
                                                               std::string trunkBranch, std::string base);
    static boost::asio::awaitable<DiffStat> sessionDiffStatOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                                    std::filesystem::path root,
                                                                    std::string trunkBranch, std::string base,
                                                                    SessionID session);

    // On the strand. Returns once the caller holds the gate.
    static boost::asio::awaitable<void> acquireGate(std::shared_ptr<SkerrowTrunk> self);
    // On the strand: hands the gate to the oldest waiter, or frees it.
    void releaseGate();

    StrandState& state();

    GitRunner git_;
    boost::asio::any_io_executor strand_;
    boost::asio::any_io_executor blocking_;
    StrandState state_;

    // begin: landing and recovery
public:
    // What trunk commits and the pre-land hook take from the credential service. Empty sources
    // stand for "none configured": commits are then explicitly unsigned and the hook gets no
    // host variables. `settings` shapes the hook's environment as for every child (defaults when
    // empty).
    struct Services {
        ProjectCloner::Credentials credentials;
        std::shared_ptr<const SettingsStore> settings;
    };
    SkerrowTrunk(GitRunner git, boost::asio::any_io_executor executor,
                 boost::asio::any_io_executor blockingExecutor, Services services);

    // The co-author trailer of every trunk commit.
    static const std::string& coauthorTrailer();
    static constexpr int prelandTimeoutSeconds = 10;

    // Commits exactly `paths` (trunk-relative; absolute ones inside the trunk are taken relative,
    // "./" and a trailing "/" are dropped, duplicates taken once, empty ones and any outside the
    // trunk ignored) as they are in the checkout, with the chat's session trailer, once
    // `prelandHook` (when given) has passed. Whatever else the shared checkout holds stays out
    // of the commit. Never raises.
    boost::asio::awaitable<SkrLandResult> land(std::filesystem::path trunkPath, SessionID session,
                                               std::vector<std::string> paths, std::string message,
                                               std::optional<std::string> prelandHook);
    // Lands, one path at a time and without the hook, every path of the trunk that differs from
    // HEAD or is untracked (not ignored), except `excluding`; the paths that landed, in order.
    boost::asio::awaitable<std::vector<std::string>> landResidue(std::filesystem::path trunkPath,
                                                                 SessionID session,
                                                                 std::set<std::string> excluding,
                                                                 std::string message);
    // Which of `files` other chats changed on the trunk since this chat last landed them or was
    // told about them (`changed` with an empty diff), else `clean`. The checkout is not touched.
    boost::asio::awaitable<LockUpdateResult>
    regroundOnGrant(std::filesystem::path trunkPath, SessionID session, std::vector<std::string> files);
    // Drops what the trunk remembers of the chat's files.
    boost::asio::awaitable<void> forget(SessionID session);

    // The running summary of the trunk's unpromoted work, kept beside the trunk
    // (".morvane/trunk-summary"); empty when there is none or it cannot be read.
    std::string changeSummary(const std::filesystem::path& trunkPath) const;
    // Replaces the summary (atomically); text that trims to nothing deletes it. Errors are
    // logged and dropped.
    void recordChangeSummary(const std::filesystem::path& trunkPath, std::string_view text) const;

private:
    struct LandingState {
        // Per chat, the HEAD blob each path had when the chat last landed it or was told about it;
        // empty for a path HEAD does not hold.
        std::map<SessionID, std::map<std::string, std::string>> observed;
    };
    LandingState& landingState();

    static boost::asio::awaitable<SkrLandResult>
    landOnStrand(std::shared_ptr<SkerrowTrunk> self, std::filesystem::path trunkPath, SessionID session,
                 std::vector<std::string> paths, std::string message, std::optional<std::string> prelandHook);
    static boost::asio::awaitable<SkrLandResult> landGated(std::shared_ptr<SkerrowTrunk> self,
                                                           std::filesystem::path trunkPath, SessionID session,
                                                           std::vector<std::string> paths,
                                                           std::string message);
    static boost::asio::awaitable<std::vector<std::string>>
    landResidueOnStrand(std::shared_ptr<SkerrowTrunk> self, std::filesystem::path trunkPath,
                        SessionID session, std::set<std::string> excluding, std::string message);
    static boost::asio::awaitable<LockUpdateResult> regroundOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                                     std::filesystem::path trunkPath,
                                                                     SessionID session,
                                                                     std::vector<std::string> files);
    static boost::asio::awaitable<void> forgetOnStrand(std::shared_ptr<SkerrowTrunk> self, SessionID session);
    static boost::asio::awaitable<void> recoverOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                        std::filesystem::path root,
                                                        std::filesystem::path trunkPath,
                                                        std::string trunkBranch, std::string base);

    Services services_;
    LandingState landing_;
    // end: landing and recovery

    // begin: promotion
public:
    // Moves everything `trunkBranch` holds over `base` onto `base` as one squash commit with
    // `message` and the promotion trailers, then merges the new base back into the trunk at
    // `trunkPath` and clears the trunk's change summary. The squash and the commit are made in
    // the promotion worktree beside the trunk, never in a checkout of the user's: a checkout
    // that has `base` checked out only sees its branch fast-forwarded to the new commit, and
    // a base checked out nowhere is moved by a compare-and-swap against the commit the
    // promotion started from. Either way a base that moved meanwhile, or a local change in the
    // way, fails the promotion ("could not advance ...") and leaves base, trunk and summary
    // as they were. Holds the trunk gate throughout; never raises.
    boost::asio::awaitable<SkrPromoteResult> promote(std::filesystem::path root,
                                                     std::filesystem::path trunkPath, std::string trunkBranch,
                                                     std::string base, std::string message);

    // Moves onto `base`, as one commit with `message` and the trailers "Morvane-Promote: 1",
    // the chat's session trailer and the co-author trailer, only the chat's share of the trunk:
    // the paths that differ between base and trunk whose latest trunk commit names the chat,
    // with their trunk content (a path the chat deleted is deleted). Paths another chat changed
    // since stay on the trunk. Any of the chat's paths that changed on the base since the trunk
    // branched off makes it `conflicted` (sorted) with nothing changed. Made in the promotion
    // worktree and advanced as `promote` does; the trunk, its worktree and its summary are left
    // alone. Holds the trunk gate throughout; never raises.
    boost::asio::awaitable<SkrPromoteResult> promoteSession(std::filesystem::path root,
                                                            std::filesystem::path trunkPath,
                                                            std::string trunkBranch, std::string base,
                                                            SessionID session, std::string message);

private:
    static boost::asio::awaitable<SkrPromoteResult>
    promoteSessionOnStrand(std::shared_ptr<SkerrowTrunk> self, std::filesystem::path root,
                           std::filesystem::path trunkPath, std::string trunkBranch, std::string base,
                           SessionID session, std::string message);

    // Where one promotion makes its commit.
    struct PromoteCheckout {
        std::string path;    // the promotion worktree
        std::string baseSHA; // what refs/heads/<base> named when the promotion began
    };
    // The checkout, or why there is none.
    using PromoteCheckoutResolution = std::variant<PromoteCheckout, std::string>;

    static boost::asio::awaitable<SkrPromoteResult> promoteOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                                    std::filesystem::path root,
                                                                    std::filesystem::path trunkPath,
                                                                    std::string trunkBranch, std::string base,
                                                                    std::string message);
    // Blocking; run with the gate held. The promotion worktree grounded on the base's commit.
    static PromoteCheckoutResolution resolvePromotionCheckout(const GitRunner& git, const std::string& root,
                                                              const std::filesystem::path& trunkPath,
                                                              const std::string& base);
    // Blocking; run with the gate held. Points `base` at `sha`; none once it does, otherwise
    // the failure text.
    static std::optional<std::string> advanceBase(const GitRunner& git, const PromoteCheckout& checkout,
                                                  const std::string& base, const std::string& sha);
    // end: promotion
};

} // namespace morvane
