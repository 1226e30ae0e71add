#pragma once

// Where the mesh runs chats: the cloud runners (the pool's client, provisioning one and pairing it
// in, the identities a rotated runner leaves behind, revoking a device), this computer's presence
// card and the cards of the other hosts, a new chat placed on another host or parked until one can
// take it, the mirrors of chats that run on cloud runners, and the rebalancing of chats other
// devices handed here. What it alone writes is its own table (`RunnersState`: `spanfieldMirrors`,
// the rebalancing, `runnerProvisionPhase`, the runner pool, …), read through it; what other domains
// write as well stays in the store's state (`runnerPresenceByHost`, `pendingSpanfieldDispatches`,
// …). Main thread, as the store is.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Runners/RunnersState.h"
#include "MorvaneCore/Mesh/PendingSpanfieldDispatch.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirror.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/ProjectDescriptor.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/StartChatRequest.h"

namespace morvane {

class AppStoreState;
class RemoteAccess;
class RunnerPoolClient;
struct PeerPresence;
struct WireCast;

class Runners {
public:
    using Duration = std::chrono::nanoseconds;

    // `state` and `remoteAccess` outlive the runners: the store owns all three. A chat the
    // rebalancing sends to another computer is raised as `chatToMove`, which the transfers take
    // up, and its failure comes back to the rebalancing.
    Runners(AppStoreState& state, RemoteAccess& remoteAccess);

