/*
 * Builds client messages: a factory wraps its arguments in the struct for one case, and that
 * struct converts to ClientMsg on return. Arguments are taken by value and mostly moved, so a
 * caller that passes temporaries pays for no deep copy. Values go in unchecked, except the message
 * identifier of a queued-message cancel, which is brought to the standard UUID form here and again
 * after decoding. The two ends differ on bad text: building lets it through, decoding throws.
 */
#include "MorvaneProtocol/ClientMsg.h"

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

MORVANE_DEFINE_UNION_MEMBERS(ClientMsg);
MORVANE_DEFINE_VALUE_EQUALITY(ClientMsg);
MORVANE_DEFINE_CBOR_CODING(ClientMsg);

ClientMsg ClientMsg::hello(Hello hello) {
    return HelloCase{std::move(hello)};
}

ClientMsg ClientMsg::subscribe(Subscribe subscribe) {
    // A case struct takes the suffix Case where its payload type already has the plain name, as
    // with Subscribe, TransferOffer or DirectSelect.
    return SubscribeCase{std::move(subscribe)};
}

ClientMsg ClientMsg::unsubscribe(SessionID sessionID) {
    // The inner braces fill the payload and the outer ones the case around it. Values are matched
    // by position, so reordering the payload's fields changes what these calls store.
    return Unsubscribe{{std::move(sessionID)}};
}

ClientMsg ClientMsg::approvalRespond(ApprovalID approvalID, Decision decision) {
    return ApprovalRespond{{std::move(approvalID), std::move(decision)}};
}

ClientMsg ClientMsg::sendInput(SessionID sessionID, AgentInput input) {
    return SendInput{{std::move(sessionID), std::move(input)}};
}

ClientMsg ClientMsg::interrupt(SessionID sessionID) {
    return Interrupt{{std::move(sessionID)}};
}

ClientMsg ClientMsg::startChat(StartChatRequest request) {
    return StartChat{{std::move(request)}};
}

ClientMsg ClientMsg::captureTodo(CaptureTodoRequest request) {
    return CaptureTodo{{std::move(request)}};
}

ClientMsg ClientMsg::dispatchTodo(TodoID todoID, ProjectID projectID) {
    return DispatchTodo{{std::move(todoID), std::move(projectID)}};
}

ClientMsg ClientMsg::setTodoStatus(TodoID todoID, TodoStatus todoStatus) {
    return SetTodoStatus{{std::move(todoID), todoStatus}};
}

ClientMsg ClientMsg::deleteTodo(TodoID todoID) {
    return DeleteTodo{{std::move(todoID)}};
}

ClientMsg ClientMsg::renameSession(SessionID sessionID, std::string title) {
    return RenameSession{{std::move(sessionID), std::move(title)}};
}

ClientMsg ClientMsg::setFavorite(SessionID sessionID, bool flag) {
    // The flag travels as given, so the message states the value itself and sending it twice says
    // the same thing twice.
    return SetFavorite{{std::move(sessionID), flag}};
}

ClientMsg ClientMsg::setArchived(SessionID sessionID, bool flag) {
    return SetArchived{{std::move(sessionID), flag}};
}

ClientMsg ClientMsg::deleteSession(SessionID sessionID) {
    return DeleteSession{{std::move(sessionID)}};
}

ClientMsg ClientMsg::integrate(SessionID sessionID, IntegrationMode mode) {
    return Integrate{{std::move(sessionID), mode}};
}

ClientMsg ClientMsg::discard(SessionID sessionID) {
    return Discard{{std::move(sessionID)}};
}

ClientMsg ClientMsg::setSessionModel(SessionID sessionID, std::optional<std::string> model) {
    // An absent model is passed on as nullopt, which stays distinct from an empty string; effort
    // and ship branch below work the same way.
    return SetSessionModel{{std::move(sessionID), std::move(model)}};
}

ClientMsg ClientMsg::setSessionEffort(SessionID sessionID, std::optional<std::string> effort) {
    return SetSessionEffort{{std::move(sessionID), std::move(effort)}};
}

ClientMsg ClientMsg::setSessionAuto(SessionID sessionID, bool flag) {
    return SetSessionAuto{{std::move(sessionID), flag}};
}

ClientMsg ClientMsg::setSessionAutoShip(SessionID sessionID, bool flag) {
    return SetSessionAutoShip{{std::move(sessionID), flag}};
}

