#pragma once

// The store's side of file locks and conflict arbitration: the lock domain a chat edits in, the
// locks an agent's edit takes before it goes ahead (here or at the computer that holds the
// project's lock authority) and the wait it shows meanwhile, the lock manager's callbacks, the
// start-up rebuild of the locks and the loop that gives back those that lost their reason, and
// the releases at turn end, after landing and by hand. What it alone writes is its own table
// (`LocksState`: `lockWaits`, `sessionsWaitingForAccess`, `deadlockedSessions`,
// `materializedLockWork`, the reconcile task and the rest), read through it; the lock manager and
// the remote lock sessions stay the store's. Besides, it keeps the takes of a lock authority under
// way or lost, which last no longer than the run. Main thread, as the store is.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Locks/LocksState.h"
#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Locks/DavevaLockEvent.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class RemoteAccess;
class SessionController;

class FileLocks {
public:
    using LockWaitInfo = app_store::LockWaitInfo;

    // What the store that composes the domains gives: the arbiter the conflict coordinator is
    // handed (the store, which also serves the coordinator's git and host-command reports). Once
    // it is handed, the domain raises `conflictArbitrationOn`, whose subscriber starts the merge
    // queue, which installs this domain's lock manager callbacks among its steps.
    struct Hooks {
        std::function<std::weak_ptr<ConflictArbiter>()> arbiter;
    };