    // The sentence shown when moving a chat to the computer labelled `label` failed.
    static std::string transferErrorMessage(const std::exception_ptr& error, std::string_view label);
    Runners(const Runners&) = delete;
    Runners& operator=(const Runners&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Runners/RunnersProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    RunnersState& stateForTesting() { return table_; }

    // --- Cloud runners ---
    // The client of the runner pool for the control plane the settings and the stored pool
    // credential name now; the same client until that base changes.
    std::shared_ptr<RunnerPoolClient> runnerPoolClient();
    // Provisions a cloud runner (or adopts one that stands ready and unpaired), waits until it is
    // ready and pairs it into the mesh; concurrent callers share one run and its answer. Every
    // failure ends in `runnerProvisionPhase` `failed` with its sentence and false.
    boost::asio::awaitable<bool> provisionAndJoinRunner();
    // Cloud runners that publish presence and are linked now, this computer left out.
    std::int64_t liveCloudRunnerCount() const;
    // The shared pool credential for a device that links to this host; none when none is stored.
    boost::asio::awaitable<std::optional<WireRunnerPoolCredential>> runnerPoolCredential();
    // Revokes one paired device everywhere: tombstoned, unlinked, its mirrored transcripts and
    // casts deleted, the roster gossiped. Each step runs whether or not the ones before did.
    boost::asio::awaitable<void> revokeDevice(std::string deviceID);
    // Offers every parked chat to the mesh again, oldest first, one at a time; a chat whose
    // project is gone is dropped. Never raises; a retry already running makes this do nothing.
    boost::asio::awaitable<void> retryQueuedMeshDispatches();
    // Whether the host is a cloud runner by its published presence; never this computer.
    bool isCloudRunnerHost(const std::string& hostID) const;
    // A chat started on or moved to a cloud runner, kept listed under its project of origin.
    void recordSpanfieldDispatch(SessionID sessionID, std::string hostID, ProjectID originProjectID);
    // Confirms the mirrors the linked runners report and ages out the rest.
    void refreshSpanfieldMirrors();
    // The peer list changed: marks cloud runners that went away and arms the delayed prune.
    void trackCloudRunnerDisconnects(const std::vector<PeerPresence>& peers);
    // This computer's host identifier: `syncHostID` while remote access runs, else the one its
    // device identity gives; empty when there is no identity to read.
    std::string localMeshHostID() const;
    // Durations of the runner upkeep, shortened by tests.
    struct CloudRunnerTiming {
        Duration readyPollPause = std::chrono::seconds(3);
        int readyPolls = 40;
        Duration pairingCodePause = std::chrono::seconds(2);
        int pairingCodeAttempts = 10;
        Duration pruneDelay = std::chrono::seconds(315);
        Duration disconnectGrace = std::chrono::seconds(300);
    };
    void setCloudRunnerTiming(CloudRunnerTiming timing);

    // --- Runner presence ---
    // One publication of the runner presence, 2 s after the last of a burst of requests.
    void publishRunnerPresence();
    boost::asio::awaitable<void> publishRunnerPresenceNow();
    // This computer's presence card as the mesh sees it now; always present.
    boost::asio::awaitable<std::optional<RunnerPresence>> localRunnerPresence();
    // The identities of the active projects, in project order; each project's repository is
    // probed once while it stays listed, a failed probe leaving both identity fields empty.
    boost::asio::awaitable<std::vector<ProjectDescriptor>> projectDescriptors();
    // Folds the presence cards among the casts into `runnerPresenceByHost`; when any was taken,
    // parked chats are retried, mirrors refreshed and a rebalancing sweep scheduled.
    void updateRunnerPresence(const std::vector<WireCast>& casts);
    // Whether another computer linked now, that acknowledges dispatches and holds the project,
    // would take a chat of it. Reads memory only.
    bool meshDispatchAvailable(const Project& project) const;
    // Whether the project could be placed on another host of the mesh now.
    bool meshDispatchPossible(const Project& project) const;

    // --- Mesh dispatch and parked chats ---
    // The host and chat the mesh placed the new chat on, or none.
    boost::asio::awaitable<std::optional<std::pair<std::string, SessionID>>>
    dispatchChatToMesh(Project project, std::string message, std::optional<std::string> model,
                       std::optional<std::string> effort, bool autoApprove);
    // One placement pass over the mesh's hosts, best first; the host and chat it landed on, or
    // none. `reveal` opens the chat once started.
    boost::asio::awaitable<std::optional<std::pair<std::string, SessionID>>>
    attemptMeshDispatch(Project project, ProjectDescriptor descriptor, std::string message,
                        std::optional<std::string> model, std::optional<std::string> effort,
                        std::optional<bool> autoApprove, bool reveal);
    // Asks the host to clone the project; the project it made, or none on silence or refusal.
    boost::asio::awaitable<std::optional<ProjectID>> sendCreateProject(std::string hostID, std::string gitURL,
                                                                       std::optional<std::string> branch,
                                                                       Duration timeout);
    // Asks the host to start the chat; its answer, or none when it stays silent for `timeout`.
    boost::asio::awaitable<std::optional<WireChatStarted>> sendDispatch(StartChatRequest request,
                                                                        std::string hostID, Duration timeout);
    // The parked chats, oldest first; empty when the metadata store keeps none or cannot read.
    boost::asio::awaitable<std::vector<MeshDispatchRecord>> queuedMeshDispatchRecords();
    // The user drops a parked chat; a failed deletion is ignored.
    boost::asio::awaitable<void> removeQueuedMeshDispatch(std::string id);
    // Main thread. The parked dispatch `recordID` started as the chat `landedSession` (on the
    // host `landedHost`): it leaves `pendingSpanfieldDispatches` (observers are told even when it
    // was not listed) and, when it was the open placeholder, the started chat opens in its place.
    void resolvePendingSpanfield(const std::string& recordID, const std::string& landedHost,
                                 const SessionID& landedSession);
    // The URL another host can clone the project from: its origin remote's, with any user name
    // and password of an http(s) URL left out, since it leaves this computer. Nothing when the
    // repository has no origin or git cannot tell.
    boost::asio::awaitable<std::optional<std::string>> projectCloneURL(Project project);

    // --- Mirrors of chats on cloud runners ---
    // Mirrors of chats handed to other hosts, kept 7 days; loaded once per process.
    void loadSpanfieldMirrors();
    boost::asio::awaitable<void> rehydratePendingSpanfield();
    // Chats of a project of this computer that run on cloud runners. Until this computer dispatches to
    // runners there are none.
    std::vector<SessionSummary> foldedCloudSessions(const ProjectID& originProjectID) const;
    // Whether a fresh map of mirrors differs from the current one in what the store keeps of
    // them: the chats, their host and origin project, and the summary's status, title, archived
    // and favourite marks, diff size and pending approvals. A newer `updatedAt` or sequence
    // number alone is no change, so the mirror store is not rewritten for it.
    static bool mirrorProjectionChanged(const std::map<SessionID, SpanfieldSessionMirror>& current,
                                        const std::map<SessionID, SpanfieldSessionMirror>& fresh);

    // --- Rebalancing ---
    // Main thread. Of several requests less than 3 s apart only the last leads to a rebalancing
    // sweep of the mesh's dispatched chats, 3 s after it.
    void scheduleSpanfieldRebalanceSweep();
    // One pass over the local chats other devices handed here, moving each idle one whose
    // load a linked host beats by the margin. Never raises.
    boost::asio::awaitable<void> sweepSpanfieldRebalance();
    // One rebalancing attempt for the chat. Never raises.
    boost::asio::awaitable<void> rebalanceSpanfieldSession(Session session);

private:
    friend struct RunnersCloudBodies;
    friend struct RunnersPresenceBodies;
    friend struct RunnersMeshDispatchBodies;
    friend struct RunnersRebalanceBodies;

    void scheduleCloudRunnerTombstonePrune();
    boost::asio::awaitable<void> pruneStaleCloudRunnerPeers();
    boost::asio::awaitable<bool> waitForRunnerReady(std::shared_ptr<RunnerPoolClient> client,
                                                    std::string instance);

    AppStoreState& state_;
    RemoteAccess& remoteAccess_;
    RunnersState table_;
    CloudRunnerTiming cloudRunnerTiming_;
    // Read once: the identity behind it does not change while the store lives, but a reset of
    // it restarts remote access, which sets `syncHostID` first.
    mutable std::optional<std::string> localMeshHostIDCache_;
};

} // namespace morvane
