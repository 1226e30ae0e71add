#pragma once

// The store as the sync host sees it: every read of the application's state and every change a
// connected device asks for goes through here, so the host itself holds no chat, project,
// credential or lock state. Every requirement is asynchronous because the store answers on its
// main thread; the host awaits each call and may make many at once from different connections.
// Requirements with a body here are optional: the body is what a store that does not take part
// in that feature answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/EventStream.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/CastTip.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/DashboardSnapshot.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/DavevaProjectKeys.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/ReleaseChannel.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/StartChatRequest.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "MorvaneProtocol/TransferMessages.h"
#include "MorvaneProtocol/WireCapabilities.h"
#include "MorvaneProtocol/WireIntelligence.h"
#include "MorvaneProtocol/WireModelCatalog.h"
#include "MorvaneProtocol/WireSessionDiff.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

// The store's broadcasts in emission order, for as long as the host runs; one reader.
using HostBroadcastFeed = EventStream<HostBroadcast>;

// What the store holds of one chat's transcript after a sequence number, for a transcript fetch.
struct TranscriptEventsAnswer {
    std::optional<SessionHeader> header;
    std::optional<std::uint64_t> revertEpoch;
    std::vector<AgentEvent> events;
};

class SyncHostBridge {
public:
    virtual ~SyncHostBridge() = default;

    // Hands one message to a connection while it lives; does nothing once it has gone. Callable
    // from any thread, at any later time.
    using SendHostMsg = std::function<boost::asio::awaitable<void>(HostMsg)>;
    using SendIntelligenceRequest = std::function<boost::asio::awaitable<void>(WireIntelligenceRequest)>;

    // Host identity and welcome.
    virtual boost::asio::awaitable<HostInfo> hostInfo() = 0;
    virtual boost::asio::awaitable<WireCapabilities> capabilities() = 0;
    virtual boost::asio::awaitable<PeerKind> hostKind();
    virtual boost::asio::awaitable<WireModelCatalog> modelCatalog() = 0;
    virtual boost::asio::awaitable<std::optional<ReleaseChannel>> releaseChannel();

    // Sessions, approvals, chats and to-dos. A throwing requirement raises a `WireError` to be
    // sent unchanged, or any other exception, which the host reports as the error's description.
    virtual boost::asio::awaitable<std::vector<wire::SessionSummary>> sessionSummaries() = 0;
    virtual boost::asio::awaitable<std::optional<SessionSnapshot>>
    snapshot(SessionID session, std::optional<std::uint64_t> sinceSeq) = 0;
    virtual boost::asio::awaitable<void> respondToApproval(ApprovalID approval, Decision decision,
                                                           std::string by) = 0;
    virtual boost::asio::awaitable<void> sendInput(SessionID session, AgentInput input) = 0;
    virtual boost::asio::awaitable<void> interrupt(SessionID session) = 0;
    virtual boost::asio::awaitable<void> cancelQueuedMessage(SessionID session, std::string messageID) = 0;
    virtual boost::asio::awaitable<void> resolveProcessStall(SessionID session, std::string stallID,
                                                             bool kill);
    virtual boost::asio::awaitable<DashboardSnapshot> dashboardSnapshot() = 0;
    virtual boost::asio::awaitable<void> startChat(StartChatRequest request) = 0;
    virtual boost::asio::awaitable<void> captureTodo(CaptureTodoRequest request) = 0;
    virtual boost::asio::awaitable<void> dispatchTodo(TodoID todo, ProjectID project) = 0;
    virtual boost::asio::awaitable<void> remoteSetTodoStatus(TodoID todo, TodoStatus status) = 0;
    virtual boost::asio::awaitable<void> remoteDeleteTodo(TodoID todo) = 0;
    virtual boost::asio::awaitable<void> renameSession(SessionID session, std::string title) = 0;
    virtual boost::asio::awaitable<void> setFavorite(SessionID session, bool favorite) = 0;
    virtual boost::asio::awaitable<void> setArchived(SessionID session, bool archived) = 0;
    virtual boost::asio::awaitable<void> deleteSessionRemote(SessionID session) = 0;
    virtual boost::asio::awaitable<void> integrate(SessionID session, IntegrationMode mode) = 0;
    virtual boost::asio::awaitable<void> discard(SessionID session) = 0;
    virtual boost::asio::awaitable<void> setSessionModel(SessionID session,
                                                         std::optional<std::string> model) = 0;
    virtual boost::asio::awaitable<void> setSessionEffort(SessionID session,
                                                          std::optional<std::string> effort) = 0;
    virtual boost::asio::awaitable<void> setSessionAuto(SessionID session, bool on) = 0;
    virtual boost::asio::awaitable<void> setSessionAutoShip(SessionID session, bool on) = 0;
    virtual boost::asio::awaitable<void> setSessionShipBranch(SessionID session,
                                                              std::optional<std::string> branch) = 0;
    virtual boost::asio::awaitable<std::optional<WireSessionDiff>> sessionDiff(SessionID session);
    virtual boost::asio::awaitable<std::optional<TranscriptEventsAnswer>>
    transcriptEvents(SessionID session, std::uint64_t afterSeq);

