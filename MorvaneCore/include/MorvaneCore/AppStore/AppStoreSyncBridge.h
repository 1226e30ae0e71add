#pragma once

// The store as this Mac's sync host reaches it. The host calls from its own strand, many calls
// at once; every call here hops onto the store's main executor, does its work there with the
// store's own operations and resumes the host on its strand. The bridge holds the store weakly:
// once the store is gone reads answer nothing and commands do nothing.
//
// What the store has no operation for yet is refused with `WireError` `unsupported`, so that a
// device learns the request will not be served instead of waiting for an answer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/SyncHost/SyncHostBridge.h"

namespace morvane {

class AppStore;

class AppStoreSyncBridge final : public SyncHostBridge {
public:
    AppStoreSyncBridge(std::weak_ptr<AppStore> store, boost::asio::any_io_executor mainExecutor);

    // begin: pairing, membership and host description
    boost::asio::awaitable<HostInfo> hostInfo() override;
    boost::asio::awaitable<WireCapabilities> capabilities() override;
    boost::asio::awaitable<PeerKind> hostKind() override;
    boost::asio::awaitable<std::optional<ReleaseChannel>> releaseChannel() override;
    boost::asio::awaitable<std::vector<PeerSummary>> peerSummaries() override;
    boost::asio::awaitable<void> meshPeersChanged() override;
    boost::asio::awaitable<SyncedSettings> syncedSettings() override;
    boost::asio::awaitable<void> updateSyncedSettings(SyncedSettings settings) override;
    boost::asio::awaitable<bool> approveMacPairing(std::string deviceID, std::string label,
                                                   std::string fingerprint) override;
    boost::asio::awaitable<MeshRosterPush> meshRoster() override;
    boost::asio::awaitable<std::optional<std::string>> mintPairingCode() override;
    boost::asio::awaitable<void> cancelPairingCode() override;
    boost::asio::awaitable<void> respondToMacPairing(std::string deviceID, bool approve) override;
    // end: pairing, membership and host description

    // begin: remote reads, Daveva and broadcasts
    boost::asio::awaitable<WireModelCatalog> modelCatalog() override;
    boost::asio::awaitable<std::vector<wire::SessionSummary>> sessionSummaries() override;
    boost::asio::awaitable<std::optional<SessionSnapshot>>
    snapshot(SessionID session, std::optional<std::uint64_t> sinceSeq) override;
    boost::asio::awaitable<DashboardSnapshot> dashboardSnapshot() override;
    boost::asio::awaitable<std::optional<TranscriptEventsAnswer>>
    transcriptEvents(SessionID session, std::uint64_t afterSeq) override;
    boost::asio::awaitable<std::optional<WireSessionDiff>> sessionDiff(SessionID session) override;
    boost::asio::awaitable<std::vector<DavevaHead>>
    davevaHeads(std::optional<std::string> projectUUID) override;
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    davevaManifestBlob(std::string id, std::string projectUUID, std::string from) override;
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
    davevaShardBlob(std::string id, std::string projectUUID, std::string from) override;
    boost::asio::awaitable<bool> davevaLockWouldBlock(DavevaLockRequest request, std::string from) override;
    boost::asio::awaitable<DavevaLockDecisionMsg::Outcome> davevaLockAcquire(DavevaLockRequest request,
                                                                             std::string from) override;
    boost::asio::awaitable<void> davevaLockRelease(DavevaLockRequest request, std::string from) override;
    boost::asio::awaitable<std::unique_ptr<HostBroadcastFeed>> broadcasts() override;
    // end: remote reads, Daveva and broadcasts