ClientMsg ClientMsg::setSessionShipBranch(SessionID sessionID, std::optional<std::string> branch) {
    return SetSessionShipBranch{{std::move(sessionID), std::move(branch)}};
}

ClientMsg ClientMsg::cancelQueuedMessage(SessionID sessionID, std::string messageID) {
    // Normalised on the way out because the receiver compares identifiers as text: two spellings
    // of one UUID would otherwise count as different messages.
    return CancelQueuedMessage{{std::move(sessionID), uuidText(std::move(messageID))}};
}

ClientMsg ClientMsg::resolveProcessStall(SessionID sessionID, std::string stallID, bool kill) {
    // Unlike messageID above, stallID is not normalised and must already have the spelling the
    // receiver expects.
    return ResolveProcessStall{{std::move(sessionID), std::move(stallID), kill}};
}

ClientMsg ClientMsg::fetchDiff(SessionID sessionID) {
    return FetchDiff{{std::move(sessionID)}};
}

ClientMsg ClientMsg::addressUpdate(PeerAddresses addresses) {
    return AddressUpdate{{std::move(addresses)}};
}

ClientMsg ClientMsg::meshRoster(MeshRosterPush roster) {
    return MeshRoster{{std::move(roster)}};
}

ClientMsg ClientMsg::transferOffer(TransferOffer offer) {
    return TransferOfferCase{{std::move(offer)}};
}

ClientMsg ClientMsg::transferChunk(TransferChunk chunk) {
    return TransferChunkCase{{std::move(chunk)}};
}

ClientMsg ClientMsg::transferCommit(std::string transferID) {
    // Commit and cancel hold the same single string, so just the case type tells them apart; the
    // compiler won't notice if the two are swapped.
    return TransferCommit{{std::move(transferID)}};
}

ClientMsg ClientMsg::transferCancel(std::string transferID) {
    return TransferCancel{{std::move(transferID)}};
}

ClientMsg ClientMsg::requestSessionTransfer(SessionID sessionID, std::string deviceID) {
    return RequestSessionTransfer{{std::move(sessionID), std::move(deviceID)}};
}

ClientMsg ClientMsg::fetchTranscript(TranscriptFetch fetch) {
    return FetchTranscript{{std::move(fetch)}};
}

ClientMsg ClientMsg::fetchDavevaHeads(DavevaHeadsFetch davevaFetch) {
    return FetchDavevaHeads{{std::move(davevaFetch)}};
}

ClientMsg ClientMsg::fetchDavevaManifests(DavevaBlobsFetch davevaFetch) {
    // Manifests and shards are both asked for with a DavevaBlobsFetch, so the case chosen here is
    // what says which kind of blob is wanted.
    return FetchDavevaManifests{{std::move(davevaFetch)}};
}

ClientMsg ClientMsg::fetchDavevaShards(DavevaBlobsFetch davevaFetch) {
    return FetchDavevaShards{{std::move(davevaFetch)}};
}

ClientMsg ClientMsg::davevaShardAck(DavevaShardAck davevaAck) {
    return DavevaShardAckCase{{std::move(davevaAck)}};
}

ClientMsg ClientMsg::davevaLockAcquire(DavevaLockRequest davevaLock) {
    // Acquire and release share DavevaLockRequest too; the case type alone carries the direction.
    return DavevaLockAcquire{{std::move(davevaLock)}};
}

ClientMsg ClientMsg::davevaLockRelease(DavevaLockRequest davevaLock) {
    return DavevaLockRelease{{std::move(davevaLock)}};
}

ClientMsg ClientMsg::registerLiveActivity(std::string pushToken, std::string activityID) {
    // Both arguments are plain strings, so a swapped call or a reordered payload still compiles.
    // The push token comes first, then the activity identifier.
    return RegisterLiveActivity{{std::move(pushToken), std::move(activityID)}};
}

ClientMsg ClientMsg::endLiveActivity(std::string activityID) {
    return EndLiveActivity{{std::move(activityID)}};
}

ClientMsg ClientMsg::registerPushToStartToken(std::string pushToStartToken) {
    return RegisterPushToStartToken{{std::move(pushToStartToken)}};
}

ClientMsg ClientMsg::setForeground(bool flag) {
    return SetForeground{{flag}};
}

