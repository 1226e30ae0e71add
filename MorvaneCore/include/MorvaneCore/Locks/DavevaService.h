#pragma once

// This computer's Daveva: which projects take part, how often each live chat is snapshotted,
// the production of its branch history, worktree and agent transcript, the project's base
// history, the heads answered to other computers, replication, the lock ledger's hooks and the
// fences of released locks.
//
// Main thread: every operation runs there and awaits the actors it owns (content store,
// snapshotter, ledger, sync coordinator) for the real work; the key custody's file work and the
// service's own git queries go to the blocking executor. No operation raises: a blocked
// project, a missing key or a failed step turns it into a no-op, absorbed as each says.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Daveva/DavevaSyncCoordinator.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/RepositoryIdentity.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

class DavevaShardStore;
class DavevaSnapshotter;
class DavevaLockLedger;
class DavevaLockFence;
struct DavevaLockFold;

// How long a chat's worktree waits between snapshots: back to the base after any change,
// doubled after each unchanged look, never beyond the maximum. The base is the user's capture
// interval; the maximum is two minutes, or the base when that is longer.
struct DavevaCadence {
    static constexpr double defaultBaseInterval = 20;
    static constexpr double defaultMaxInterval = 120;
    double baseInterval = defaultBaseInterval;
    double maxInterval = defaultMaxInterval;
    double interval = defaultBaseInterval;

    // The cadence of a capture interval, clamped as the settings pane offers it.
    static DavevaCadence withBase(double seconds);
    // The same position under another base: the interval scaled with the base, within the new
    // bounds.
    DavevaCadence rebased(double seconds) const;

    void recordNoOp() { interval = std::min(interval * 2, maxInterval); }
    void recordActivity() { interval = baseInterval; }
    void recordSnapshot() { recordActivity(); }
    friend bool operator==(const DavevaCadence&, const DavevaCadence&) = default;
};

class DavevaService {
public:
    // The project a covered chat belongs to.
    struct ProjectInput {
        std::string uuid;
        std::string rootPath;
        std::string defaultBranch;
    };
    // One live chat of this computer that snapshots cover.
    struct SessionInput {
        std::string sessionID;
        std::string worktreePath;
        std::string branch;
        std::optional<std::string> baseSHA;
        ProjectInput project;
        std::optional<std::string> nativeTranscriptURL; // a file URL
        std::optional<std::string> backendSessionID;
        std::optional<std::string> transcriptPath; // the chat's own transcript file, a path
    };

    // Whether a project takes part; the reason when it does not.
    struct Enrollment {
        std::optional<std::string> blockedReason; // none: enrolled
        bool enrolled() const { return !blockedReason; }
        static Enrollment blocked(std::string reason) { return Enrollment{std::move(reason)}; }
        friend bool operator==(const Enrollment&, const Enrollment&) = default;
    };

    // What the service asks of a project's repository. Both block on git (they run on the
    // blocking executor) and never raise.
    struct RepoShape {
        bool isShallow = false;
        bool isPartialClone = false;
        bool usesLFS = false;
        bool probeFailed = false;
    };
    using RepoIdentity = RepositoryIdentity;
    struct RepoProbe {
        std::function<RepoShape(const std::string& rootPath)> shape;
        std::function<RepoIdentity(const std::string& rootPath)> identity;
    };

    struct Configuration {
        // The Daveva root: keys, and one folder per project. Empty: nothing is ever stored, and
        // every operation answers as for a project without data.
        std::filesystem::path root;
        // Where blob files, key files and git run; required with a root.
        boost::asio::any_io_executor blocking;
        GitRunner git{"git"};
        DavevaKeyCustody::Escrow escrow;
        DavevaKeyCustody::Recover recover;
        RepoProbe probe;
        // The current time, for the single-chat production.
        std::function<Date()> now;
    };

    using HeadCallback = std::function<void(DavevaHead)>;
    using DeviceID = std::function<std::string()>;

    // A service without a store: it produces and answers nothing.
    DavevaService();
    explicit DavevaService(Configuration configuration);
    virtual ~DavevaService();
    DavevaService(const DavevaService&) = delete;
    DavevaService& operator=(const DavevaService&) = delete;

