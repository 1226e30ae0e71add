// The envelope of every frame on a secure session: one CBOR map whose "t" names the message, the
// payload's three shapes, the keys it may use, and how decoding a peer's map fails or falls back.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "CBORPeer.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/EnvelopeKey.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/JSONValue.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

using EnvelopeBytes = std::vector<std::uint8_t>;

// Shared by rows, byte strings and JSON expectations. Its text shows up literally as 62 73 31 in
// the expected bytes and as "s1" in hand-built maps, so a new value here means changing those as
// well.
const SessionID chatS1("s1");
// Kept in upper case because that is the form a message identifier takes when written. The
// round-trip test compares whole messages, and the identifier test compares a lower-case spelling
// of the same UUID with this one.
const std::string queuedMessageUUID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Turns spaced hex into bytes, two digits at a time. For "A1 61" it reads A1 at index 0, skips the
// space at 2 and reads 61 at 3. Spaces may stand between pairs but not inside one, and a pair that
// starts with no hex digit makes std::stoi throw. The peer test also feeds it Python's unspaced
// hex output.
EnvelopeBytes envelopeHexBytes(std::string_view hex) {
    EnvelopeBytes out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string envelopeName(const CBORValue& tree) {
    const CBORValue* t = CodingFormat<CBORValue>::member(tree, "t");
    return t && t->textValue() ? *t->textValue() : std::string("<none>");
}

// Builds an envelope by hand, bypassing the message types, so tests can express maps no encoder
// here would write: missing names, wrong value types, stray keys. Entries are appended in the
// order given and nothing is checked or merged at this point.
CBORValue envelopeMap(std::initializer_list<std::pair<std::string, CBORValue>> entries) {
    CBORMap map;
    for (const auto& [key, value] : entries)
        map.emplace_back(CBORValue(key), value);
    return CBORValue(std::move(map));
}

// "t" and the keys an inline record writes of itself.
template <class Record> std::set<std::string> inlineEnvelopeKeys(const Record& record) {
    // The expected keys come from the record's own encoding, so a row follows the record when its
    // fields change. What the row then proves is that the envelope adds "t" and neither drops nor
    // nests anything.
    std::set<std::string> keys = keysOf(toCBOR(record));
    // Has to be checked before the insert below: a set would silently absorb a second "t", and the
    // clash between the record's field and the message name would go unseen.
    EXPECT_FALSE(keys.contains("t")) << "a record carried inline has a key \"t\"";
    keys.insert("t");
    return keys;
}

// Collects typeName from each alternative of the message's variant. mp_rename swaps std::variant
// for mp_list so that mp_for_each can walk the types; it hands the lambda a value-initialized
// object of each, of which only the type is used. Every alternative therefore has to be
// value-initializable and carry a static typeName.
template <class Union> std::set<std::string> wireNamesOfCases() {
    std::set<std::string> names;
    boost::mp11::mp_for_each<boost::mp11::mp_rename<typename Union::Storage, boost::mp11::mp_list>>(
        [&](auto c) { names.insert(std::string(decltype(c)::typeName)); });
    return names;
}

// One candidate of each kind used here, plus a 16-byte token. The peer test spells this offer out
// in JSON, where 0xAB appears as 171 sixteen times and the candidates keep this order, so both
// places must change together. The directOffer and directAnswer rows use it too.
DirectPunchOffer samplePunchOffer() {
    return DirectPunchOffer{.candidates = {{DirectCandidate::Kind::local, "192.168.1.20", 50000},
                                           {DirectCandidate::Kind::reflexive, "203.0.113.9", 61000},
                                           {DirectCandidate::Kind::ipv6, "2001:db8::5", 50001}},
                            .natClass = NATClass::cone,
                            .token = EnvelopeBytes(16, 0xAB)};
}

// What one message is expected to look like on the wire. The wire name is a view and owns nothing,
// so it must point at text that outlives the row, as the string literals in the tables do.
// inlinePayload marks records whose fields lie beside "t", and both the stray-key check and the
// round-trip filter treat those rows differently.
struct EnvelopeRow {
    std::string_view wire;
    std::set<std::string> keys; // every key of the envelope map, "t" included
    bool inlinePayload = false;
};

// One row per case: its wire name and exactly the keys its map holds.
std::vector<std::pair<ClientMsg, EnvelopeRow>> clientEnvelopeRows() {
    // Named once because the row needs it twice, for the message and for its expected keys. Two
    // separately written values could differ in an optional field and so in their key sets. Cases
    // with an optional argument get two rows below, such as setSessionModel with "opus" and with
    // nullopt: an absent value leaves its key out of the map altogether.
    const Subscribe subscribe{.sessionID = chatS1, .sinceSeq = 0, .verbosity = Verbosity::coalesced};
    return {
        {ClientMsg::hello(Hello{}), {"hello", inlineEnvelopeKeys(Hello{}), true}},
        {ClientMsg::subscribe(subscribe), {"subscribe", inlineEnvelopeKeys(subscribe), true}},
        {ClientMsg::unsubscribe(chatS1), {"unsubscribe", {"t", "sessionID"}}},
        {ClientMsg::approvalRespond(ApprovalID("A-1"), Decision::allow()),
         {"approvalRespond", {"t", "approvalID", "decision"}}},
        {ClientMsg::sendInput(chatS1, AgentInput::ofText("hi")), {"sendInput", {"t", "sessionID", "input"}}},
        {ClientMsg::interrupt(chatS1), {"interrupt", {"t", "sessionID"}}},
        {ClientMsg::startChat(StartChatRequest{.projectID = ProjectID("P-1"), .message = "go"}),
         {"startChat", {"t", "request"}}},
        {ClientMsg::captureTodo(CaptureTodoRequest{}), {"captureTodo", {"t", "request"}}},
        {ClientMsg::dispatchTodo(TodoID("T-1"), ProjectID("P-1")),
         {"dispatchTodo", {"t", "todoID", "projectID"}}},
        {ClientMsg::setTodoStatus(TodoID("T-1"), TodoStatus::done),
         {"setTodoStatus", {"t", "todoID", "todoStatus"}}},
        {ClientMsg::deleteTodo(TodoID("T-1")), {"deleteTodo", {"t", "todoID"}}},
        {ClientMsg::renameSession(chatS1, "New title"), {"renameSession", {"t", "sessionID", "title"}}},
        {ClientMsg::setFavorite(chatS1, true), {"setFavorite", {"t", "sessionID", "flag"}}},
        {ClientMsg::setArchived(chatS1, false), {"setArchived", {"t", "sessionID", "flag"}}},
        {ClientMsg::deleteSession(chatS1), {"deleteSession", {"t", "sessionID"}}},
        {ClientMsg::integrate(chatS1, IntegrationMode::squash), {"integrate", {"t", "sessionID", "mode"}}},
        {ClientMsg::discard(chatS1), {"discard", {"t", "sessionID"}}},
        {ClientMsg::setSessionModel(chatS1, "opus"), {"setSessionModel", {"t", "sessionID", "model"}}},
        {ClientMsg::setSessionModel(chatS1, std::nullopt), {"setSessionModel", {"t", "sessionID"}}},
        {ClientMsg::setSessionEffort(chatS1, "high"), {"setSessionEffort", {"t", "sessionID", "effort"}}},
        {ClientMsg::setSessionEffort(chatS1, std::nullopt), {"setSessionEffort", {"t", "sessionID"}}},
        {ClientMsg::setSessionAuto(chatS1, false), {"setSessionAuto", {"t", "sessionID", "flag"}}},
        {ClientMsg::setSessionAutoShip(chatS1, true), {"setSessionAutoShip", {"t", "sessionID", "flag"}}},
        {ClientMsg::setSessionShipBranch(chatS1, "main"),
         {"setSessionShipBranch", {"t", "sessionID", "branch"}}},
        {ClientMsg::setSessionShipBranch(chatS1, std::nullopt), {"setSessionShipBranch", {"t", "sessionID"}}},
        {ClientMsg::cancelQueuedMessage(chatS1, queuedMessageUUID),
         {"cancelQueuedMessage", {"t", "sessionID", "messageID"}}},
        {ClientMsg::resolveProcessStall(chatS1, "stall-1", false),
         {"resolveProcessStall", {"t", "sessionID", "stallID", "kill"}}},
        {ClientMsg::fetchDiff(chatS1), {"fetchDiff", {"t", "sessionID"}}},
        {ClientMsg::addressUpdate(PeerAddresses{}), {"addressUpdate", {"t", "addresses"}}},
        {ClientMsg::meshRoster(MeshRosterPush{}), {"meshRoster", {"t", "roster"}}},
        {ClientMsg::transferOffer(TransferOffer{}), {"transferOffer", {"t", "offer"}}},
        {ClientMsg::transferChunk(TransferChunk{}), {"transferChunk", {"t", "chunk"}}},
        {ClientMsg::transferCommit("X-1"), {"transferCommit", {"t", "transferID"}}},
        {ClientMsg::transferCancel("X-1"), {"transferCancel", {"t", "transferID"}}},
        {ClientMsg::requestSessionTransfer(chatS1, "dev-2"),
         {"requestSessionTransfer", {"t", "sessionID", "deviceID"}}},
        {ClientMsg::fetchTranscript(TranscriptFetch{}), {"fetchTranscript", {"t", "fetch"}}},
        {ClientMsg::fetchDavevaHeads(DavevaHeadsFetch{}), {"fetchDavevaHeads", {"t", "davevaFetch"}}},
        {ClientMsg::fetchDavevaManifests(DavevaBlobsFetch{}), {"fetchDavevaManifests", {"t", "davevaFetch"}}},
        {ClientMsg::fetchDavevaShards(DavevaBlobsFetch{}), {"fetchDavevaShards", {"t", "davevaFetch"}}},
        {ClientMsg::davevaShardAck(DavevaShardAck{}), {"davevaShardAck", {"t", "davevaAck"}}},
        {ClientMsg::davevaLockAcquire(DavevaLockRequest{}), {"davevaLockAcquire", {"t", "davevaLock"}}},
        {ClientMsg::davevaLockRelease(DavevaLockRequest{}), {"davevaLockRelease", {"t", "davevaLock"}}},
        {ClientMsg::registerLiveActivity("push-token", "activity-1"),
         {"registerLiveActivity", {"t", "pushToken", "activityID"}}},
        {ClientMsg::endLiveActivity("activity-1"), {"endLiveActivity", {"t", "activityID"}}},
        {ClientMsg::registerPushToStartToken("start-token"),
         {"registerPushToStartToken", {"t", "pushToStartToken"}}},
        {ClientMsg::setForeground(false), {"setForeground", {"t", "flag"}}},
        {ClientMsg::respondMacPair("mac-2", true), {"respondMacPair", {"t", "deviceID", "approved"}}},
        {ClientMsg::intelligenceResult(WireIntelligenceResult{}),
         {"intelligenceResult", {"t", "intelligenceResult"}}},
        {ClientMsg::credentialManifest(CredentialManifest{}), {"credentialManifest", {"t", "manifest"}}},
        {ClientMsg::credentialProvision(SealedCredentialEnvelope{}),
         {"credentialProvision", {"t", "credentials"}}},
        {ClientMsg::credentialRevoke({}), {"credentialRevoke", {"t", "tombstones"}}},
        {ClientMsg::createProject(WireCreateProjectRequest{}), {"createProject", {"t", "request"}}},
        {ClientMsg::castSubscribe(CastSubscribe{}), {"castSubscribe", {"t", "castSub"}}},
        {ClientMsg::composerTyping(WireComposerTyping{}), {"composerTyping", {"t", "composerTyping"}}},
        {ClientMsg::updateSettings(SyncedSettings{true}), {"updateSettings", {"t", "settings"}}},
        {ClientMsg::directOffer(samplePunchOffer()), {"directOffer", {"t", "direct"}}},
        {ClientMsg::directSelect(DirectSelect{"2001:db8::5", 50001}), {"directSelect", {"t", "direct"}}},
        {ClientMsg::agentLoginBegin(WireAgentLoginBegin{}), {"agentLoginBegin", {"t", "agentLogin"}}},
        {ClientMsg::agentLoginCallback(WireAgentLoginCallback{}),
         {"agentLoginCallback", {"t", "agentLogin"}}},
        {ClientMsg::agentLoginCancel("R-1"), {"agentLoginCancel", {"t", "requestID"}}},
        {ClientMsg::listSessions(), {"listSessions", {"t"}}},
        {ClientMsg::listDashboard(), {"listDashboard", {"t"}}},
        {ClientMsg::ping(), {"ping", {"t"}}},
        {ClientMsg::listPeers(), {"listPeers", {"t"}}},
        {ClientMsg::requestPairingCode(), {"requestPairingCode", {"t"}}},
        {ClientMsg::cancelPairingCode(), {"cancelPairingCode", {"t"}}},
        {ClientMsg::removalAcknowledged(), {"removalAcknowledged", {"t"}}},
    };
}

// The host's table differs from the client's in two places. The transcriptFetchComplete case
// travels as "transcriptComplete", and an unknown message travels under the name it carries, here
// "somethingNewer", instead of a fixed one. The empty and the filled session list have the same
// keys, because an empty list is still written.
std::vector<std::pair<HostMsg, EnvelopeRow>> hostEnvelopeRows() {
    const SessionSnapshot snapshot{};
    const EventBatch batch{.sessionID = chatS1, .events = {}};
    const ApprovalRequest request{};
    const ApprovalResolved resolved{};
    const wire::SessionSummary summary{};
    const DashboardSnapshot dashboard{};
    // Given a chat so that the optional sessionID is among the inline keys. The test of inline
    // records further down covers the other form, an error with no chat and hence no such key.
    const WireError error(WireError::Code::unknownSession, "No such chat", chatS1);
    return {
        {HostMsg::welcome(Welcome{}), {"welcome", inlineEnvelopeKeys(Welcome{}), true}},
        {HostMsg::sessionList({summary}), {"sessionList", {"t", "input"}}},
        {HostMsg::sessionList({}), {"sessionList", {"t", "input"}}},
        {HostMsg::snapshot(snapshot), {"snapshot", inlineEnvelopeKeys(snapshot), true}},
        {HostMsg::events(batch), {"events", inlineEnvelopeKeys(batch), true}},
        {HostMsg::approvalRequested(request), {"approvalRequested", inlineEnvelopeKeys(request), true}},
        {HostMsg::approvalResolved(resolved), {"approvalResolved", inlineEnvelopeKeys(resolved), true}},
        {HostMsg::sessionUpdated(summary), {"sessionUpdated", inlineEnvelopeKeys(summary), true}},
        {HostMsg::dashboard(dashboard), {"dashboard", inlineEnvelopeKeys(dashboard), true}},
        {HostMsg::sessionDiff(WireSessionDiff{}),
         {"sessionDiff", inlineEnvelopeKeys(WireSessionDiff{}), true}},
        {HostMsg::peerList({PeerSummary{}}), {"peerList", {"t", "input"}}},
        {HostMsg::meshRoster(MeshRosterPush{}), {"meshRoster", {"t", "roster"}}},
        {HostMsg::transferAccept(TransferAccept{}), {"transferAccept", {"t", "accept"}}},
        {HostMsg::transferReject(TransferReject{}), {"transferReject", {"t", "reject"}}},
        {HostMsg::transferReady("X-1"), {"transferReady", {"t", "transferID"}}},
        {HostMsg::transferCommitted("X-1"), {"transferCommitted", {"t", "transferID"}}},
        {HostMsg::transferChunkAck(TransferChunkAck{}), {"transferChunkAck", {"t", "ack"}}},
        {HostMsg::transcriptChunk(TranscriptChunk{}), {"transcriptChunk", {"t", "transcriptChunk"}}},
        {HostMsg::transcriptFetchComplete(TranscriptFetchComplete{}),
         {"transcriptComplete", {"t", "transcriptComplete"}}},
        {HostMsg::transcriptUnavailable(TranscriptUnavailable{}),
         {"transcriptUnavailable", {"t", "transcriptUnavailable"}}},
        {HostMsg::davevaHeads(DavevaHeadsReply{}), {"davevaHeads", {"t", "davevaHeads"}}},
        {HostMsg::davevaProjectKeys(DavevaProjectKeys{}), {"davevaProjectKeys", {"t", "davevaProjectKeys"}}},
        {HostMsg::davevaHeadAdvanced(DavevaHead{}), {"davevaHeadAdvanced", {"t", "davevaHead"}}},
        {HostMsg::davevaManifestData(DavevaBlobData{}), {"davevaManifestData", {"t", "davevaBlob"}}},
        {HostMsg::davevaManifestUnavailable(DavevaBlobUnavailable{}),
         {"davevaManifestUnavailable", {"t", "davevaUnavailable"}}},
        {HostMsg::davevaShardData(DavevaBlobData{}), {"davevaShardData", {"t", "davevaBlob"}}},
        {HostMsg::davevaShardUnavailable(DavevaBlobUnavailable{}),
         {"davevaShardUnavailable", {"t", "davevaUnavailable"}}},
        {HostMsg::davevaLockDecision(DavevaLockDecisionMsg{}),
         {"davevaLockDecision", {"t", "davevaLockDecision"}}},
        {HostMsg::davevaLockLedgerAdvanced(DavevaHead{}), {"davevaLockLedgerAdvanced", {"t", "davevaHead"}}},
        {HostMsg::toolSummaries(ToolSummaryBatch{}), {"toolSummaries", {"t", "toolSummaries"}}},
        {HostMsg::transcriptReverted(
             TranscriptReverted{.sessionID = chatS1, .throughSeq = 4, .revertEpoch = 2}),
         {"transcriptReverted", {"t", "reverted"}}},
        {HostMsg::relayMembership(WireRelayMembership{}), {"relayMembership", {"t", "membership"}}},
        {HostMsg::pairingCode("morvane://pair?d=abc"), {"pairingCode", {"t", "qr"}}},
        {HostMsg::pairingCode(std::nullopt), {"pairingCode", {"t"}}},
        {HostMsg::macPairRequested(WireMacPairRequest{"mac-2", "Studio"}),
         {"macPairRequested", {"t", "macPairRequest"}}},
        {HostMsg::macPairResolved("mac-2", false), {"macPairResolved", {"t", "deviceID", "approved"}}},
        {HostMsg::intelligenceRequest(WireIntelligenceRequest{}),
         {"intelligenceRequest", {"t", "intelligence"}}},
        {HostMsg::credentialNeeded(WireCredentialNeed{}), {"credentialNeeded", {"t", "credentialNeed"}}},
        {HostMsg::credentialUpdate(SealedCredentialEnvelope{}), {"credentialUpdate", {"t", "credentials"}}},
        {HostMsg::credentialRevoked({}), {"credentialRevoked", {"t", "tombstones"}}},
        {HostMsg::projectCreated(WireProjectCreated{}), {"projectCreated", {"t", "projectCreated"}}},
        {HostMsg::runnerPoolCredential(WireRunnerPoolCredential{}),
         {"runnerPoolCredential", {"t", "poolCredential"}}},
        {HostMsg::chatStarted(WireChatStarted{}), {"chatStarted", {"t", "chatStarted"}}},
        {HostMsg::casts(CastBatch{}), {"casts", {"t", "castBatch"}}},
        {HostMsg::castCatchUp(CastCatchUp{}), {"castCatchUp", {"t", "castCatchUp"}}},
        {HostMsg::settings(SyncedSettings{false}), {"settings", {"t", "settings"}}},
        {HostMsg::directAnswer(samplePunchOffer()), {"directAnswer", {"t", "direct"}}},
        {HostMsg::directDecline("direct paths are switched off"), {"directDecline", {"t", "reason"}}},
        {HostMsg::agentLoginChallenge(WireAgentLoginChallenge{}),
         {"agentLoginChallenge", {"t", "agentLogin"}}},
        {HostMsg::agentLoginResult(WireAgentLoginResult{}), {"agentLoginResult", {"t", "agentLogin"}}},
        {HostMsg::agentAuthStatus({}), {"agentAuthStatus", {"t", "authStatus"}}},
        {HostMsg::error(error), {"error", inlineEnvelopeKeys(error), true}},
        {HostMsg::unknown("somethingNewer"), {"somethingNewer", {"t"}}},
        {HostMsg::directGo(), {"directGo", {"t"}}},
        {HostMsg::pong(), {"pong", {"t"}}},
        {HostMsg::deviceRemoved(), {"deviceRemoved", {"t"}}},
    };
}

// Runs the same checks for both directions. Each message is encoded to a tree, its name and full
// key set are compared with the row, and the tree is then serialized to see where "t" lands.
// Comparing whole sets catches an extra key as well as a lost one.
template <class Message>
void expectEnvelopeRowsHold(const std::vector<std::pair<Message, EnvelopeRow>>& rows) {
    for (const auto& [message, row] : rows) {
        const CBORValue tree = toCBOR(message);
        EXPECT_EQ(envelopeName(tree), row.wire);
        EXPECT_EQ(keysOf(tree), row.keys) << row.wire;
        // Inline records bring field names of their own, so membership in EnvelopeKey is asked
        // only of rows whose payload sits under envelope keys.
        if (!row.inlinePayload) {
            for (const std::string& key : row.keys)
                EXPECT_TRUE(enumFromRaw<EnvelopeKey>(key)) << row.wire << " writes the stray key " << key;
        }
        // "t" is the only one-letter key, so the canonical order puts it first.
        const CBORMap& pairs = *tree.mapValue();
        // Fatal, since an empty map serializes to a single byte and the reads of bytes[1] and
        // bytes[2] below would run past the end. A failure here leaves this function, so the
        // remaining rows are not looked at.
        ASSERT_FALSE(pairs.empty());
        EnvelopeBytes bytes;
        tree.write(bytes);
        // Byte 0 is the map head, 0xA0 plus the number of pairs, and byte 1 is the head of the
        // first key: 0x61 means a text of length one. These fixed positions hold for up to 23
        // pairs; from 24 on, CBOR needs a longer map head and the key moves along.
        EXPECT_EQ(bytes[1], 0x61) << row.wire;
        EXPECT_EQ(bytes[2], 't') << row.wire;
    }
}

TEST(Envelope, EveryClientCaseTravelsUnderItsNameWithExactlyItsKeys) {
    const auto rows = clientEnvelopeRows();
    expectEnvelopeRowsHold(rows);
    // A case without a row here is a case whose wire form nobody checked.
    std::set<std::string> named;
    for (const auto& [message, row] : rows)
        named.insert(std::string(row.wire));
    // Equality works in both directions: a case without a row and a row whose name belongs to no
    // case both fail. Names are gathered in a set, so the two setSessionModel rows count once.
    EXPECT_EQ(named, wireNamesOfCases<ClientMsg>());
    // Counts alternatives, not rows, so adding or removing a case has to be acknowledged here as
    // well as in the table.
    EXPECT_EQ(std::variant_size_v<ClientMsg::Storage>, 64u);
}

TEST(Envelope, EveryHostCaseTravelsUnderItsNameWithExactlyItsKeys) {
    const auto rows = hostEnvelopeRows();
    expectEnvelopeRowsHold(rows);
    std::set<std::string> named;
    for (const auto& [message, row] : rows)
        named.insert(std::string(row.wire));
    // The fallback's row was recorded under the name it carried, while the type's own typeName is
    // "unknown". Swapping one for the other lets the comparison cover all alternatives, the
    // fallback included.
    named.erase("somethingNewer");
    named.insert("unknown");
    EXPECT_EQ(named, wireNamesOfCases<HostMsg>());
    // Includes the fallback, which is an alternative of the variant like the others.
    EXPECT_EQ(std::variant_size_v<HostMsg::Storage>, 54u);
    // The case's own name is not its wire name.
    EXPECT_FALSE(wireNamesOfCases<HostMsg>().contains("transcriptFetchComplete"));
}

// The keys whose values the rows above fill in themselves; records of other subsystems left at
// their defaults need not be readable.
bool chosenHere(const EnvelopeRow& row) {
    static const std::set<std::string> chosen{
        "t",          "sessionID", "approvalID", "decision",       "todoID",           "projectID",
        "todoStatus", "title",     "flag",       "mode",           "stallID",          "kill",
        "model",      "effort",    "branch",     "messageID",      "transferID",       "deviceID",
        "approved",   "pushToken", "activityID", "settings",       "direct",           "requestID",
        "qr",         "reason",    "reverted",   "macPairRequest", "pushToStartToken", "tombstones",
        "authStatus"};
    // The key list can't judge inline rows, since their keys belong to the record. They are picked
    // by name instead: these three are built with values chosen in the tables, whereas hello or
    // welcome carry a default record.
    if (row.inlinePayload) return row.wire == "subscribe" || row.wire == "events" || row.wire == "error";
    // Every key has to be listed, so one unlisted key rules the row out. The sendInput row is
    // skipped because of "input", though "t" and "sessionID" are both listed. A row that has just
    // "t", such as ping, passes.
    return std::all_of(row.keys.begin(), row.keys.end(),
                       [](const std::string& key) { return chosen.contains(key); });
}

TEST(Envelope, MessagesComeBackEqualThroughTheirBytes) {
    // Counts the rows that really went through, because the filter may skip any of them without a
    // word.
    int read = 0;
    for (const auto& [message, row] : clientEnvelopeRows()) {
        if (!chosenHere(row)) continue;
        // The tree is turned into bytes and decoded again, so this covers the serializer and the
        // parser along with the mapping between message and tree. Equality includes which case the
        // message is, not just its fields.
        EXPECT_EQ(throughBytes<ClientMsg>(toCBOR(message)), message) << row.wire;
        ++read;
    }
    for (const auto& [message, row] : hostEnvelopeRows()) {
        if (!chosenHere(row)) continue;
        EXPECT_EQ(throughBytes<HostMsg>(toCBOR(message)), message) << row.wire;
        ++read;
    }
    // A floor, not an exact count: rows may come and go, but a filter that begins to reject nearly
    // everything fails here instead of letting the test pass on almost no messages.
    EXPECT_GT(read, 40);
}

TEST(Envelope, CasesSharingAPayloadStayDistinct) {
    // Both sides hold the same values, so only the case itself can tell them apart. If equality
    // looked at fields alone, marking a chat as favorite would equal archiving it.
    EXPECT_NE(ClientMsg::setFavorite(chatS1, true), ClientMsg::setArchived(chatS1, true));
    EXPECT_NE(ClientMsg::transferCommit("X-1"), ClientMsg::transferCancel("X-1"));
    EXPECT_NE(ClientMsg::davevaLockAcquire({}), ClientMsg::davevaLockRelease({}));
    EXPECT_NE(HostMsg::transferReady("X-1"), HostMsg::transferCommitted("X-1"));
    EXPECT_NE(HostMsg::davevaHeadAdvanced({}), HostMsg::davevaLockLedgerAdvanced({}));
    // The fallback's name is part of its value: two unknown messages are equal exactly when their
    // names are in these examples, even though both are the same case.
    EXPECT_EQ(HostMsg::unknown("a"), HostMsg::unknown("a"));
    EXPECT_NE(HostMsg::unknown("a"), HostMsg::unknown("b"));
    // Acquire and release write the same record under the same key, "davevaLock", so the name is
    // all a reader has to distinguish them.
    const CBORValue release = toCBOR(ClientMsg::davevaLockRelease({}));
    EXPECT_EQ(envelopeName(release), "davevaLockRelease");
}

TEST(Envelope, BytesAreTheOnesThePeerExpects) {
    // Exact bytes, so any change in key order, head width or optional keys shows. In ping, A1
    // opens a map of one pair, 61 74 is "t", and 64 opens a text of four bytes. A short text's
    // head is 0x60 plus its length, so ordering keys by encoded bytes puts shorter ones first:
    // "kill" (64), "stallID" (67), "sessionID" (69). F5 is true and F4 is false.
    const std::vector<std::pair<ClientMsg, std::string_view>> cases{
        {ClientMsg::ping(), "A1 61 74 64 70 69 6E 67"},
        {ClientMsg::listSessions(), "A1 61 74 6C 6C 69 73 74 53 65 73 73 69 6F 6E 73"},
        // "t", then "flag", then "sessionID", whatever order the fields are written in.
        {ClientMsg::setFavorite(chatS1, true),
         "A3 61 74 6B 73 65 74 46 61 76 6F 72 69 74 65 64 66 6C 61 67 F5 "
         "69 73 65 73 73 69 6F 6E 49 44 62 73 31"},
        // The kill flag is written when false too.
        {ClientMsg::resolveProcessStall(chatS1, "x", false),
         "A4 61 74 73 72 65 73 6F 6C 76 65 50 72 6F 63 65 73 73 53 74 61 6C 6C 64 6B 69 6C 6C F4 67 73 74 61 "
         "6C 6C "
         "49 44 61 78 69 73 65 73 73 69 6F 6E 49 44 62 73 31"},
    };
    for (const auto& [message, hex] : cases)
        EXPECT_EQ(CBOREncoder().encode(message), envelopeHexBytes(hex)) << hex;
    EXPECT_EQ(CBOREncoder().encode(HostMsg::pong()), envelopeHexBytes("A1 61 74 64 70 6F 6E 67"));
    // An unknown message writes its stored name as the value of "t" and nothing more; 62 7A 7A is
    // the two-byte text "zz".
    EXPECT_EQ(CBOREncoder().encode(HostMsg::unknown("zz")), envelopeHexBytes("A1 61 74 62 7A 7A"));
}

TEST(Envelope, QueuedMessageIdentifiersAreUUIDTextInUpperCase) {
    // The same UUID as queuedMessageUUID apart from the case of its letters, so the comparisons
    // below depend on normalization alone.
    const std::string lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    // The message is created from lower-case text and its written form is inspected directly,
    // which shows that the upper case arises on the sending side and not merely when a reader
    // decodes it.
    const CBORValue written = toCBOR(ClientMsg::cancelQueuedMessage(chatS1, lower));
    EXPECT_EQ(*CodingFormat<CBORValue>::member(written, "messageID")->textValue(), queuedMessageUUID);
    // Another writer's lower-case text reads as the same identifier.
    const ClientMsg read = throughBytes<ClientMsg>(with(written, "messageID", CBORValue(lower)));
    // Compares the stored text itself, so reading has to normalize too. Without that, one
    // identifier spelled by two writers would compare as two different ones.
    EXPECT_EQ(read.payloadIf<ClientMsg::CancelQueuedMessage>()->messageID, queuedMessageUUID);
    try {
        // Well-formed CBOR of the right type can still be refused: the value is a text, so the
        // kind is dataCorrupted and not typeMismatch, and the path names the key at fault.
        throughBytes<ClientMsg>(with(written, "messageID", CBORValue("not-a-uuid")));
        ADD_FAILURE() << "a message identifier that is no UUID was read";
    } catch (const CodingError& e) {
        EXPECT_EQ(e.kind(), CodingError::Kind::dataCorrupted);
        EXPECT_EQ(e.codingPath(), "messageID");
    }
}

TEST(Envelope, OptionalTextsReadAbsentWhenMissingNullOrUndefined) {
    const CBORValue base = envelopeMap({{"t", CBORValue("setSessionModel")}, {"sessionID", CBORValue("s1")}});
    // Two levels of absence meet here. An empty optional means the key is left out of the map,
    // while a filled one holds the value to store under it: CBOR null first, then CBOR undefined.
    // All three must read as "no model".
    for (const std::optional<CBORValue>& model :
         {std::optional<CBORValue>(), std::optional<CBORValue>(CBORValue()),
          std::optional<CBORValue>(CBORValue::undefined())}) {
        // The base map already lacks "model", so it serves unchanged as the case of the missing
        // key.
        const ClientMsg read = throughBytes<ClientMsg>(model ? with(base, "model", *model) : base);
        EXPECT_EQ(read, ClientMsg::setSessionModel(chatS1, std::nullopt));
    }
    // The host side follows the same rule: a null "qr" and no "qr" both mean that there is no
    // pairing code. The encoder, by contrast, writes just the second form, as its row in the table
    // shows.
    const CBORValue pairing = envelopeMap({{"t", CBORValue("pairingCode")}, {"qr", CBORValue()}});
    EXPECT_EQ(throughBytes<HostMsg>(pairing), HostMsg::pairingCode(std::nullopt));
    EXPECT_EQ(throughBytes<HostMsg>(envelopeMap({{"t", CBORValue("pairingCode")}})),
              HostMsg::pairingCode(std::nullopt));
}

TEST(Envelope, KeysNoCaseReadsAreIgnored) {
    EXPECT_EQ(
        throughBytes<ClientMsg>(envelopeMap({{"t", CBORValue("ping")}, {"extra", CBORValue(CBORArray{})}})),
        ClientMsg::ping());
    // The value would be of the wrong type for a chat, but pong has no use for a sessionID and
    // never looks at it. A key's type matters only to cases that read that key.
    EXPECT_EQ(
        throughBytes<HostMsg>(envelopeMap({{"t", CBORValue("pong")}, {"sessionID", CBORValue::integer(7)}})),
        HostMsg::pong());
}

// One malformed input and the error it must produce. The path is the key at which decoding
// stopped; it stays empty when the envelope as a whole is at fault, for instance when it is an
// array instead of a map.
struct EnvelopeFailure {
    std::string_view what;
    CBORValue input;
    CodingError::Kind kind;
    std::string_view path;
    std::string_view description; // checked when not empty
};

TEST(Envelope, ClientMessagesFailAsThePeerIsTold) {
    // Names are matched exactly: "Ping", "ping " and the host's "pong" are all refused at "t" as
    // corrupted data, with the offending name repeated in the description. A missing key, a wrong
    // type and an unacceptable value stay three separate kinds. The nested hello fails at
    // "protocolVersion", since its fields are looked for beside "t" and its own key is not
    // consulted.
    const std::vector<EnvelopeFailure> failures{
        {"an array", CBORValue(CBORArray{CBORValue("ping")}), CodingError::Kind::typeMismatch, "", ""},
        {"a bare text", CBORValue("ping"), CodingError::Kind::typeMismatch, "", ""},
        {"no name", envelopeMap({{"sessionID", CBORValue("s1")}}), CodingError::Kind::keyNotFound, "t", ""},
        {"a number for a name", envelopeMap({{"t", CBORValue::integer(3)}}), CodingError::Kind::typeMismatch,
         "t", ""},
        {"a name in another case", envelopeMap({{"t", CBORValue("Ping")}}), CodingError::Kind::dataCorrupted,
         "t", "Unknown ClientMsg Ping"},
        {"a host message's name", envelopeMap({{"t", CBORValue("pong")}}), CodingError::Kind::dataCorrupted,
         "t", "Unknown ClientMsg pong"},
        {"a name with a space", envelopeMap({{"t", CBORValue("ping ")}}), CodingError::Kind::dataCorrupted,
         "t", "Unknown ClientMsg ping "},
        {"no input", envelopeMap({{"t", CBORValue("sendInput")}, {"sessionID", CBORValue("s1")}}),
         CodingError::Kind::keyNotFound, "input", ""},
        {"a number for a chat",
         envelopeMap({{"t", CBORValue("sendInput")},
                      {"sessionID", CBORValue::integer(1)},
                      {"input", toCBOR(AgentInput::ofText("x"))}}),
         CodingError::Kind::typeMismatch, "sessionID", ""},
        {"no chat for a model",
         envelopeMap({{"t", CBORValue("setSessionModel")}, {"model", CBORValue("opus")}}),
         CodingError::Kind::keyNotFound, "sessionID", ""},
        {"a text for a flag",
         envelopeMap(
             {{"t", CBORValue("setFavorite")}, {"sessionID", CBORValue("s1")}, {"flag", CBORValue("yes")}}),
         CodingError::Kind::typeMismatch, "flag", ""},
        // The record's keys belong beside "t", not under a key of their own.
        {"a hello nested under a key",
         envelopeMap({{"t", CBORValue("hello")},
                      {"hello", toCBOR(Hello{.deviceID = "dev-1", .deviceLabel = "Phone"})}}),
         CodingError::Kind::keyNotFound, "protocolVersion", ""},
        {"an unknown to-do status",
         envelopeMap({{"t", CBORValue("setTodoStatus")},
                      {"todoID", CBORValue("T-1")},
                      {"todoStatus", CBORValue("later")}}),
         CodingError::Kind::dataCorrupted, "todoStatus", ""},
    };
    // The try block sits inside the loop, so one input that is wrongly accepted or fails
    // differently is reported by its label and the rest still run.
    for (const EnvelopeFailure& f : failures) {
        try {
            throughBytes<ClientMsg>(f.input);
            ADD_FAILURE() << f.what << " was read";
        } catch (const CodingError& e) {
            EXPECT_EQ(e.kind(), f.kind) << f.what << ": " << e.what();
            EXPECT_EQ(e.codingPath(), f.path) << f.what;
            // Only the unknown names state their wording in the table. For the other inputs the
            // kind and the path are what is pinned, and the text may vary.
            if (!f.description.empty()) {
                EXPECT_EQ(e.debugDescription(), f.description) << f.what;
            }
        }
    }
}

TEST(Envelope, HostMessagesWithUnknownNamesKeepTheName) {
    // Client names, the fallback's own name and a case's name in place of its wire name are no
    // host messages; nothing but the name is read, so a broken payload costs nothing.
    for (std::string_view name :
         {"ping", "hello", "unknown", "transcriptFetchComplete", "Pong", "fromTheFuture"}) {
        // The payload is an array that no case asks for. It rides along to show that an
        // unrecognized name alone settles the result and that whatever follows it is neither
        // decoded nor kept.
        const CBORValue input = envelopeMap(
            {{"t", CBORValue(std::string(name))}, {"payload", CBORValue(CBORArray{CBORValue::integer(1)})}});
        const HostMsg read = throughBytes<HostMsg>(input);
        // This is where host messages part from client messages: a client name nobody knows is an
        // error, while a host name nobody knows becomes a value that holds on to the name.
        EXPECT_EQ(read, HostMsg::unknown(std::string(name))) << name;
        // Passing it on writes the name alone.
        EXPECT_EQ(keysOf(toCBOR(read)), std::set<std::string>{"t"}) << name;
        EXPECT_EQ(envelopeName(toCBOR(read)), name);
    }
}

TEST(Envelope, HostMessagesWithKnownNamesAndBrokenPayloadsFail) {
    // A known name commits the decoder to that case. If its record is missing or malformed, the
    // error is thrown and the message does not fall back to unknown. The fallback covers
    // unfamiliar names alone: an array, a map without "t" or a "t" that is no text fails here just
    // as it does for a client message.
    const std::vector<EnvelopeFailure> failures{
        {"an array", CBORValue(CBORArray{}), CodingError::Kind::typeMismatch, "", ""},
        {"no name", envelopeMap({{"qr", CBORValue("x")}}), CodingError::Kind::keyNotFound, "t", ""},
        {"a map for a name", envelopeMap({{"t", CBORValue(CBORMap{})}}), CodingError::Kind::typeMismatch, "t",
         ""},
        {"summaries under another key",
         envelopeMap({{"t", CBORValue("sessionList")}, {"sessions", CBORValue(CBORArray{})}}),
         CodingError::Kind::keyNotFound, "input", ""},
        {"heads without their record", envelopeMap({{"t", CBORValue("davevaHeads")}}),
         CodingError::Kind::keyNotFound, "davevaHeads", ""},
        {"a decision without its record", envelopeMap({{"t", CBORValue("davevaLockDecision")}}),
         CodingError::Kind::keyNotFound, "davevaLockDecision", ""},
        // What `unknown("error")` writes names a known case, whose record is then missing.
        {"an error without its record", toCBOR(HostMsg::unknown("error")), CodingError::Kind::keyNotFound,
         "code", ""},
        {"a welcome without its record", toCBOR(HostMsg::unknown("welcome")), CodingError::Kind::keyNotFound,
         "protocolVersion", ""},
        {"an error nested under a key",
         envelopeMap({{"t", CBORValue("error")}, {"error", toCBOR(WireError())}}),
         CodingError::Kind::keyNotFound, "code", ""},
        {"a number for a reason",
         envelopeMap({{"t", CBORValue("directDecline")}, {"reason", CBORValue::integer(4)}}),
         CodingError::Kind::typeMismatch, "reason", ""},
        {"a fetch's end under its case name",
         envelopeMap({{"t", CBORValue("transcriptComplete")},
                      {"transcriptFetchComplete", toCBOR(TranscriptFetchComplete{})}}),
         CodingError::Kind::keyNotFound, "transcriptComplete", ""},
    };
    // Goes through the inputs as the client test does, comparing kind and path. No row here sets a
    // description, so none is compared.
    for (const EnvelopeFailure& f : failures) {
        try {
            throughBytes<HostMsg>(f.input);
            ADD_FAILURE() << f.what << " was read";
        } catch (const CodingError& e) {
            EXPECT_EQ(e.kind(), f.kind) << f.what << ": " << e.what();
            EXPECT_EQ(e.codingPath(), f.path) << f.what;
        }
    }
}

TEST(Envelope, InlineRecordsShareTheMapWithTheName) {
    // Made without a chat, so the inline record leaves "sessionID" out. The map then holds just
    // the name and the two fields that are present, all on one level.
    const WireError error(WireError::Code::backpressure, "Slow down", std::nullopt);
    const CBORValue tree = toCBOR(HostMsg::error(error));
    EXPECT_EQ(keysOf(tree), (std::set<std::string>{"t", "code", "message"}));
    EXPECT_EQ(throughBytes<HostMsg>(tree), HostMsg::error(error));
    // Contrasts with the inline error: this record sits under a key of its own, and the values set
    // here show that its content, not only its case, comes back.
    const TranscriptFetchComplete complete{.requestID = "R-1", .sessionID = chatS1, .throughSeq = 9};
    const HostMsg read = throughBytes<HostMsg>(toCBOR(HostMsg::transcriptFetchComplete(complete)));
    // Fatal because the next line dereferences the result, which is null or empty when the message
    // turned out to be another case, for example the unknown fallback.
    ASSERT_TRUE(read.payloadIf<HostMsg::TranscriptFetchCompleteCase>());
    EXPECT_EQ(read.payloadIf<HostMsg::TranscriptFetchCompleteCase>()->transcriptComplete, complete);
}

TEST(Envelope, EveryKeyNameReadsBackAsItsKey) {
    // Holds views, not copies; the texts come from rawValue and have to outlive the loop, as a
    // fixed table of names does.
    std::set<std::string_view> seen;
    for (EnvelopeKey key : allCases<EnvelopeKey>()) {
        const std::string_view text = rawValue(key);
        EXPECT_EQ(enumFromRaw<EnvelopeKey>(text), key) << text;
        // insert reports false when the text is already there, so two keys sharing a spelling are
        // caught at the second one.
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
    // Adding or removing an envelope key means changing this number on purpose.
    EXPECT_EQ(seen.size(), 68u);
    // Near misses: another letter case, a trailing space and a longer word must not be taken for
    // "t", "sessionID" or "input". The lookup neither trims nor folds case.
    for (std::string_view stranger : {"type", "T", "sessionId", "input ", ""})
        EXPECT_FALSE(enumFromRaw<EnvelopeKey>(stranger)) << stranger;
}

TEST(Envelope, EachBroadcastBecomesTheHostMessageOfItsName) {
    const ToolSummaryLine line{"call-1", "Ran the tests"};
    // Pairs each broadcast with the message it must turn into. Broadcasts take loose arguments,
    // while several host messages want one record, so the conversion has to gather them: a chat
    // and its list of events become an EventBatch, and an absent revert epoch stays absent.
    const std::vector<std::pair<HostBroadcast, HostMsg>> cases{
        {HostBroadcast::events(chatS1, {}), HostMsg::events(EventBatch{.sessionID = chatS1, .events = {}})},
        {HostBroadcast::sessionList({wire::SessionSummary{}}),
         HostMsg::sessionList({wire::SessionSummary{}})},
        {HostBroadcast::toolSummaries(chatS1, {line}),
         HostMsg::toolSummaries(ToolSummaryBatch{.sessionID = chatS1, .summaries = {line}})},
        {HostBroadcast::transcriptReverted(chatS1, 12, std::nullopt),
         HostMsg::transcriptReverted(
             TranscriptReverted{.sessionID = chatS1, .throughSeq = 12, .revertEpoch = {}})},
        {HostBroadcast::macPairResolved("mac-2", true), HostMsg::macPairResolved("mac-2", true)},
        {HostBroadcast::settings(SyncedSettings{true}), HostMsg::settings(SyncedSettings{true})},
        {HostBroadcast::casts({WireCast{}}), HostMsg::casts(CastBatch{.casts = {WireCast{}}})},
    };
    for (const auto& [broadcast, message] : cases) {
        EXPECT_EQ(hostMessage(broadcast), message) << broadcast.tag();
        // The broadcast's tag and the converted message's wire name have to agree. They are
        // produced separately, so renaming one without the other shows up here.
        EXPECT_EQ(envelopeName(toCBOR(hostMessage(broadcast))), broadcast.tag());
    }
}

// Adds nothing to CBORPeer except a name. GoogleTest takes the suite name from the fixture class
// and does not let TEST and TEST_F share a suite, so these tests can't join the plain Envelope
// suite above.
class EnvelopePeer : public CBORPeer {};

TEST_F(EnvelopePeer, AnIndependentDecoderReadsCanonicalEnvelopes) {
    // Matched with the expected texts below by position, so an envelope added here needs its JSON
    // at the same index.
    const std::vector<EnvelopeBytes> written{
        CBOREncoder().encode(ClientMsg::ping()),
        CBOREncoder().encode(ClientMsg::setSessionShipBranch(chatS1, std::nullopt)),
        CBOREncoder().encode(ClientMsg::directOffer(samplePunchOffer())),
        CBOREncoder().encode(HostMsg::error(WireError(WireError::Code::unauthorized, "No", chatS1))),
        CBOREncoder().encode(HostMsg::macPairResolved("mac-2", true)),
        CBOREncoder().encode(HostMsg::unknown("fromTheFuture")),
    };
    // JSON as the script prints it, with keys sorted by name, which is why "t" comes last here
    // though it is first in the bytes. The token appears as a list of numbers because it travels
    // as a CBOR array of integers; a byte string would reach Python as bytes, which json.dumps
    // refuses.
    const std::vector<std::string_view> expected{
        R"({"t": "ping"})",
        R"({"sessionID": "s1", "t": "setSessionShipBranch"})",
        R"({"direct": {"candidates": [{"ip": "192.168.1.20", "kind": "local", "port": 50000},
            {"ip": "203.0.113.9", "kind": "reflexive", "port": 61000},
            {"ip": "2001:db8::5", "kind": "ipv6", "port": 50001}], "natClass": "cone",
            "token": [171, 171, 171, 171, 171, 171, 171, 171, 171, 171, 171, 171, 171, 171, 171, 171]},
            "t": "directOffer"})",
        R"({"code": "unauthorized", "message": "No", "sessionID": "s1", "t": "error"})",
        R"({"approved": true, "deviceID": "mac-2", "t": "macPairResolved"})",
        R"({"t": "fromTheFuture"})",
    };
    // All envelopes go to the script as one stream with no lengths in between. The decoder has to
    // find each end by itself, and the script uses its position before and after a value to cut
    // out that value's bytes for comparison.
    EnvelopeBytes stream;
    for (const EnvelopeBytes& one : written)
        stream.insert(stream.end(), one.begin(), one.end());
    // None of these holds a float, so the canonical re-encoding must give the very bytes back:
    // keys in order of their encoded bytes, "t" first, shortest heads everywhere.
    const std::string out = runPython(R"(
import sys, io, json, cbor2
data = open(sys.argv[1], 'rb').read()
fp = io.BytesIO(data)
decoder = cbor2.CBORDecoder(fp)
while fp.tell() < len(data):
    start = fp.tell()
    v = decoder.decode()
    item = data[start:fp.tell()]
    assert isinstance(v, dict) and list(v)[0] == "t", v
    assert cbor2.dumps(v, canonical=True) == item, item.hex()
    print(json.dumps(v, sort_keys=True))
)",
                                      stream);
    std::vector<std::string> lines;
    // Cuts the output at each newline, moving on to the character after it. The last line counts
    // because print ends it with a newline as well; text without one would be dropped.
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    // Fatal, as the loop below indexes lines by the size of expected. The raw output is attached
    // so that a script that stopped early can be diagnosed.
    ASSERT_EQ(lines.size(), expected.size()) << out;
    // Both sides are parsed before comparing, so the line breaks and indentation inside the raw
    // literals make no difference.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(JSONValue::parse(lines[i]), JSONValue::parse(expected[i])) << lines[i];
}

