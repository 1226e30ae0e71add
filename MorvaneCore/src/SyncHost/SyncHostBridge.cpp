// What a store that leaves a requirement out answers: the feature is absent on this host, said
// in the words a connected device shows its user.

#include "MorvaneCore/SyncHost/SyncHostBridge.h"

#include "MorvaneCore/Transfer/SessionTransferError.h"

namespace morvane {

namespace asio = boost::asio;

// Answers without suspending or reading any state, so a store running on another kind of peer has
// to override it to be announced correctly.
asio::awaitable<PeerKind> SyncHostBridge::hostKind() {
    co_return PeerKind::mac();
}
asio::awaitable<std::optional<ReleaseChannel>> SyncHostBridge::releaseChannel() {
    co_return std::nullopt;
}
// Completes normally instead of throwing, so a caller can't tell from the await that the request
// had no effect.
asio::awaitable<void> SyncHostBridge::resolveProcessStall(SessionID, std::string, bool) {
    co_return;
}
asio::awaitable<std::optional<WireSessionDiff>> SyncHostBridge::sessionDiff(SessionID) {
    co_return std::nullopt;
}
// An empty optional says that there is no answer at all, which a caller can tell apart from an
// answer that holds no events.
asio::awaitable<std::optional<TranscriptEventsAnswer>> SyncHostBridge::transcriptEvents(SessionID,
                                                                                        std::uint64_t) {
    co_return std::nullopt;
}

asio::awaitable<std::vector<DavevaHead>> SyncHostBridge::davevaHeads(std::optional<std::string>) {
    co_return std::vector<DavevaHead>{};
}
// No value, rather than an empty byte vector, keeps a missing blob distinct from one of zero
// length.
asio::awaitable<std::optional<std::vector<std::uint8_t>>>
SyncHostBridge::davevaManifestBlob(std::string, std::string, std::string) {
    co_return std::nullopt;
}
asio::awaitable<std::optional<std::vector<std::uint8_t>>>
SyncHostBridge::davevaShardBlob(std::string, std::string, std::string) {
    co_return std::nullopt;
}
// This and the acquire below agree that nobody waits: the probe reports no blocking, and the
// acquire ends at once as cancelled. No lock is ever granted here, so the release has nothing to
// undo.
asio::awaitable<bool> SyncHostBridge::davevaLockWouldBlock(DavevaLockRequest, std::string) {
    co_return false;
}
asio::awaitable<DavevaLockDecisionMsg::Outcome> SyncHostBridge::davevaLockAcquire(DavevaLockRequest,
                                                                                  std::string) {
    co_return DavevaLockDecisionMsg::Outcome::cancelled;
}
asio::awaitable<void> SyncHostBridge::davevaLockRelease(DavevaLockRequest, std::string) {
    co_return;
}

// The host's roster push reads this list for clients that may not see members' keys and addresses.
// An empty list is an ordinary result there, while a throw would be logged and then treated as
// empty.
asio::awaitable<std::vector<PeerSummary>> SyncHostBridge::peerSummaries() {
    co_return std::vector<PeerSummary>{};
}
asio::awaitable<std::optional<PeerAddresses>> SyncHostBridge::localAddresses() {
    co_return std::nullopt;
}
asio::awaitable<bool> SyncHostBridge::approveMacPairing(std::string, std::string, std::string) {
    co_return true;
}
asio::awaitable<void> SyncHostBridge::meshPeersChanged() {
    co_return;
}
asio::awaitable<MeshRosterPush> SyncHostBridge::meshRoster() {
    co_return MeshRosterPush{};
}
// The received roster is dropped, so meshRoster() still answers with a default one afterwards.
asio::awaitable<void> SyncHostBridge::mergeMeshRoster(MeshRosterPush, std::string) {
    co_return;
}
asio::awaitable<std::optional<std::string>> SyncHostBridge::mintPairingCode() {
    co_return std::nullopt;
}
asio::awaitable<void> SyncHostBridge::cancelPairingCode() {
    co_return;
}
asio::awaitable<void> SyncHostBridge::respondToMacPairing(std::string, bool) {
    co_return;
}

// The refusal carries the offer's own transferID so that the sender can match it. For one offer,
// three chunks and a commit, the replies number 1, then 0 for each chunk, then 1.
asio::awaitable<std::vector<HostMsg>> SyncHostBridge::receiveTransferOffer(TransferOffer offer, std::string) {
    TransferReject reject = TransferReject::make(offer.transferID, TransferRejectReason::internalError(),
                                                 std::string("This device can't receive session transfers."));
    std::vector<HostMsg> replies;
    replies.push_back(HostMsg::transferReject(std::move(reject)));
    co_return replies;
}
asio::awaitable<std::vector<HostMsg>> SyncHostBridge::receiveTransferChunk(TransferChunk, std::string) {
    co_return std::vector<HostMsg>{};
}
// A sender that commits despite the refused offer still gets a final answer under its ID, this
// time without a text for the user.
asio::awaitable<std::vector<HostMsg>> SyncHostBridge::receiveTransferCommit(std::string transferID,
                                                                            std::string) {
    TransferReject reject =
        TransferReject::make(std::move(transferID), TransferRejectReason::internalError());
    std::vector<HostMsg> replies;
    replies.push_back(HostMsg::transferReject(std::move(reject)));
    co_return replies;
}
// No transfer is ever kept here, so a cancel has nothing to discard.
asio::awaitable<void> SyncHostBridge::receiveTransferCancel(std::string, std::string) {
    co_return;
}
// There is no reply list here, so the refusal travels as an exception, with the same reason code
// that the offer and commit replies use.
asio::awaitable<void> SyncHostBridge::transferSession(SessionID, std::string) {
    throw SessionTransferError(SessionTransferError::Rejected{
        TransferRejectReason::internalError().rawValue(), "This device can't move sessions."});
    // Never reached, but it makes this function a coroutine. Without it the throw would leave the
    // call itself, before the caller has an awaitable to await.
    co_return;
}

asio::awaitable<void> SyncHostBridge::receiveIntelligenceResult(WireIntelligenceResult, std::string) {
    co_return;
}
// The send callback is not kept, so no request goes out through it and the result handler above
// has nothing to match.
asio::awaitable<void> SyncHostBridge::intelligenceWorkerConnected(std::string, std::string,
                                                                  IntelligenceWorkerProfile,
                                                                  SendIntelligenceRequest) {
    co_return;
}
asio::awaitable<void> SyncHostBridge::intelligenceWorkerDisconnected(std::string, std::string) {
    co_return;
}

asio::awaitable<void> SyncHostBridge::receiveCredentialManifest(CredentialManifest, std::string) {
    co_return;
}
asio::awaitable<void> SyncHostBridge::receiveCredentialProvision(SealedCredentialEnvelope, std::string) {
    co_return;
}
asio::awaitable<std::optional<WireCredentialNeed>> SyncHostBridge::credentialNeed() {
    co_return std::nullopt;
}
asio::awaitable<DavevaProjectKeys> SyncHostBridge::davevaProjectKeys(std::vector<std::uint8_t>) {
    co_return DavevaProjectKeys{};
}

asio::awaitable<DavevaProjectKeys> SyncHostBridge::davevaKeyRotations(std::vector<std::uint8_t>) {
    co_return DavevaProjectKeys{};
}
// The tombstones are not stored, so credentialTombstones() stays empty after a revocation.
asio::awaitable<void> SyncHostBridge::receiveCredentialRevocation(std::vector<CredentialTombstone>,
                                                                  std::string) {
    co_return;
}
asio::awaitable<std::vector<CredentialTombstone>> SyncHostBridge::credentialTombstones() {
    co_return std::vector<CredentialTombstone>{};
}
asio::awaitable<std::optional<WireRunnerPoolCredential>> SyncHostBridge::runnerPoolCredential() {
    co_return std::nullopt;
}

asio::awaitable<WireProjectCreated> SyncHostBridge::createProject(WireCreateProjectRequest) {
    throw WireError(WireError::Code::unsupported, "This host can't create projects.");
    // As in transferSession, this unreachable line delays the error until the await.
    co_return WireProjectCreated{};
}
asio::awaitable<std::vector<CastTip>> SyncHostBridge::castTips() {
    co_return std::vector<CastTip>{};
}
asio::awaitable<std::vector<CastCatchUp>> SyncHostBridge::castCatchUp(std::string, std::string,
                                                                      std::uint64_t) {
    co_return std::vector<CastCatchUp>{};
}
asio::awaitable<void> SyncHostBridge::receiveComposerTyping(WireComposerTyping, std::string) {
    co_return;
}
// Unlike createProject, this refuses inside the returned value: the caller gets its requestID back
// with error set, and nothing is thrown.
asio::awaitable<WireChatStarted> SyncHostBridge::startChatAcknowledged(StartChatRequest,
                                                                       std::string requestID) {
    WireChatStarted started;
    started.requestID = std::move(requestID);
    started.error = "This host can't accept mesh dispatches.";
    co_return started;
}
// The method returns nothing, so the refusal goes out through the callback, tagged with the
// request's own ID.
asio::awaitable<void> SyncHostBridge::beginAgentLogin(WireAgentLoginBegin begin, std::string,
                                                      SendHostMsg send) {
    WireAgentLoginResult refusal;
    refusal.requestID = begin.requestID;
    refusal.error = "This host can't broker agent sign-in.";
    HostMsg message = HostMsg::agentLoginResult(std::move(refusal));
    // Awaited so that the method ends only once the send has, and a failure in it reaches the
    // caller.
    co_await send(std::move(message));
}
asio::awaitable<void> SyncHostBridge::deliverAgentLoginCallback(WireAgentLoginCallback) {
    co_return;
}
asio::awaitable<void> SyncHostBridge::cancelAgentLogin(std::string) {
    co_return;
}
// An empty list also suits the host's sign-in broadcast, which returns before touching any
// connection when it has no statuses.
asio::awaitable<std::vector<WireProviderAuthStatus>> SyncHostBridge::providerAuthStatuses() {
    co_return std::vector<WireProviderAuthStatus>{};
}
asio::awaitable<SyncedSettings> SyncHostBridge::syncedSettings() {
    co_return SyncedSettings::defaults();
}
// The new settings are discarded, so syncedSettings() keeps returning the defaults.
asio::awaitable<void> SyncHostBridge::updateSyncedSettings(SyncedSettings) {
    co_return;
}

} // namespace morvane
