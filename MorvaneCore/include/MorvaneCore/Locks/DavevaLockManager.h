#pragma once

// The file locks between chats: exclusive use of repository paths within a lock domain (a
// branch), a queue per domain for chats whose paths are taken, fences that keep released paths
// blocked until the work done under them is present here, and the views the store reads. An
// actor: every operation hops onto its strand; the store's callbacks run outside it and may call
// back in.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Locks/DavevaLockEvent.h"
#include "MorvaneCore/Locks/PersistedLock.h"
#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class OneShotEvent;

// A namespace of locks, named after a branch ref; paths in different domains never conflict.
struct LockDomain {
    std::string ref;
    friend bool operator==(const LockDomain&, const LockDomain&) = default;
    friend auto operator<=>(const LockDomain&, const LockDomain&) = default;
};

// How a request for locks ended.
struct AcquireOutcome {
    enum class Kind {
        // Held; bringing the working copy up to date changed `files` (the agent re-issues its edit).
        grantedNeedsReground,
        // Held; the update conflicted in `files`.
        updateConflict,
        granted,
        // Dropped without a grant: the chat released everything or was found dead.
        cancelled,
    };
    Kind kind = Kind::granted;
    std::vector<std::string> files;
    std::string diff;

    static AcquireOutcome granted() { return {}; }
    static AcquireOutcome cancelled() { return {Kind::cancelled, {}, {}}; }
    friend bool operator==(const AcquireOutcome&, const AcquireOutcome&) = default;
};

// What the store's update of a chat's working copy at a grant reports.
struct LockUpdateResult {
    enum class Kind { changed, conflicted, clean };
    Kind kind = Kind::clean;
    std::vector<std::string> files;
    std::string diff;
    friend bool operator==(const LockUpdateResult&, const LockUpdateResult&) = default;
};

// A change of a chat's locks as the store turns it into a transcript note; paths sorted.
struct LockEvent {
    enum class Kind { waiting, acquired, released };
    Kind kind = Kind::acquired;
    std::vector<std::string> paths;
    friend bool operator==(const LockEvent&, const LockEvent&) = default;
};

// One record the manager hands over for the lock ledger; paths sorted.
struct DavevaLockLedgerRecord {
    DavevaLockEvent::Kind kind = DavevaLockEvent::Kind::acquired;
    LockDomain domain;
    std::optional<SessionID> session;
    std::vector<std::string> paths;
    std::vector<DavevaHead> requiredHeads;
    friend bool operator==(const DavevaLockLedgerRecord&, const DavevaLockLedgerRecord&) = default;
};

// The view of one domain: holders by session, waiters in queue order, fenced paths.
struct DomainLockState {
    struct Holder {
        SessionID session;
        std::vector<std::string> paths;
        friend bool operator==(const Holder&, const Holder&) = default;
    };
    struct Waiter {
        SessionID session;
        std::vector<std::string> delta;
        friend bool operator==(const Waiter&, const Waiter&) = default;
    };
    std::vector<Holder> holders;
    std::vector<Waiter> waiters;
    std::vector<std::string> releasing;
    friend bool operator==(const DomainLockState&, const DomainLockState&) = default;
};

class DavevaLockManager : public std::enable_shared_from_this<DavevaLockManager> {
public:
    struct LockKey {
        LockDomain domain;
        std::string path;
        friend bool operator==(const LockKey&, const LockKey&) = default;
        friend auto operator<=>(const LockKey&, const LockKey&) = default;
    };
    struct RawHold {
        SessionID session;
        LockDomain domain;
        std::string path;
        friend bool operator==(const RawHold&, const RawHold&) = default;
    };
    struct RawWait {
        SessionID session;
        LockDomain domain;
        std::vector<std::string> delta;
        friend bool operator==(const RawWait&, const RawWait&) = default;
    };
    struct RawState {
        std::vector<RawHold> holds;
        std::vector<RawWait> waits;
    };

    using ReapCheck = std::function<boost::asio::awaitable<bool>(SessionID)>;
    using UpdateOnGrant =
        std::function<boost::asio::awaitable<LockUpdateResult>(SessionID, std::vector<std::string>)>;
    using LockEventHandler = std::function<boost::asio::awaitable<void>(SessionID, LockEvent)>;
    using LedgerAppend = std::function<boost::asio::awaitable<void>(DavevaLockLedgerRecord)>;
    using FenceCheck = std::function<boost::asio::awaitable<bool>(std::vector<DavevaHead>)>;
    using SignalStream = EventStream<std::monostate>;

    // `executor` is the engine's; the strand is made from it.
    explicit DavevaLockManager(boost::asio::any_io_executor executor);
    ~DavevaLockManager();
    DavevaLockManager(const DavevaLockManager&) = delete;
    DavevaLockManager& operator=(const DavevaLockManager&) = delete;