    // Daveva.
    virtual boost::asio::awaitable<std::vector<DavevaHead>>
    davevaHeads(std::optional<std::string> projectUUID);
    // `from` is the asking device, whose link decides whether Copy data may go to it.
    virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    davevaManifestBlob(std::string id, std::string projectUUID, std::string from);
    virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    davevaShardBlob(std::string id, std::string projectUUID, std::string from);
    virtual boost::asio::awaitable<bool> davevaLockWouldBlock(DavevaLockRequest request, std::string from);
    virtual boost::asio::awaitable<DavevaLockDecisionMsg::Outcome>
    davevaLockAcquire(DavevaLockRequest request, std::string from);
    virtual boost::asio::awaitable<void> davevaLockRelease(DavevaLockRequest request, std::string from);

    // Broadcasts, peers, pairing and roster.
    virtual boost::asio::awaitable<std::unique_ptr<HostBroadcastFeed>> broadcasts() = 0;
    virtual boost::asio::awaitable<std::vector<PeerSummary>> peerSummaries();
    virtual boost::asio::awaitable<std::optional<PeerAddresses>> localAddresses();
    // `fingerprint` is of the static key the device proved in the handshake.
    virtual boost::asio::awaitable<bool> approveMacPairing(std::string deviceID, std::string label,
                                                           std::string fingerprint);
    virtual boost::asio::awaitable<void> meshPeersChanged();
    virtual boost::asio::awaitable<MeshRosterPush> meshRoster();
    virtual boost::asio::awaitable<void> mergeMeshRoster(MeshRosterPush push, std::string from);
    virtual boost::asio::awaitable<std::optional<std::string>> mintPairingCode();
    virtual boost::asio::awaitable<void> cancelPairingCode();
    virtual boost::asio::awaitable<void> respondToMacPairing(std::string deviceID, bool approve);

    // Session transfer.
    virtual boost::asio::awaitable<std::vector<HostMsg>> receiveTransferOffer(TransferOffer offer,
                                                                              std::string from);
    // `from` is the device of the connection the message came on, as for the offer.
    virtual boost::asio::awaitable<std::vector<HostMsg>> receiveTransferChunk(TransferChunk chunk,
                                                                              std::string from);
    virtual boost::asio::awaitable<std::vector<HostMsg>> receiveTransferCommit(std::string transferID,
                                                                               std::string from);
    virtual boost::asio::awaitable<void> receiveTransferCancel(std::string transferID, std::string from);
    virtual boost::asio::awaitable<void> transferSession(SessionID session, std::string destinationDeviceID);

    // Delegated intelligence.
    virtual boost::asio::awaitable<void> receiveIntelligenceResult(WireIntelligenceResult result,
                                                                   std::string from);
    virtual boost::asio::awaitable<void> intelligenceWorkerConnected(std::string deviceID,
                                                                     std::string connectionID,
                                                                     IntelligenceWorkerProfile profile,
                                                                     SendIntelligenceRequest send);
    virtual boost::asio::awaitable<void> intelligenceWorkerDisconnected(std::string deviceID,
                                                                        std::string connectionID);

    // Credentials.
    virtual boost::asio::awaitable<void> receiveCredentialManifest(CredentialManifest manifest,
                                                                   std::string from);
    virtual boost::asio::awaitable<void> receiveCredentialProvision(SealedCredentialEnvelope envelope,
                                                                    std::string from);
    virtual boost::asio::awaitable<std::optional<WireCredentialNeed>> credentialNeed();
    virtual boost::asio::awaitable<void>
    receiveCredentialRevocation(std::vector<CredentialTombstone> tombstones, std::string from);
    virtual boost::asio::awaitable<std::vector<CredentialTombstone>> credentialTombstones();
    virtual boost::asio::awaitable<std::optional<WireRunnerPoolCredential>> runnerPoolCredential();
    // The Daveva project keys this computer holds, each sealed to the raw X25519 key `recipient`;
    // none where it holds none or has no Daveva.
    virtual boost::asio::awaitable<DavevaProjectKeys> davevaProjectKeys(std::vector<std::uint8_t> recipient);
    // For a computer linked below control scope: every key of each project this computer holds
    // sealed under each other key of the project, then to `recipient`, as `rotations`.
    virtual boost::asio::awaitable<DavevaProjectKeys> davevaKeyRotations(std::vector<std::uint8_t> recipient);

    // Projects, casts, dispatch acknowledgement, agent sign-in and settings.
    virtual boost::asio::awaitable<WireProjectCreated> createProject(WireCreateProjectRequest request);
    virtual boost::asio::awaitable<std::vector<CastTip>> castTips();
    virtual boost::asio::awaitable<std::vector<CastCatchUp>>
    castCatchUp(std::string origin, std::string channel, std::uint64_t afterSeq);
    virtual boost::asio::awaitable<void> receiveComposerTyping(WireComposerTyping typing, std::string from);
    virtual boost::asio::awaitable<WireChatStarted> startChatAcknowledged(StartChatRequest request,
                                                                          std::string requestID);
    virtual boost::asio::awaitable<void> beginAgentLogin(WireAgentLoginBegin begin, std::string from,
                                                         SendHostMsg send);
    virtual boost::asio::awaitable<void> deliverAgentLoginCallback(WireAgentLoginCallback callback);
    virtual boost::asio::awaitable<void> cancelAgentLogin(std::string requestID);
    virtual boost::asio::awaitable<std::vector<WireProviderAuthStatus>> providerAuthStatuses();
    virtual boost::asio::awaitable<SyncedSettings> syncedSettings();
    virtual boost::asio::awaitable<void> updateSyncedSettings(SyncedSettings settings);
};

} // namespace morvane