    // Null without a root.
    const std::shared_ptr<DavevaShardStore>& store() const { return store_; }
    const std::shared_ptr<DavevaKeyCustody>& custody() const { return custody_; }
    const std::shared_ptr<DavevaSnapshotter>& snapshotter() const { return snapshotter_; }
    const GitRunner& git() const { return git_; }
    // The key lookup every Daveva part that seals or opens is handed.
    DavevaKeyProvider keyProvider() const;

    // This computer's device identifier, asked anew at every use; "local" until it is set.
    void setOwnerDeviceID(DeviceID ownerDeviceID) { ownerDeviceID_ = std::move(ownerDeviceID); }
    std::string ownerDeviceID() const;
    // The user's Daveva settings, asked anew at every use (each tick, each collection, each
    // chain a peer offers); the defaults until it is set. Main thread.
    using SettingsReader = std::function<DavevaSettings()>;
    void setSettings(SettingsReader settings) { settings_ = std::move(settings); }
    DavevaSettings settings() const;

    // Snapshots every given chat whose cadence has elapsed at `now`, one after another, then
    // the base history of every project that had an eligible chat.
    virtual boost::asio::awaitable<void> tick(std::vector<SessionInput> sessions, Date now);
    // Produces one chat at once, whatever its cadence, its cadence first reset.
    virtual boost::asio::awaitable<void> tickSession(SessionInput input);
    // The chat's current history head after snapshotting its branch; nothing when the project
    // is blocked, has no key or no head.
    boost::asio::awaitable<std::optional<DavevaHead>> produceSessionHistoryNow(SessionInput input);
    // The project's base-history head after snapshotting `branch` (else the default branch).
    boost::asio::awaitable<std::optional<DavevaHead>>
    produceBaseHistoryNow(ProjectInput project, std::optional<std::string> branch);

    // The current head of every stream of one project, or of every project the content store
    // knows, in its listing order.
    virtual boost::asio::awaitable<std::vector<DavevaHead>>
    headsSnapshot(std::optional<std::string> projectUUID);

    // Replication: a new coordinator over `transport` (replacing any earlier one), removed by
    // `deactivateReplication`. `assigned` tells which chains of other computers this computer
    // takes; empty: every chain it is offered.
    void activateReplication(DavevaSyncCoordinator::PeerTransport transport,
                             DavevaSyncCoordinator::Assignment assigned = {});
    void deactivateReplication();
    bool replicating() const { return coordinator_ != nullptr; }
    // Every stream of every project, against what the given peers hold, each chain only as
    // `assigned` allows. With the relay turned off in the settings, no manifest or shard comes
    // from a peer reached only through it.
    // With a project, only that project's streams.
    boost::asio::awaitable<void> reconcile(std::vector<std::string> peers,
                                           std::optional<std::string> projectUUID = std::nullopt);
    // A head another computer announced; `candidates` are other peers that may serve it; as for
    // `reconcile`, the chain only as `assigned` allows and the relay only as the settings allow.
    boost::asio::awaitable<void> observePeerHead(DavevaHead head, std::string from,
                                                 std::vector<std::string> candidates);
    // The custody took a key of the project it did not hold: the streams of it that did not open
    // under the keys held before sync again from the peers they were announced by.
    boost::asio::awaitable<void> projectKeysArrived(std::string projectUUID);