    // Each replaces the stored callback. Until one is installed the manager goes without: every
    // grant is clean, no record, no event, no reaping, every fence falls at once.
    boost::asio::awaitable<void> setReapCheck(ReapCheck check);
    boost::asio::awaitable<void> setUpdateOnGrant(UpdateOnGrant update);
    boost::asio::awaitable<void> setLockEventHandler(LockEventHandler handler);
    boost::asio::awaitable<void> setLedgerAppend(LedgerAppend append);
    boost::asio::awaitable<void> setFenceCheck(FenceCheck check);

    // Returns once the chat holds every path of `files` (as the agent named them) in `domain`,
    // or the request was dropped (`cancelled`). Cancelling the awaiting task leaves the request
    // queued.
    boost::asio::awaitable<AcquireOutcome> acquire(SessionID session, LockDomain domain,
                                                   std::vector<std::string> files);
    // Whether `acquire` with these arguments would queue now; changes nothing.
    boost::asio::awaitable<bool> wouldBlock(SessionID session, LockDomain domain,
                                            std::vector<std::string> files);
    // The domain's grant pass: drops dead waiters, grants every waiter that now fits.
    boost::asio::awaitable<void> poll(LockDomain domain);

    // Gives up the chat's locks on `paths` (normalised; a folder does not release the files held
    // beneath it) in every domain. With heads the paths stay fenced until those are present.
    boost::asio::awaitable<void> release(SessionID session, std::vector<std::string> paths,
                                         std::vector<DavevaHead> requiredHeads);
    // Gives up every lock the chat holds and drops its queued requests.
    boost::asio::awaitable<void> releaseAll(SessionID session, std::vector<DavevaHead> requiredHeads);
    // Tests every open fence again and grants what fell free.
    boost::asio::awaitable<void> recheckFences();
    boost::asio::awaitable<std::vector<std::string>> releasingPaths(LockDomain domain);
    boost::asio::awaitable<std::vector<std::string>> allReleasingPaths();

    // The chats on a wait-for cycle (only holders make edges).
    boost::asio::awaitable<std::set<SessionID>> deadlockedSessions();
    // Adds the locks held in the last run, each path in its normal form (one that folds to
    // nothing is dropped); a key held already is skipped, whoever holds it.
    boost::asio::awaitable<void> restore(std::vector<PersistedLock> locks);
    boost::asio::awaitable<DomainLockState> state(LockDomain domain);
    boost::asio::awaitable<RawState> rawState();
    // The paths the chat holds, in every domain, sorted; a path held in two domains is listed
    // twice.
    boost::asio::awaitable<std::vector<std::string>> heldPaths(SessionID session);
    boost::asio::awaitable<bool> isWaiting(SessionID session);
    boost::asio::awaitable<std::vector<SessionID>> sessionsHoldingLocks();
    // No path held and nobody waiting; fenced paths do not count.
    boost::asio::awaitable<bool> isIdle();
    // A new stream of signals sent on every grant and enqueue; signals not yet read collapse
    // into one. Only the newest stream receives them; an earlier one ends.
    boost::asio::awaitable<std::unique_ptr<SignalStream>> reconcileSignals();
    // Returns once every ledger record created so far has been handed over.
    boost::asio::awaitable<void> ledgerQuiesce();

    // The set of paths `acquire` asks for: each normalised, empty ones dropped, duplicates
    // collapsed.
    static std::set<std::string> normalize(const std::vector<std::string>& paths);
    // Whether two paths name the same file or one lies beneath the other.
    static bool overlaps(const std::string& a, const std::string& b);

    // The shared state of the reconcile signal stream; opaque outside the manager.
    struct Signal;

private:
    struct Bodies;
    struct WaiterSlot;
    // One queued request; `delta` is fixed when it queues.
    struct Waiter {
        std::uint64_t id = 0;
        SessionID session;
        LockDomain domain;
        std::set<std::string> delta;
        std::shared_ptr<WaiterSlot> slot;
    };

    boost::asio::any_io_executor strand_;
    ReapCheck reapCheck_;
    UpdateOnGrant updateOnGrant_;
    LockEventHandler onLockEvent_;
    LedgerAppend ledgerAppend_;
    FenceCheck fenceCheck_;
    // Set once the most recently started ledger append has finished.
    std::shared_ptr<OneShotEvent> ledgerTail_;
    std::map<LockKey, SessionID> holderOf_;
    std::map<LockKey, std::vector<DavevaHead>> releasing_;
    std::map<SessionID, std::set<LockKey>> heldBySession_;
    std::map<LockDomain, std::vector<Waiter>> queues_;
    std::uint64_t nextWaiterID_ = 0;
    std::shared_ptr<Signal> reconcileSignal_;
};

} // namespace morvane
