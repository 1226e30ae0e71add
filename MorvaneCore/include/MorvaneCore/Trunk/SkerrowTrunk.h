#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneProtocol/DiffStat.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class OneShotEvent;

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

    // Brings a trunk that the last run left half-updated back to a consistent state; logs its own
    // failures and never raises. Nothing is recovered yet: no trunk is ever written.
    boost::asio::awaitable<void> recover(std::filesystem::path root, std::filesystem::path trunkPath,
                                         std::string trunkBranch, std::string base);

    // The chat's share of what `trunkBranch` holds over `base`, read in the repository at `root`:
    // the changed files whose latest trunk commit carries the chat's session trailer, and their
    // added and removed lines (binary files count as files with no lines). Empty when the trunk
    // branch does not exist, when a name is not a valid branch name or when git fails; never
    // raises. Changes nothing.
    boost::asio::awaitable<DiffStat> sessionDiffStat(std::filesystem::path root, std::string trunkBranch,
                                                     std::string base, SessionID session);

private:
    struct StrandState {
        bool busy = false; // some caller holds the gate
        // Callers waiting for the gate, oldest first; each is woken exactly once, holding it.
        std::deque<std::shared_ptr<OneShotEvent>> waiters;
        // Trunk paths known to hold a usable worktree in this process.
        std::set<std::string> ensured;
    };

    static boost::asio::awaitable<void> ensureOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                       std::filesystem::path root,
                                                       std::filesystem::path trunkPath,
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
};

} // namespace morvane