    // The project's lock ledger, made on first use.
    const std::shared_ptr<DavevaLockLedger>& lockLedger();
    // The ledger's fold of the project's lock stream; nothing when it fails.
    boost::asio::awaitable<std::optional<DavevaLockFold>> lockFold(std::string projectUUID);
    // Appends the lock manager's record to the project's ledger (after the project's first
    // authority event of the run), compacting after every 64th event, and announces the head.
    boost::asio::awaitable<void> appendLockEvent(DavevaLockLedgerRecord record, ProjectInput project,
                                                 std::optional<std::string> sessionDeviceID);
    // Makes this computer the project's lock authority: an `authorityChanged` event naming it, one
    // owner generation above the lock stream's head, so that the head it makes supersedes the
    // old authority's wherever it replicates, and the fold forgets the waiters queued there. The
    // new head, announced; nothing when the project is blocked or has no key, while another take
    // of the project is under way, or when the append fails.
    boost::asio::awaitable<std::optional<DavevaHead>> takeLockAuthority(ProjectInput project);
    // The head of `key`'s stream each of `peers` last reported, as the sync coordinator heard
    // (nothing is asked here); a peer not heard of is left out, and all are without replication.
    boost::asio::awaitable<std::map<std::string, DavevaHead>> peerHeads(DavevaStreamKey key,
                                                                        std::vector<std::string> peers);
    // A fence over this computer's store; `repoPath` maps a project UUID to its repository.
    using RepoLookup = std::function<std::optional<std::string>(const std::string& projectUUID)>;
    DavevaLockFence makeLockFence(RepoLookup repoPath) const;

    // Deletes what no retained chain needs, once `interval` has passed since the last sweep.
    // The chains of archived and ended chats are given up (only their heads' Copies stay); in
    // optimized storage, so are the least-needed others while the store is over the disk
    // budget, never a chat this computer is producing: the remaining chats of other computers
    // first by most replicas elsewhere, then oldest first.
    boost::asio::awaitable<void> collectGarbageIfDue(Date now);
    static constexpr double garbageCollectionInterval = 3600;
    // The chats, of any computer, that are archived or ended; asked at each collection. Main
    // thread.
    using RetiredSessions = std::function<std::set<std::string>()>;
    void setRetiredSessions(RetiredSessions retired) { retiredSessions_ = std::move(retired); }
    // The chats whose chains a collection gave up for the disk budget, in this run or an
    // earlier one, while the store holds heads of theirs; each collection gives them up again,
    // whatever the mode, since what is left of such a chain restores nothing. Kept in the root's
    // "budget-given-up" file (one chat a line), read at the first collection of a run.
    const std::set<std::string>& sessionsOverBudget() const { return overBudget_; }
    static constexpr const char* givenUpFileName = "budget-given-up";

    // Main thread. Each replaces the earlier callback, which is released.
    void setOnHeadAdvanced(HeadCallback callback) { onHeadAdvanced_ = std::move(callback); }
    void setOnLockLedgerAdvanced(HeadCallback callback) { onLockLedgerAdvanced_ = std::move(callback); }
    // What producing a snapshot, and appending to a project's lock ledger, call with the new
    // head.
    void announceHead(const DavevaHead& head) const {
        if (onHeadAdvanced_) onHeadAdvanced_(head);
    }
    void announceLockLedgerHead(const DavevaHead& head) const {
        if (onLockLedgerAdvanced_) onLockLedgerAdvanced_(head);
    }

    // What the settings pane and the viewer show; the store says whether production runs.
    const std::shared_ptr<DavevaDataLayer>& dataLayer() const { return dataLayer_; }
    void setProducing(bool producing);
    // Counts the store's content again (blocking file work) and tells the observers.
    boost::asio::awaitable<void> refreshUsage();

    // The cadence of a chat (the capture interval until one was recorded).
    DavevaCadence cadence(const std::string& sessionID) const;

    // The project UUID (upper-case 36-character text) of a project identifier that is no UUID:
    // the first 16 bytes of the SHA-256 of its UTF-8 text, marked as a version 4, RFC 4122
    // variant UUID, so that every computer derives the same UUID from the same old identifier.
    static std::string derivedUUID(std::string_view legacyID);
    // A project's identity here: its identifier in upper-case form when it is a UUID text (of
    // either case), else the UUID derived from it.
    static std::string projectUUID(std::string_view projectID);

    // A blocked project's reasons.
    static constexpr std::string_view probeFailedReason = "repo probe failed";
    static constexpr std::string_view shallowReason = "shallow clone";
    static constexpr std::string_view partialCloneReason = "partial clone";
    static constexpr std::string_view lfsReason = "Git LFS";
    // A ledger head whose sequence is a multiple of this is followed by a compaction.
    static constexpr std::uint64_t compactionPeriod = 64;
    static constexpr std::uint64_t ownerGeneration = 1;