ClientMsg ClientMsg::respondMacPair(std::string deviceID, bool approved) {
    return RespondMacPair{{std::move(deviceID), approved}};
}

ClientMsg ClientMsg::intelligenceResult(WireIntelligenceResult intelligenceResult) {
    return IntelligenceResult{{std::move(intelligenceResult)}};
}

ClientMsg ClientMsg::credentialManifest(CredentialManifest manifest) {
    return CredentialManifestCase{{std::move(manifest)}};
}

ClientMsg ClientMsg::credentialProvision(SealedCredentialEnvelope credentials) {
    return CredentialProvision{{std::move(credentials)}};
}

ClientMsg ClientMsg::credentialRevoke(std::vector<CredentialTombstone> tombstones) {
    // The list goes out as given, even when empty. Several tombstones of one kind are not folded
    // here; the list form of CredentialTombstone::merged does that.
    return CredentialRevoke{{std::move(tombstones)}};
}

ClientMsg ClientMsg::createProject(WireCreateProjectRequest request) {
    return CreateProject{{std::move(request)}};
}

ClientMsg ClientMsg::castSubscribe(CastSubscribe castSub) {
    return CastSubscribeCase{{std::move(castSub)}};
}

ClientMsg ClientMsg::composerTyping(WireComposerTyping composerTyping) {
    return ComposerTyping{{std::move(composerTyping)}};
}

ClientMsg ClientMsg::updateSettings(SyncedSettings settings) {
    return UpdateSettings{{std::move(settings)}};
}

ClientMsg ClientMsg::directOffer(DirectPunchOffer direct) {
    return DirectOffer{{std::move(direct)}};
}

ClientMsg ClientMsg::directSelect(DirectSelect direct) {
    return DirectSelectCase{{std::move(direct)}};
}

ClientMsg ClientMsg::agentLoginBegin(WireAgentLoginBegin agentLogin) {
    return AgentLoginBegin{{std::move(agentLogin)}};
}

ClientMsg ClientMsg::agentLoginCallback(WireAgentLoginCallback agentLogin) {
    return AgentLoginCallback{{std::move(agentLogin)}};
}

ClientMsg ClientMsg::agentLoginCancel(std::string requestID) {
    // Cancelling needs no more than the request identifier, whereas begin and callback carry whole
    // structs.
    return AgentLoginCancel{{std::move(requestID)}};
}

ClientMsg ClientMsg::listSessions() {
    // From here on the cases have no arguments: the case type is the entire message, hence the
    // single pair of empty braces.
    return ListSessions{};
}

ClientMsg ClientMsg::listDashboard() {
    return ListDashboard{};
}

ClientMsg ClientMsg::ping() {
    return Ping{};
}

ClientMsg ClientMsg::listPeers() {
    return ListPeers{};
}

ClientMsg ClientMsg::requestPairingCode() {
    return RequestPairingCode{};
}

ClientMsg ClientMsg::cancelPairingCode() {
    return CancelPairingCode{};
}

ClientMsg ClientMsg::removalAcknowledged() {
    return RemovalAcknowledged{};
}

// Gives the normalised spelling of a UUID, or the text untouched when it doesn't parse. It has no
// way to report bad input, so callers that must refuse it should use parseUUIDString directly, as
// didDecode does.
std::string uuidText(std::string text) {
    // The text is parsed before anything is moved out of it, so the fallback below still returns
    // it whole.
    if (auto uuid = parseUUIDString(text)) return std::move(*uuid);
    return text;
}

// The host compares queued messages by their identifier text, so one written in lower case by
// another client is brought to the form this side writes.
void ClientMsgCancelQueuedMessage::didDecode() {
    // Decoding is strict where uuidText is lenient: a message built with text that is no UUID can
    // be sent, but is refused here when read.
    auto uuid = parseUUIDString(messageID);
    if (!uuid) {
        CodingError error(CodingError::Kind::dataCorrupted,
                          "Attempted to decode UUID from invalid UUID string.");
        // The path is added before the throw so that the error text ends in "(at messageID)"; code
        // further out can prepend its own components to it.
        error.prependPath("messageID");
        throw error;
    }
    // Assigned after the check, so a failed decode leaves the field as it was read.
    messageID = std::move(*uuid);
}

} // namespace morvane