TEST_F(EnvelopePeer, WeReadEnvelopesAnIndependentEncoderWrites) {
    // The peer picks its own key order and integer widths and adds keys nobody reads.
    const std::string out = runPython(R"(
import cbor2
items = [
    {"sessionID": "s1", "flag": True, "t": "setArchived", "later": {"x": 1}},
    {"kill": True, "stallID": "st", "t": "resolveProcessStall", "sessionID": "s1"},
    {"t": "pairingCode", "qr": "morvane://pair?d=AAAA"},
    {"direct": {"ip": "10.0.0.2", "port": 4000}, "t": "directSelect"},
    {"t": "transcriptFetchComplete", "transcriptComplete": {}},
]
for item in items:
    print(cbor2.dumps(item).hex())
)");
    std::vector<EnvelopeBytes> items;
    // Same splitting as above. Each line is the hex of one envelope without spaces, and the helper
    // accepts that because it skips spaces without requiring them.
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        items.push_back(envelopeHexBytes(out.substr(at, end - at)));
    // Fatal for the sake of the fixed indexes below.
    ASSERT_EQ(items.size(), 5u) << out;
    // The unread "later" key holds a whole map, so ignoring a key includes stepping over a nested
    // value. "t" also comes third here, which shows that a reader may not count on finding the
    // name first.
    EXPECT_EQ(CBORDecoder().decode<ClientMsg>(items[0]), ClientMsg::setArchived(chatS1, true));
    EXPECT_EQ(CBORDecoder().decode<ClientMsg>(items[1]), ClientMsg::resolveProcessStall(chatS1, "st", true));
    EXPECT_EQ(CBORDecoder().decode<HostMsg>(items[2]), HostMsg::pairingCode("morvane://pair?d=AAAA"));
    EXPECT_EQ(CBORDecoder().decode<ClientMsg>(items[3]),
              ClientMsg::directSelect(DirectSelect{"10.0.0.2", 4000}));
    // The case's own name is not its wire name, "transcriptComplete". The payload key is the right
    // one, yet the message is still unknown, because the name is decided before any payload is
    // considered.
    EXPECT_EQ(CBORDecoder().decode<HostMsg>(items[4]), HostMsg::unknown("transcriptFetchComplete"));
}

} // namespace
} // namespace morvane