    // `state` and `remoteAccess` (this computer's mesh identifier and its paired devices) outlive
    // the locks: the store owns all three.
    FileLocks(AppStoreState& state, const RemoteAccess& remoteAccess, Hooks hooks);
    FileLocks(const FileLocks&) = delete;
    FileLocks& operator=(const FileLocks&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Locks/LocksProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    LocksState& stateForTesting() { return table_; }
    // A chat that is gone: its edits by path and the lock paths its work held are dropped.
    void forgetChat(const SessionID& id);

    // File locks of the live chats, rebuilt from their unmerged files.
    boost::asio::awaitable<void> reconstructLocks();
    // The computer that arbitrates a project's locks when it is not this one: the writer of the
    // newest entry of the project's lock ledger as this computer holds it. Nothing without a
    // ledger, for an entry that cannot be read, or when that writer is this computer.
    boost::asio::awaitable<std::optional<std::string>> remoteLockAuthority(std::string projectUUID);
    // The project's lock table as this computer's copy of its ledger folds; nothing for a project
    // the store does not know or a ledger that does not fold.
    boost::asio::awaitable<std::optional<DavevaLockFold>> davevaLockFold(ProjectID projectID);
    void startLockReconcileIfNeeded();
    // Makes the store the conflict coordinator's arbiter, then activates the merge queue, which
    // hands the lock manager its callbacks.
    boost::asio::awaitable<void> activateConflictArbitration();
    // Hands the lock manager its five callbacks, each holding the store weakly; installing
    // again replaces them.
    boost::asio::awaitable<void> installLockManagerCallbacks();

    // The store as the conflict coordinator's arbiter. Each may be awaited from any executor
    // and hops to the main thread itself. `arbitrate` takes the session's file locks in its
    // lock domain (here, or at the Mac that holds the project's lock authority) and returns
    // once it holds them or the edit must not go ahead; it never answers `deferred`.
    boost::asio::awaitable<ArbitrationOutcome> arbitrate(SessionID sessionID, std::string task,
                                                         std::vector<std::string> files,
                                                         std::optional<std::string> toolUseID);
    // The agent's paths as lock paths, in request order: a path inside the worktree (given
    // through `worktreePath` or through that folder with its links resolved, `resolvedPath`) is
    // made relative to it, then `ConflictDetector::normalize` applies; empty ones are dropped,
    // duplicates kept. A folder prefix counts only when a "/" follows it, so a sibling folder
    // whose name merely starts the same is not mistaken for the worktree.
    static std::vector<std::string> lockPathsFor(const std::vector<std::string>& files,
                                                 const std::string& worktreePath,
                                                 const std::string& resolvedPath);

    // At the end of a turn: gives back the locks on the paths the chat has no unmerged work on
    // and keeps the others; a chat without a controller loses all its locks.
    boost::asio::awaitable<void> releaseCompletedSessionLocks(SessionID id);
    // The heads a release of the chat's landed work is fenced by. No history is produced on
    // this computer yet, so there are none and releases are free at once.
    boost::asio::awaitable<std::vector<DavevaHead>> landedRequiredHeads(SessionID id);
    // Releases the chat's locks on `paths` (all of them without a list) with `requiredHeads`
    // as the fence: on the Mac that arbitrates the project's locks when that is another one and
    // it can be reached, else on this computer's lock manager.
    boost::asio::awaitable<void> publishLockRelease(SessionID id,
                                                    std::optional<std::vector<std::string>> paths,
                                                    std::vector<DavevaHead> requiredHeads);
    // The user's release of every lock of a chat (or of the open chat), without a fence.
    boost::asio::awaitable<void> forceReleaseLocks(SessionID id);
    boost::asio::awaitable<void> releaseOpenSessionLocks();
    // The answer to the overlapping-work prompt; nothing acts on it.
    boost::asio::awaitable<void> resolveConflict(ConflictChoice choice);
    // Whether the chat's locks were taken from it by hand; no such mark is kept, so never.
    bool locksForceReleased(const SessionID& id) const;

    // One reconciliation pass: locks of chats that are gone, ended, archived or stale favourites
    // go back, and so do paths whose changes have reached the parent branch; the waits and
    // deadlocks the interface shows are refreshed.
    boost::asio::awaitable<void> reconcileLocks();
    // "a, b, c +2 more"; "no files" for none.
    static std::string lockPathList(const std::vector<std::string>& paths);

    // Whether nothing of the project may be decided here for another computer's chat for now:
    // this computer's take of its lock authority is still being confirmed over the mesh, or waits
    // for a confirmation another computer has not given yet, or this computer gave the project up
    // when told of its removal, or a computer told this one that it removed it (it then decides
    // only for its own chats).
    bool lockAuthorityTakeUnderway(const std::string& projectUUID) const {
        return lockAuthorityConfirming_.contains(projectUUID) || unconfirmedTake(projectUUID) ||
               removedFromTheMesh() || givenUpAuthority(projectUUID);
    }

    // A computer told this one, proving who it was, that its user removed this computer. Each
    // project this computer decided whose ledger another computer holds (`ledgerHeldElsewhere`)
    // is given up: every lock this lock manager holds or queues in it is let go (this computer's
    // chats that held paths are told), and from here on nothing of it is decided here, until the
    // two are paired again and another computer's entry heads its ledger: chats wait as for the
    // computer that removed this one. A project nobody else holds, and one with no ledger yet,
    // stay this computer's, and so do its chats' locks in them. Returns once that is so, so that
    // the computer is answered only then.
    boost::asio::awaitable<void> stopDecidingForTheMesh(std::string remover);
    // The computer that removed this one, as it told it; nothing while this computer is one of the
    // mesh.
    std::optional<RemovedBy> removedFromTheMesh() const;

private:
    friend struct FileLocksCallbackBodies;
    friend struct FileLocksReconcileBodies;
    friend struct FileLocksArbitrationBodies;
    // The tests reach the steps below through these.
    friend struct AppStoreLockTestAccess;
    friend struct AppStoreArbitrationTestAccess;
    friend struct AppStoreLandedReleaseTestAccess;

    // Just before a grant: the chat's requested files brought up to date with its parent branch,
    // and what that changed.
    boost::asio::awaitable<LockUpdateResult> runUpdateOnGrant(SessionID id, std::vector<std::string> files);
    // A lock line in the chat's transcript; released paths also leave its unmerged-work record.
    boost::asio::awaitable<void> recordLockEvent(SessionID id, LockEvent event);
    // Whether a queued waiter can no longer use the lock: its chat is gone, ended or archived.
    // Waiters kept for another computer are never dead here.
    boost::asio::awaitable<bool> lockWaiterIsDead(SessionID id);
    // One lock change into the project's lock ledger, while snapshots are produced here.
    boost::asio::awaitable<void> appendLockLedgerRecord(DavevaLockLedgerRecord record);
    // The locks this lock manager still holds for projects that another computer now decides
    // (left from a time this one did) go, without a ledger entry; each chat of this computer
    // is told which of its paths the authority's table no longer gives it.
    boost::asio::awaitable<void> giveUpLocksDecidedElsewhere();
    // Whether the heads fencing released paths are present here.
    boost::asio::awaitable<bool> davevaLockFenceSatisfied(std::vector<DavevaHead> heads);

    // The domain a chat locks in: its root ref, else its parent ref, else its project's default
    // branch; nothing for a chat outside the Control projects, which takes no locks.
    std::optional<LockDomain> lockDomain(const Session& session) const;
    // The active Control project of a Daveva project UUID, as the Daveva service names it.
    std::optional<DavevaService::ProjectInput> projectInput(const std::string& davevaUUID) const;
    // The project a lock-ledger record belongs to: its chat's, else that of the first live chat
    // locking in the record's domain; nothing when none fits (the record is then not written).
    boost::asio::awaitable<std::optional<DavevaService::ProjectInput>>
    lockLedgerProject(DavevaLockLedgerRecord record);
    // The Mac a ledger record's chat runs on when this computer keeps its locks for it; nothing for
    // a chat of this computer.
    std::optional<std::string> lockLedgerSessionDevice(const std::optional<SessionID>& session) const;
    // A live chat of this computer whose worktree is on `branch` in `project`, other than `excluding`.
    boost::asio::awaitable<std::optional<DavevaService::SessionInput>>
    liveWorktreeSessionInput(std::string branch, DavevaService::ProjectInput project, SessionID excluding);
    // After a grant: remembers which granted paths the chat has already changed without merging.
    boost::asio::awaitable<void> seedMaterializedLockWork(SessionID id,
                                                          std::shared_ptr<SessionController> controller,
                                                          std::vector<std::string> candidates);
    // The chats other than `excluding` that hold, in `domain`, a path overlapping one of `files`,
    // in the lock manager's holder order, each with its title.
    boost::asio::awaitable<std::vector<LockWaitInfo::Holder>>
    contendedHolders(LockDomain domain, std::vector<std::string> files, SessionID excluding);
    // The holders' titles in typographic quotes; "another active chat" for none.
    static std::string holderList(const std::vector<LockWaitInfo::Holder>& holders);
    // What the agent is told when a grant changed the files it was about to edit.
    static std::string regroundNotice(const std::vector<std::string>& files, const std::string& diff);

    // On the main thread: `arbitrate` once it has hopped there.
    boost::asio::awaitable<ArbitrationOutcome> arbitrateOnMain(SessionID sessionID,
                                                               std::vector<std::string> files,
                                                               std::optional<std::string> toolUseID);
    // The locks taken on this computer's lock manager, the wait shown and announced meanwhile.
    boost::asio::awaitable<ArbitrationOutcome> arbitrateLocally(SessionID sessionID,
                                                                std::shared_ptr<SessionController> controller,
                                                                LockDomain domain,
                                                                std::vector<std::string> paths);
    // The computer to ask for the project's locks; nothing when they are decided here. An
    // authority the user has unpaired is taken over first, since nobody else would ever decide
    // for the chats that wait for it; while the take cannot be made, that authority is answered.
    boost::asio::awaitable<std::optional<std::string>> decidingLockAuthority(std::string projectUUID);
    // Whether the user removed `authority` from this computer's paired devices: its tombstone is
    // kept and it was not paired again since. An authority that is merely unreachable is not.
    bool lockAuthorityUnpaired(const std::string& authority) const;
    // Makes this computer the project's lock authority, and its lock manager the holder of the
    // locks the ledger shows held at the hand-over (the chats of other computers among them
    // kept as remote lock sessions, so that their computers can still give them back); the
    // waiters queued at the old authority are not carried over: their chats ask again. False
    // when the ledger could not be taken.
    boost::asio::awaitable<bool> takeLockAuthority(std::string projectUUID);
    // How a take written here stands once the computers on live links that hold the ledger were
    // asked: each holds it; one holds a head ahead of it; or one still holds the old head.
    enum class TakeConfirmation { confirmed, lost, unconfirmed };
    boost::asio::awaitable<TakeConfirmation> confirmLockAuthorityTake(std::string projectUUID);
    // The carrying over of a confirmed take: what the ledger shows held goes into this lock manager.
    boost::asio::awaitable<void> carryOverLockAuthority(std::string projectUUID);
    // The take written here that waits for its confirmation, kept across restarts, with the
    // authority it replaced; and its recording and end.
    std::optional<std::string> unconfirmedTake(const std::string& projectUUID) const;
    void noteTakeUnconfirmed(const std::string& projectUUID, const std::string& replaced);
    void noteTakeSettled(const std::string& projectUUID);
    // Why a chat waits for `authority`, as its note says: this computer was removed from the mesh,
    // the authority was removed here but may still decide where it is, this computer's take is not
    // yet confirmed, or the authority is out of reach.
    std::string authorityWaitNote(const std::string& authority, const std::string& projectUUID) const;
    // The project whose lock authority this computer gave up when it was told of its removal,
    // with the computer that told it, until another computer's entry heads the ledger here; and
    // its recording (nothing ends it).
    std::optional<std::string> givenUpAuthority(const std::string& projectUUID) const;
    // Whether another computer may hold the project, and with it this computer's ledger of it, as
    // far as this one can tell: a computer paired here has not yet offered its projects in its
    // presence card, or offers this one, a chat of another computer locks in it here, a computer
    // lists the project or a chat of it, Copies of a chat this computer does not run are kept of
    // it, or the
    // ledger's table names another computer's chat; and whenever any of that cannot be read.
    boost::asio::awaitable<bool> ledgerHeldElsewhere(std::string projectUUID);
    void noteAuthorityGivenUp(const std::string& projectUUID, const std::optional<std::string>& to);
    // Whether the removed authority answered this computer's telling it of its removal.
    bool removedAuthorityTold(const std::string& authority) const;
    // The request asked of the Mac that holds the project's lock authority, repeated every
    // 3 s while it cannot be reached, until it decides, the chat can no longer use the lock or
    // the calling request is cancelled (then `cancelled`). When the user unpairs the authority
    // meanwhile, the locks are decided by whichever computer holds the authority next, this one
    // once it has taken it.
    boost::asio::awaitable<ArbitrationOutcome> proxyArbitrate(SessionID sessionID,
                                                              std::shared_ptr<SessionController> controller,
                                                              std::string projectUUID, LockDomain domain,
                                                              std::vector<std::string> files,
                                                              std::string authority);
    // What a granted request's update from the parent means for the agent; writes its note.
    boost::asio::awaitable<ArbitrationOutcome> outcomeOfGrant(std::shared_ptr<SessionController> controller,
                                                              const LockUpdateResult& update);
    // The session shown as waiting for `files` (sorted here) held by `holders`, and no longer.
    void recordLockWait(const SessionID& sessionID, std::vector<std::string> files,
                        std::vector<LockWaitInfo::Holder> holders);
    void clearLockWait(const SessionID& sessionID);

    // The release of the chat's `paths` (all without a list) in `domainRef` as the arbitrating
    // Mac reads it, under a fresh request identifier; the heads only when there are any.
    static DavevaLockRequest lockReleaseRequest(const SessionID& id, std::string projectUUID,
                                                std::string domainRef,
                                                std::optional<std::vector<std::string>> paths,
                                                const std::vector<DavevaHead>& requiredHeads);
    // Sends the release to `authority` when it has a live link and serves locks: true once
    // handed over. Otherwise logs that it is unreachable and gives false, and the caller
    // releases here.
    boost::asio::awaitable<bool> proxyLockRelease(std::string authority, DavevaLockRequest request);

    // The chat's work that has not reached its parent branch yet, as lock paths (normalised,
    // empty ones dropped). Raises what the controller's listing raises.
    static boost::asio::awaitable<std::set<std::string>>
    unmergedLockPaths(std::shared_ptr<SessionController> controller);

    AppStoreState& state_;
    const RemoteAccess& remoteAccess_;
    LocksState table_;
    Hooks hooks_;
    // The main thread's face as Asio sees it, where the lock manager's callbacks hop.
    boost::asio::any_io_executor main_;
    // The projects whose lock authority this computer has taken and not yet had confirmed over
    // the mesh, each with the authority it took over from: until then their chats are not
    // decided here.
    std::map<std::string, std::string> lockAuthorityConfirming_;
    // The projects whose take lost to a newer head this computer has not taken in yet, each with
    // the authority it took over from.
    std::map<std::string, std::string> lockAuthorityYielded_;
};

} // namespace morvane