    // begin: remote commands, chats, to-dos and projects
    boost::asio::awaitable<void> respondToApproval(ApprovalID approval, Decision decision,
                                                   std::string by) override;
    boost::asio::awaitable<void> sendInput(SessionID session, AgentInput input) override;
    boost::asio::awaitable<void> interrupt(SessionID session) override;
    boost::asio::awaitable<void> cancelQueuedMessage(SessionID session, std::string messageID) override;
    boost::asio::awaitable<void> resolveProcessStall(SessionID session, std::string stallID,
                                                     bool kill) override;
    boost::asio::awaitable<void> startChat(StartChatRequest request) override;
    boost::asio::awaitable<void> captureTodo(CaptureTodoRequest request) override;
    boost::asio::awaitable<void> dispatchTodo(TodoID todo, ProjectID project) override;
    boost::asio::awaitable<void> remoteSetTodoStatus(TodoID todo, TodoStatus status) override;
    boost::asio::awaitable<void> remoteDeleteTodo(TodoID todo) override;
    boost::asio::awaitable<void> renameSession(SessionID session, std::string title) override;
    boost::asio::awaitable<void> setFavorite(SessionID session, bool favorite) override;
    boost::asio::awaitable<void> setArchived(SessionID session, bool archived) override;
    boost::asio::awaitable<void> deleteSessionRemote(SessionID session) override;
    boost::asio::awaitable<void> integrate(SessionID session, IntegrationMode mode) override;
    boost::asio::awaitable<void> discard(SessionID session) override;
    boost::asio::awaitable<void> setSessionModel(SessionID session,
                                                 std::optional<std::string> model) override;
    boost::asio::awaitable<void> setSessionEffort(SessionID session,
                                                  std::optional<std::string> effort) override;
    boost::asio::awaitable<void> setSessionAuto(SessionID session, bool on) override;
    boost::asio::awaitable<void> setSessionAutoShip(SessionID session, bool on) override;
    boost::asio::awaitable<void> setSessionShipBranch(SessionID session,
                                                      std::optional<std::string> branch) override;
    boost::asio::awaitable<WireChatStarted> startChatAcknowledged(StartChatRequest request,
                                                                  std::string requestID) override;
    boost::asio::awaitable<WireProjectCreated> createProject(WireCreateProjectRequest request) override;
    // end: remote commands, chats, to-dos and projects

    // begin: peer client wiring, casts and mesh-derived state
    boost::asio::awaitable<std::optional<PeerAddresses>> localAddresses() override;
    boost::asio::awaitable<void> mergeMeshRoster(MeshRosterPush push, std::string from) override;
    boost::asio::awaitable<std::vector<CastTip>> castTips() override;
    boost::asio::awaitable<std::vector<CastCatchUp>> castCatchUp(std::string origin, std::string channel,
                                                                 std::uint64_t afterSeq) override;
    boost::asio::awaitable<void> receiveComposerTyping(WireComposerTyping typing, std::string from) override;
    // end: peer client wiring, casts and mesh-derived state

    // begin: intelligence workers and agent sign-in for peers
    boost::asio::awaitable<void> receiveIntelligenceResult(WireIntelligenceResult result,
                                                           std::string from) override;
    boost::asio::awaitable<void> intelligenceWorkerConnected(std::string deviceID, std::string connectionID,
                                                             IntelligenceWorkerProfile profile,
                                                             SendIntelligenceRequest send) override;
    boost::asio::awaitable<void> intelligenceWorkerDisconnected(std::string deviceID,
                                                                std::string connectionID) override;
    boost::asio::awaitable<void> beginAgentLogin(WireAgentLoginBegin begin, std::string from,
                                                 SendHostMsg send) override;
    boost::asio::awaitable<void> deliverAgentLoginCallback(WireAgentLoginCallback callback) override;
    boost::asio::awaitable<void> cancelAgentLogin(std::string requestID) override;
    boost::asio::awaitable<std::vector<WireProviderAuthStatus>> providerAuthStatuses() override;
    // end: intelligence workers and agent sign-in for peers

    // begin: credential mirroring
    boost::asio::awaitable<void> receiveCredentialManifest(CredentialManifest manifest,
                                                           std::string from) override;
    boost::asio::awaitable<void> receiveCredentialProvision(SealedCredentialEnvelope envelope,
                                                            std::string from) override;
    boost::asio::awaitable<std::optional<WireCredentialNeed>> credentialNeed() override;
    boost::asio::awaitable<void> receiveCredentialRevocation(std::vector<CredentialTombstone> tombstones,
                                                             std::string from) override;
    boost::asio::awaitable<std::vector<CredentialTombstone>> credentialTombstones() override;
    boost::asio::awaitable<DavevaProjectKeys> davevaProjectKeys(std::vector<std::uint8_t> recipient) override;
    // end: credential mirroring

    // begin: cloud runners
    boost::asio::awaitable<std::optional<WireRunnerPoolCredential>> runnerPoolCredential() override;
    // end: cloud runners

    // begin: session transfers
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferOffer(TransferOffer offer,
                                                                      std::string from) override;
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferChunk(TransferChunk chunk,
                                                                      std::string from) override;
    boost::asio::awaitable<std::vector<HostMsg>> receiveTransferCommit(std::string transferID,
                                                                       std::string from) override;
    boost::asio::awaitable<void> receiveTransferCancel(std::string transferID, std::string from) override;
    boost::asio::awaitable<void> transferSession(SessionID session, std::string destinationDeviceID) override;
    // end: session transfers

private:
    std::weak_ptr<AppStore> store_;
    boost::asio::any_io_executor main_;
};

} // namespace morvane
