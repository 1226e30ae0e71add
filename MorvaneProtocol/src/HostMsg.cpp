/*
 * Builds the messages of the HostMsg union, with one static factory per message. A factory moves
 * its argument into a case type, and the return statement converts that case into a HostMsg. The
 * factories do not check their input, so empty strings, empty lists and absent optionals are
 * stored as given. hostMessage in HostBroadcast.cpp calls some of these factories to turn a
 * broadcast into a message; the others have no broadcast form there.
 */
#include "MorvaneProtocol/HostMsg.h"

#include "MorvaneProtocol/CBORCoding.h"

namespace morvane {

MORVANE_DEFINE_UNION_MEMBERS(HostMsg);
MORVANE_DEFINE_VALUE_EQUALITY(HostMsg);
MORVANE_DEFINE_CBOR_CODING(HostMsg);

HostMsg HostMsg::welcome(Welcome welcome) {
    // Parameters are taken by value and then moved: a caller passing a temporary or a moved object
    // pays for no copy, while one passing a named object keeps its own.
    return WelcomeCase{std::move(welcome)};
}

HostMsg HostMsg::sessionList(std::vector<wire::SessionSummary> input) {
    return SessionList{{std::move(input)}};
}

HostMsg HostMsg::snapshot(SessionSnapshot snapshot) {
    return Snapshot{std::move(snapshot)};
}

HostMsg HostMsg::events(EventBatch batch) {
    // hostMessage reaches this with an EventBatch it puts together from the broadcast's session
    // and events, so a broadcast and a direct call end in the same case.
    return Events{std::move(batch)};
}

HostMsg HostMsg::approvalRequested(ApprovalRequest request) {
    return ApprovalRequested{std::move(request)};
}

HostMsg HostMsg::approvalResolved(ApprovalResolved resolved) {
    return ApprovalResolvedCase{std::move(resolved)};
}

HostMsg HostMsg::sessionUpdated(wire::SessionSummary summary) {
    return SessionUpdated{std::move(summary)};
}

HostMsg HostMsg::dashboard(DashboardSnapshot snapshot) {
    return Dashboard{std::move(snapshot)};
}

HostMsg HostMsg::sessionDiff(WireSessionDiff diff) {
    return SessionDiff{std::move(diff)};
}

HostMsg HostMsg::peerList(std::vector<PeerSummary> input) {
    return PeerList{{std::move(input)}};
}

HostMsg HostMsg::meshRoster(MeshRosterPush roster) {
    return MeshRoster{{std::move(roster)}};
}

HostMsg HostMsg::transferAccept(TransferAccept accept) {
    return TransferAcceptCase{{std::move(accept)}};
}

HostMsg HostMsg::transferReject(TransferReject reject) {
    return TransferRejectCase{{std::move(reject)}};
}

// The transferID string is the sole content, and transferCommitted takes the same type. Mixing up
// the two calls compiles and changes just the case, so the choice of factory carries the meaning.
HostMsg HostMsg::transferReady(std::string transferID) {
    return TransferReady{{std::move(transferID)}};
}

HostMsg HostMsg::transferCommitted(std::string transferID) {
    return TransferCommitted{{std::move(transferID)}};
}

HostMsg HostMsg::transferChunkAck(TransferChunkAck ack) {
    return TransferChunkAckCase{{std::move(ack)}};
}

HostMsg HostMsg::transcriptChunk(TranscriptChunk transcriptChunk) {
    return TranscriptChunkCase{{std::move(transcriptChunk)}};
}

HostMsg HostMsg::transcriptFetchComplete(TranscriptFetchComplete transcriptComplete) {
    return TranscriptFetchCompleteCase{{std::move(transcriptComplete)}};
}

HostMsg HostMsg::transcriptUnavailable(TranscriptUnavailable transcriptUnavailable) {
    return TranscriptUnavailableCase{{std::move(transcriptUnavailable)}};
}

HostMsg HostMsg::davevaHeads(DavevaHeadsReply davevaHeads) {
    return DavevaHeads{{std::move(davevaHeads)}};
}

HostMsg HostMsg::davevaHeadAdvanced(DavevaHead davevaHead) {
    return DavevaHeadAdvanced{{std::move(davevaHead)}};
}

// Manifest and shard replies share DavevaBlobData, just as their unavailable forms share
// DavevaBlobUnavailable. Nothing in the payload type shows which was meant; the case does.
HostMsg HostMsg::davevaManifestData(DavevaBlobData davevaBlob) {
    return DavevaManifestData{{std::move(davevaBlob)}};
}

HostMsg HostMsg::davevaManifestUnavailable(DavevaBlobUnavailable davevaUnavailable) {
    return DavevaManifestUnavailable{{std::move(davevaUnavailable)}};
}

HostMsg HostMsg::davevaShardData(DavevaBlobData davevaBlob) {
    return DavevaShardData{{std::move(davevaBlob)}};
}

HostMsg HostMsg::davevaShardUnavailable(DavevaBlobUnavailable davevaUnavailable) {
    return DavevaShardUnavailable{{std::move(davevaUnavailable)}};
}

HostMsg HostMsg::davevaLockDecision(DavevaLockDecisionMsg davevaLockDecision) {
    return DavevaLockDecision{{std::move(davevaLockDecision)}};
}

// Takes a DavevaHead like davevaHeadAdvanced, so the compiler cannot notice if a ledger head is
// passed to the other factory.
HostMsg HostMsg::davevaLockLedgerAdvanced(DavevaHead davevaHead) {
    return DavevaLockLedgerAdvanced{{std::move(davevaHead)}};
}

HostMsg HostMsg::toolSummaries(ToolSummaryBatch toolSummaries) {
    return ToolSummaries{{std::move(toolSummaries)}};
}

HostMsg HostMsg::transcriptReverted(TranscriptReverted reverted) {
    return TranscriptRevertedCase{{std::move(reverted)}};
}

HostMsg HostMsg::relayMembership(WireRelayMembership membership) {
    return RelayMembership{{std::move(membership)}};
}

// An absent qr is stored as absent, which stays distinct from an empty string.
HostMsg HostMsg::pairingCode(std::optional<std::string> qr) {
    return PairingCode{{std::move(qr)}};
}

HostMsg HostMsg::macPairRequested(WireMacPairRequest macPairRequest) {
    return MacPairRequested{{std::move(macPairRequest)}};
}

HostMsg HostMsg::macPairResolved(std::string deviceID, bool approved) {
    // Filled by position: the device first, then the verdict, the same order in which hostMessage
    // passes on a broadcast's deviceID and approved.
    return MacPairResolved{{std::move(deviceID), approved}};
}

HostMsg HostMsg::intelligenceRequest(WireIntelligenceRequest intelligence) {
    return IntelligenceRequest{{std::move(intelligence)}};
}

HostMsg HostMsg::credentialNeeded(WireCredentialNeed credentialNeed) {
    return CredentialNeeded{{std::move(credentialNeed)}};
}

HostMsg HostMsg::credentialUpdate(SealedCredentialEnvelope credentials) {
    return CredentialUpdate{{std::move(credentials)}};
}

// The whole list goes into one message, in the caller's order and with any duplicates, since
// nothing here sorts or merges it.
HostMsg HostMsg::credentialRevoked(std::vector<CredentialTombstone> tombstones) {
    return CredentialRevoked{{std::move(tombstones)}};
}

HostMsg HostMsg::projectCreated(WireProjectCreated projectCreated) {
    return ProjectCreated{{std::move(projectCreated)}};
}

HostMsg HostMsg::runnerPoolCredential(WireRunnerPoolCredential poolCredential) {
    return RunnerPoolCredential{{std::move(poolCredential)}};
}

HostMsg HostMsg::davevaProjectKeys(DavevaProjectKeys keys) {
    return DavevaProjectKeysCase{{std::move(keys)}};
}

HostMsg HostMsg::chatStarted(WireChatStarted chatStarted) {
    return ChatStarted{{std::move(chatStarted)}};
}

HostMsg HostMsg::casts(CastBatch castBatch) {
    return Casts{{std::move(castBatch)}};
}

HostMsg HostMsg::castCatchUp(CastCatchUp castCatchUp) {
    return CastCatchUpCase{{std::move(castCatchUp)}};
}

HostMsg HostMsg::settings(SyncedSettings settings) {
    return Settings{{std::move(settings)}};
}

HostMsg HostMsg::directAnswer(DirectPunchOffer direct) {
    return DirectAnswer{{std::move(direct)}};
}

HostMsg HostMsg::directDecline(std::string reason) {
    return DirectDecline{{std::move(reason)}};
}

HostMsg HostMsg::agentLoginChallenge(WireAgentLoginChallenge agentLogin) {
    return AgentLoginChallenge{{std::move(agentLogin)}};
}

HostMsg HostMsg::agentLoginResult(WireAgentLoginResult agentLogin) {
    return AgentLoginResult{{std::move(agentLogin)}};
}

HostMsg HostMsg::agentAuthStatus(std::vector<WireProviderAuthStatus> authStatus) {
    return AgentAuthStatus{{std::move(authStatus)}};
}

HostMsg HostMsg::error(WireError error) {
    return Error{std::move(error)};
}

// Stores the name alone: messages built here from different names share one case type and differ
// just in that string.
HostMsg HostMsg::unknown(std::string name) {
    return Unknown{{std::move(name)}};
}

// directGo, pong and deviceRemoved take no arguments, so the case type is the whole message and
// repeated calls give the same content.
HostMsg HostMsg::directGo() {
    return DirectGo{};
}

HostMsg HostMsg::pong() {
    return Pong{};
}

HostMsg HostMsg::deviceRemoved() {
    return DeviceRemoved{};
}

} // namespace morvane