    boost::asio::awaitable<Enrollment> enrollmentState(ProjectInput project);
    boost::asio::awaitable<DavevaProjectRef> projectRef(ProjectInput project);
    boost::asio::awaitable<bool> custodyKeyEnsured(ProjectInput project);

private:
    struct Bodies;
    class State;

    boost::asio::awaitable<void> produce(SessionInput input);
    // The chat's branch history, its new head announced; a failure is logged and absorbed.
    boost::asio::awaitable<void> snapshotSessionHistory(SessionInput input, DavevaProjectRef identity,
                                                        std::optional<std::string> originSafe);
    boost::asio::awaitable<std::optional<std::string>> lastKnownOriginDefault(ProjectInput project);
    boost::asio::awaitable<std::optional<std::string>> originSafeSHA(const SessionInput& input,
                                                                     const DavevaProjectRef& identity);
    boost::asio::awaitable<std::optional<DavevaHead>> currentHead(DavevaStreamKey key);
    boost::asio::awaitable<void> announceHead(DavevaStreamKind stream, std::optional<std::string> sessionID,
                                              std::string projectUUID);
    void noteActivity(const std::string& sessionID);
    // The chat's cadence under the capture interval the settings give now.
    DavevaCadence& cadenceOf(const std::string& sessionID, double baseInterval);
    // Reads the capture interval and tells the pane when the sentence it shows changes.
    double captureInterval();
    // Which peers hold which of `own`, as the coordinator last heard.
    boost::asio::awaitable<void> refreshHolders(std::vector<DavevaHead> own);
    // How many known peers announced every one of `heads` (or newer), as the coordinator heard.
    boost::asio::awaitable<std::size_t> holdersElsewhere(std::vector<DavevaHead> heads);
    // By project, the heads other computers hold of its streams (the least new of each stream,
    // as the coordinator heard) and those the fences of its lock ledger still wait for.
    boost::asio::awaitable<std::map<std::string, std::vector<DavevaHead>>>
    heldElsewhere(std::vector<std::string> projects);
    // The sessions each project gives up at this collection, the budget's choice added to the
    // retired ones.
    using DroppedByProject = std::map<std::string, std::set<std::string>>;
    boost::asio::awaitable<DroppedByProject> droppedSessions(std::vector<std::string> projects);

    boost::asio::any_io_executor blocking_;
    std::shared_ptr<DavevaKeyCustody> custody_;
    std::shared_ptr<DavevaShardStore> store_;
    std::shared_ptr<DavevaSnapshotter> snapshotter_;
    GitRunner git_;
    RepoProbe probe_;
    std::function<Date()> now_;
    DeviceID ownerDeviceID_;
    SettingsReader settings_;
    std::map<std::string, DavevaCadence> cadences_;
    std::map<std::string, Date> lastTicked_;
    std::map<std::string, Enrollment> enrollment_;
    std::map<std::string, DavevaProjectRef> projectRefs_;
    std::shared_ptr<DavevaSyncCoordinator> coordinator_;
    // What the settings last said of the relay, read on the main thread as each chain is offered
    // and by the coordinator on its own strand.
    std::shared_ptr<std::atomic<bool>> relayAllowed_ = std::make_shared<std::atomic<bool>>(true);
    HeadCallback onHeadAdvanced_;
    HeadCallback onLockLedgerAdvanced_;
    std::shared_ptr<DavevaLockLedger> lockLedger_;
    std::set<std::string> lockAuthorityBootstrapped_;
    std::set<std::string> lockAuthorityTaking_; // projects whose take is appending now
    std::set<std::string> knownPeers_;          // every peer replication has heard of
    std::optional<Date> lastGarbageCollection_;
    RetiredSessions retiredSessions_;
    std::set<std::string> liveSessions_; // the chats the last tick was given
    std::set<std::string> overBudget_;
    // What the other computers hold of each project's streams, read at the start of a collection.
    std::map<std::string, std::vector<DavevaHead>> heldElsewhere_;
    bool overBudgetRead_ = false;
    std::filesystem::path root_;
    std::shared_ptr<State> state_;
    std::shared_ptr<DavevaDataLayer> dataLayer_;
};

} // namespace morvane
