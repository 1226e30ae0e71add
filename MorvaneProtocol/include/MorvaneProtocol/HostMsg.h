/*
 * Defines the payload records for host messages and the union that gives each one its wire name.
 * Some cases use a shared record directly, as `snapshot` does with SessionSnapshot; others use a
 * small wrapper whose member name supplies the field key, so tag and key can differ: `pairingCode`
 * carries its text under `qr`. Several cases share one payload type, so a receiver has to dispatch
 * on the Case, not on the payload's type. Senders build messages through the static factories of
 * HostMsg, one per case. A new message needs its payload, an entry in the case list, an alias and
 * a factory that all agree.
 */
#pragma once

// Every message a host sends to a client over a secure session, in the envelope ClientMsg.h
// describes. Two departures: `transcriptFetchComplete` travels as "transcriptComplete", and a
// name this build does not know decodes to `unknown` carrying it (nothing else of the map is
// read), so a newer host's messages do not break an older client; encoding `unknown` writes its
// name alone.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/DashboardSnapshot.h"
#include "MorvaneProtocol/DavevaFetchMessages.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/DavevaProjectKeys.h"
#include "MorvaneProtocol/DirectPunchOffer.h"
#include "MorvaneProtocol/EnvelopeKey.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/StartChatRequest.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "MorvaneProtocol/ToolSummaryLine.h"
#include "MorvaneProtocol/TranscriptChunk.h"
#include "MorvaneProtocol/TranscriptFetchComplete.h"
#include "MorvaneProtocol/TranscriptUnavailable.h"
#include "MorvaneProtocol/TransferMessages.h"
#include "MorvaneProtocol/WireError.h"
#include "MorvaneProtocol/WireIntelligence.h"
#include "MorvaneProtocol/WireMacPairRequest.h"
#include "MorvaneProtocol/WireRelayMembership.h"
#include "MorvaneProtocol/WireSessionDiff.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

// The list is wrapped because a case's payload is coded as the fields of an object: JSONLineWriter
// hands it to writeFields, which walks described members, and a bare vector has none. Written
// alone as a JSON line, the wrapper opens at depth 0, the array at depth 1 and its elements are
// written at depth 2.
struct HostMsgSessionList {
    // A host with no chats still sends the key. The JSON line writer puts out a vector's brackets
    // at any size, so zero entries become `[]`, whereas an empty optional member is left out
    // altogether.
    std::vector<wire::SessionSummary> input; // every chat of the host
};
// The coder iterates this description, not the struct itself: first the bases (none here), then
// the members. A member added to the struct but not listed here still compiles and is silently
// missing from the message. The macro has to stay in the struct's own namespace, where
// Boost.Describe finds the description by argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(HostMsgSessionList, (), (input))

struct HostMsgPeerList {
    // Uses the same member name as HostMsgSessionList with another element type, so the key
    // `input` says nothing about what the array holds. The case name has to be known before the
    // elements can be decoded.
    std::vector<PeerSummary> input;
};
BOOST_DESCRIBE_STRUCT(HostMsgPeerList, (), (input))

struct HostMsgMeshRoster {
    MeshRosterPush roster;
};
BOOST_DESCRIBE_STRUCT(HostMsgMeshRoster, (), (roster))

struct HostMsgTransferAccept {
    // HostMsg calls this case TransferAcceptCase because an alias with the plain name would hide
    // the payload type inside the class, and the factory `transferAccept(TransferAccept)` would
    // then take the case instead of the payload. The same holds for the other aliases that end in
    // `Case` and whose payload type has the plain name.
    TransferAccept accept;
};
BOOST_DESCRIBE_STRUCT(HostMsgTransferAccept, (), (accept))

struct HostMsgTransferReject {
    TransferReject reject;
};
BOOST_DESCRIBE_STRUCT(HostMsgTransferReject, (), (reject))

// The cases that name a transfer and nothing else.
struct HostMsgTransfer {
    // Shared by `transferReady` and `transferCommitted`, so a member added here appears in both
    // messages; a detail that belongs to one of them needs a record of its own. The text is a
    // plain string rather than an Identifier type, so the compiler does not notice when some other
    // identifier's text is passed.
    std::string transferID;
};
BOOST_DESCRIBE_STRUCT(HostMsgTransfer, (), (transferID))

struct HostMsgTransferChunkAck {
    TransferChunkAck ack;
};
BOOST_DESCRIBE_STRUCT(HostMsgTransferChunkAck, (), (ack))

struct HostMsgTranscriptChunk {
    // Tag, factory and member all have the same spelling here, so the name occurs at two levels of
    // the message: once as the case name and once as the key that holds the chunk.
    TranscriptChunk transcriptChunk;
};
BOOST_DESCRIBE_STRUCT(HostMsgTranscriptChunk, (), (transcriptChunk))

struct HostMsgTranscriptFetchComplete {
    // The member follows the shorter wire spelling while the struct, the alias and the factory say
    // FetchComplete. Renaming it to match them would change the field key that peers read, not
    // just the C++ name.
    TranscriptFetchComplete transcriptComplete;
};
BOOST_DESCRIBE_STRUCT(HostMsgTranscriptFetchComplete, (), (transcriptComplete))

struct HostMsgTranscriptUnavailable {
    TranscriptUnavailable transcriptUnavailable;
};
BOOST_DESCRIBE_STRUCT(HostMsgTranscriptUnavailable, (), (transcriptUnavailable))

struct HostMsgDavevaHeads {
    // Holds a whole reply, unlike HostMsgDavevaHead, which holds a single head. The two keys,
    // `davevaHeads` and `davevaHead`, differ by one letter, and their values have different types.
    DavevaHeadsReply davevaHeads;
};
BOOST_DESCRIBE_STRUCT(HostMsgDavevaHeads, (), (davevaHeads))

// A stream head or the lock ledger's head moved; the case alone tells the two apart.
struct HostMsgDavevaHead {
    // Code that overloads or visits on this payload type alone treats both cases alike. Given the
    // same head, `davevaHeadAdvanced` and `davevaLockLedgerAdvanced` build equal payloads under
    // two names, so keep the Case at hand until the stream and the ledger have been told apart.
    DavevaHead davevaHead;
};
BOOST_DESCRIBE_STRUCT(HostMsgDavevaHead, (), (davevaHead))

// A manifest or a shard; the case alone tells the two apart.
struct HostMsgDavevaBlob {
    // Not optional, because a blob that cannot be supplied has its own answer:
    // `davevaManifestData` pairs with `davevaManifestUnavailable`, and `davevaShardData` with
    // `davevaShardUnavailable`.
    DavevaBlobData davevaBlob;
};
BOOST_DESCRIBE_STRUCT(HostMsgDavevaBlob, (), (davevaBlob))

// The project keys this host holds, each sealed to the receiving computer.
struct HostMsgDavevaProjectKeys {
    DavevaProjectKeys davevaProjectKeys;
};
BOOST_DESCRIBE_STRUCT(HostMsgDavevaProjectKeys, (), (davevaProjectKeys))

struct HostMsgDavevaUnavailable {
    // Serves both the manifest and the shard case under the same key, so the case name is needed
    // to know which kind of blob is meant. A change to this record reaches both messages.
    DavevaBlobUnavailable davevaUnavailable;
};
BOOST_DESCRIBE_STRUCT(HostMsgDavevaUnavailable, (), (davevaUnavailable))

struct HostMsgDavevaLockDecision {
    // The payload type ends in `Msg`, which leaves the plain name free for the alias
    // HostMsg::DavevaLockDecision without hiding the type that the factory takes.
    DavevaLockDecisionMsg davevaLockDecision;
};
BOOST_DESCRIBE_STRUCT(HostMsgDavevaLockDecision, (), (davevaLockDecision))

struct HostMsgToolSummaries {
    ToolSummaryBatch toolSummaries;
};
BOOST_DESCRIBE_STRUCT(HostMsgToolSummaries, (), (toolSummaries))

struct HostMsgTranscriptReverted {
    TranscriptReverted reverted;
};
BOOST_DESCRIBE_STRUCT(HostMsgTranscriptReverted, (), (reverted))

struct HostMsgRelayMembership {
    WireRelayMembership membership;
};
BOOST_DESCRIBE_STRUCT(HostMsgRelayMembership, (), (membership))

struct HostMsgPairingCode {
    // An absent value and an empty text are different answers. The JSON line writer skips the key
    // when the optional is empty, rather than writing null, but a present empty string is still
    // written as `""`.
    std::optional<std::string> qr; // absent when the host has no pairing code
};
BOOST_DESCRIBE_STRUCT(HostMsgPairingCode, (), (qr))

struct HostMsgMacPairRequested {
    WireMacPairRequest macPairRequest;
};
BOOST_DESCRIBE_STRUCT(HostMsgMacPairRequested, (), (macPairRequest))

struct HostMsgMacPairResolved {
    std::string deviceID;
    // Starts as false, so a record whose decision was never filled in reads as not approved. The
    // JSON line writer leaves a false bool out only when the field's rule is `flag`; under any
    // other rule it writes `false`.
    bool approved = false;
};
// The order of this list is the order of the keys in a JSON line. With keys named after the
// members, device "d1" approved gives `{"deviceID":"d1","approved":true}`, while toJSONText sorts
// and puts `approved` first.
BOOST_DESCRIBE_STRUCT(HostMsgMacPairResolved, (), (deviceID, approved))

struct HostMsgIntelligenceRequest {
    WireIntelligenceRequest intelligence;
};
BOOST_DESCRIBE_STRUCT(HostMsgIntelligenceRequest, (), (intelligence))

struct HostMsgCredentialNeeded {
    WireCredentialNeed credentialNeed;
};
BOOST_DESCRIBE_STRUCT(HostMsgCredentialNeeded, (), (credentialNeed))

struct HostMsgCredentialUpdate {
    // The key is plural, yet the value is one envelope and not an array, unlike `tombstones` in
    // HostMsgCredentialRevoked.
    SealedCredentialEnvelope credentials;
};
BOOST_DESCRIBE_STRUCT(HostMsgCredentialUpdate, (), (credentials))

struct HostMsgCredentialRevoked {
    std::vector<CredentialTombstone> tombstones;
};
BOOST_DESCRIBE_STRUCT(HostMsgCredentialRevoked, (), (tombstones))

struct HostMsgProjectCreated {
    WireProjectCreated projectCreated;
};
BOOST_DESCRIBE_STRUCT(HostMsgProjectCreated, (), (projectCreated))

struct HostMsgRunnerPoolCredential {
    WireRunnerPoolCredential poolCredential;
};
BOOST_DESCRIBE_STRUCT(HostMsgRunnerPoolCredential, (), (poolCredential))

struct HostMsgChatStarted {
    WireChatStarted chatStarted;
};
BOOST_DESCRIBE_STRUCT(HostMsgChatStarted, (), (chatStarted))

struct HostMsgCasts {
    // The key is `castBatch` although the case is called `casts`. Catching up has a separate
    // payload type, so these two cases, unlike the blob pair, can be told apart by type as well as
    // by name.
    CastBatch castBatch;
};
BOOST_DESCRIBE_STRUCT(HostMsgCasts, (), (castBatch))

struct HostMsgCastCatchUp {
    CastCatchUp castCatchUp;
};
BOOST_DESCRIBE_STRUCT(HostMsgCastCatchUp, (), (castCatchUp))

struct HostMsgSettings {
    SyncedSettings settings;
};
BOOST_DESCRIBE_STRUCT(HostMsgSettings, (), (settings))

struct HostMsgDirectAnswer {
    // The answer reuses the offer's type, so only the case name marks it as an answer; a
    // DirectPunchOffer taken out of the message no longer shows which side of the exchange it came
    // from.
    DirectPunchOffer direct;
};
BOOST_DESCRIBE_STRUCT(HostMsgDirectAnswer, (), (direct))

struct HostMsgDirectDecline {
    // Not optional, so a decline without an explanation still carries the key, with an empty text
    // as its value.
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(HostMsgDirectDecline, (), (reason))

struct HostMsgAgentLoginChallenge {
    // Shares the key `agentLogin` with HostMsgAgentLoginResult, but the value has another type.
    // Pick the decoder by case name, since the presence of the key does not separate a challenge
    // from a result.
    WireAgentLoginChallenge agentLogin;
};
BOOST_DESCRIBE_STRUCT(HostMsgAgentLoginChallenge, (), (agentLogin))

struct HostMsgAgentLoginResult {
    WireAgentLoginResult agentLogin;
};
BOOST_DESCRIBE_STRUCT(HostMsgAgentLoginResult, (), (agentLogin))

struct HostMsgAgentAuthStatus {
    // Entries are written in vector order. The sorting done for canonical JSON text concerns
    // object keys, so two lists with the same entries in a different order give different texts.
    std::vector<WireProviderAuthStatus> authStatus;
};
BOOST_DESCRIBE_STRUCT(HostMsgAgentAuthStatus, (), (authStatus))

struct HostMsgNone {};
// The empty description is still required: the coder asks for the members of every payload, and a
// struct without a description does not compile there. With no members the field loop runs zero
// times, so `directGo`, `pong` and `deviceRemoved` add no fields and are told apart by name alone.
BOOST_DESCRIBE_STRUCT(HostMsgNone, (), ())

struct HostMsg
    : TaggedUnion<
          Case<"welcome", Welcome>, Case<"sessionList", HostMsgSessionList>,
          Case<"snapshot", SessionSnapshot>, Case<"events", EventBatch>,
          Case<"approvalRequested", ApprovalRequest>, Case<"approvalResolved", ApprovalResolved>,
          Case<"sessionUpdated", wire::SessionSummary>, Case<"dashboard", DashboardSnapshot>,
          Case<"sessionDiff", WireSessionDiff>, Case<"peerList", HostMsgPeerList>,
          Case<"meshRoster", HostMsgMeshRoster>, Case<"transferAccept", HostMsgTransferAccept>,
          Case<"transferReject", HostMsgTransferReject>, Case<"transferReady", HostMsgTransfer>,
          Case<"transferCommitted", HostMsgTransfer>, Case<"transferChunkAck", HostMsgTransferChunkAck>,
          Case<"transcriptChunk", HostMsgTranscriptChunk>,
          Case<"transcriptComplete", HostMsgTranscriptFetchComplete>,
          Case<"transcriptUnavailable", HostMsgTranscriptUnavailable>,
          Case<"davevaHeads", HostMsgDavevaHeads>, Case<"davevaHeadAdvanced", HostMsgDavevaHead>,
          Case<"davevaManifestData", HostMsgDavevaBlob>,
          Case<"davevaManifestUnavailable", HostMsgDavevaUnavailable>,
          Case<"davevaShardData", HostMsgDavevaBlob>,
          Case<"davevaShardUnavailable", HostMsgDavevaUnavailable>,
          Case<"davevaLockDecision", HostMsgDavevaLockDecision>,
          Case<"davevaLockLedgerAdvanced", HostMsgDavevaHead>,
          Case<"davevaProjectKeys", HostMsgDavevaProjectKeys>, Case<"toolSummaries", HostMsgToolSummaries>,
          Case<"transcriptReverted", HostMsgTranscriptReverted>,
          Case<"relayMembership", HostMsgRelayMembership>, Case<"pairingCode", HostMsgPairingCode>,
          Case<"macPairRequested", HostMsgMacPairRequested>, Case<"macPairResolved", HostMsgMacPairResolved>,
          Case<"intelligenceRequest", HostMsgIntelligenceRequest>,
          Case<"credentialNeeded", HostMsgCredentialNeeded>,
          Case<"credentialUpdate", HostMsgCredentialUpdate>,
          Case<"credentialRevoked", HostMsgCredentialRevoked>, Case<"projectCreated", HostMsgProjectCreated>,
          Case<"runnerPoolCredential", HostMsgRunnerPoolCredential>, Case<"chatStarted", HostMsgChatStarted>,
          Case<"casts", HostMsgCasts>, Case<"castCatchUp", HostMsgCastCatchUp>,
          Case<"settings", HostMsgSettings>, Case<"directAnswer", HostMsgDirectAnswer>,
          Case<"directDecline", HostMsgDirectDecline>,
          Case<"agentLoginChallenge", HostMsgAgentLoginChallenge>,
          Case<"agentLoginResult", HostMsgAgentLoginResult>, Case<"agentAuthStatus", HostMsgAgentAuthStatus>,
          Case<"error", WireError>, Case<"unknown", UnknownCaseName>, Case<"directGo", HostMsgNone>,
          Case<"pong", HostMsgNone>, Case<"deviceRemoved", HostMsgNone>> {
    using WelcomeCase = Case<"welcome", Welcome>;
    using SessionList = Case<"sessionList", HostMsgSessionList>;
    using Snapshot = Case<"snapshot", SessionSnapshot>;
    using Events = Case<"events", EventBatch>;
    using ApprovalRequested = Case<"approvalRequested", ApprovalRequest>;
    using ApprovalResolvedCase = Case<"approvalResolved", ApprovalResolved>;
    using SessionUpdated = Case<"sessionUpdated", wire::SessionSummary>;
    using Dashboard = Case<"dashboard", DashboardSnapshot>;
    using SessionDiff = Case<"sessionDiff", WireSessionDiff>;
    using PeerList = Case<"peerList", HostMsgPeerList>;
    using MeshRoster = Case<"meshRoster", HostMsgMeshRoster>;
    using TransferAcceptCase = Case<"transferAccept", HostMsgTransferAccept>;
    using TransferRejectCase = Case<"transferReject", HostMsgTransferReject>;
    using TransferReady = Case<"transferReady", HostMsgTransfer>;
    using TransferCommitted = Case<"transferCommitted", HostMsgTransfer>;
    using TransferChunkAckCase = Case<"transferChunkAck", HostMsgTransferChunkAck>;
    using TranscriptChunkCase = Case<"transcriptChunk", HostMsgTranscriptChunk>;
    using TranscriptFetchCompleteCase = Case<"transcriptComplete", HostMsgTranscriptFetchComplete>;
    using TranscriptUnavailableCase = Case<"transcriptUnavailable", HostMsgTranscriptUnavailable>;
    using DavevaHeads = Case<"davevaHeads", HostMsgDavevaHeads>;
    using DavevaHeadAdvanced = Case<"davevaHeadAdvanced", HostMsgDavevaHead>;
    using DavevaManifestData = Case<"davevaManifestData", HostMsgDavevaBlob>;
    using DavevaManifestUnavailable = Case<"davevaManifestUnavailable", HostMsgDavevaUnavailable>;
    using DavevaShardData = Case<"davevaShardData", HostMsgDavevaBlob>;
    using DavevaShardUnavailable = Case<"davevaShardUnavailable", HostMsgDavevaUnavailable>;
    using DavevaLockDecision = Case<"davevaLockDecision", HostMsgDavevaLockDecision>;
    using DavevaLockLedgerAdvanced = Case<"davevaLockLedgerAdvanced", HostMsgDavevaHead>;
    using ToolSummaries = Case<"toolSummaries", HostMsgToolSummaries>;
    using TranscriptRevertedCase = Case<"transcriptReverted", HostMsgTranscriptReverted>;
    using RelayMembership = Case<"relayMembership", HostMsgRelayMembership>;
    using PairingCode = Case<"pairingCode", HostMsgPairingCode>;
    using MacPairRequested = Case<"macPairRequested", HostMsgMacPairRequested>;
    using MacPairResolved = Case<"macPairResolved", HostMsgMacPairResolved>;
    using IntelligenceRequest = Case<"intelligenceRequest", HostMsgIntelligenceRequest>;
    using CredentialNeeded = Case<"credentialNeeded", HostMsgCredentialNeeded>;
    using CredentialUpdate = Case<"credentialUpdate", HostMsgCredentialUpdate>;
    using CredentialRevoked = Case<"credentialRevoked", HostMsgCredentialRevoked>;
    using ProjectCreated = Case<"projectCreated", HostMsgProjectCreated>;
    using RunnerPoolCredential = Case<"runnerPoolCredential", HostMsgRunnerPoolCredential>;
    using DavevaProjectKeysCase = Case<"davevaProjectKeys", HostMsgDavevaProjectKeys>;
    using ChatStarted = Case<"chatStarted", HostMsgChatStarted>;
    using Casts = Case<"casts", HostMsgCasts>;
    using CastCatchUpCase = Case<"castCatchUp", HostMsgCastCatchUp>;
    using Settings = Case<"settings", HostMsgSettings>;
    using DirectAnswer = Case<"directAnswer", HostMsgDirectAnswer>;
    using DirectDecline = Case<"directDecline", HostMsgDirectDecline>;
    using AgentLoginChallenge = Case<"agentLoginChallenge", HostMsgAgentLoginChallenge>;
    using AgentLoginResult = Case<"agentLoginResult", HostMsgAgentLoginResult>;
    using AgentAuthStatus = Case<"agentAuthStatus", HostMsgAgentAuthStatus>;
    using Error = Case<"error", WireError>;
    using Unknown = Case<"unknown", UnknownCaseName>;
    using DirectGo = Case<"directGo", HostMsgNone>;
    using Pong = Case<"pong", HostMsgNone>;
    // The answer to the hello of a device this host's user removed, in the session the device's
    // own key opened: the device learns it from the one host that can say so.
    using DeviceRemoved = Case<"deviceRemoved", HostMsgNone>;

    static constexpr std::string_view tagKey = "t";

    using TaggedUnion::TaggedUnion;
    MORVANE_OUT_OF_LINE_UNION_MEMBERS(HostMsg);

    // Defined in HostMsg.cpp: building the union from one case instantiates its converting
    // constructor over every case, which every unit including this header paid for.
    static HostMsg welcome(Welcome welcome);
    static HostMsg sessionList(std::vector<wire::SessionSummary> input);
    static HostMsg snapshot(SessionSnapshot snapshot);
    static HostMsg events(EventBatch batch);
    static HostMsg approvalRequested(ApprovalRequest request);
    static HostMsg approvalResolved(ApprovalResolved resolved);
    static HostMsg sessionUpdated(wire::SessionSummary summary);
    static HostMsg dashboard(DashboardSnapshot snapshot);
    static HostMsg sessionDiff(WireSessionDiff diff);
    static HostMsg peerList(std::vector<PeerSummary> input);
    static HostMsg meshRoster(MeshRosterPush roster);
    static HostMsg transferAccept(TransferAccept accept);
    static HostMsg transferReject(TransferReject reject);
    static HostMsg transferReady(std::string transferID);
    static HostMsg transferCommitted(std::string transferID);
    static HostMsg transferChunkAck(TransferChunkAck ack);
    static HostMsg transcriptChunk(TranscriptChunk transcriptChunk);
    static HostMsg transcriptFetchComplete(TranscriptFetchComplete transcriptComplete);
    static HostMsg transcriptUnavailable(TranscriptUnavailable transcriptUnavailable);
    static HostMsg davevaHeads(DavevaHeadsReply davevaHeads);
    static HostMsg davevaHeadAdvanced(DavevaHead davevaHead);
    static HostMsg davevaManifestData(DavevaBlobData davevaBlob);
    static HostMsg davevaManifestUnavailable(DavevaBlobUnavailable davevaUnavailable);
    static HostMsg davevaShardData(DavevaBlobData davevaBlob);
    static HostMsg davevaShardUnavailable(DavevaBlobUnavailable davevaUnavailable);
    static HostMsg davevaLockDecision(DavevaLockDecisionMsg davevaLockDecision);
    static HostMsg davevaLockLedgerAdvanced(DavevaHead davevaHead);
    static HostMsg toolSummaries(ToolSummaryBatch toolSummaries);
    static HostMsg transcriptReverted(TranscriptReverted reverted);
    static HostMsg relayMembership(WireRelayMembership membership);
    static HostMsg pairingCode(std::optional<std::string> qr);
    static HostMsg macPairRequested(WireMacPairRequest macPairRequest);
    static HostMsg macPairResolved(std::string deviceID, bool approved);
    static HostMsg intelligenceRequest(WireIntelligenceRequest intelligence);
    static HostMsg credentialNeeded(WireCredentialNeed credentialNeed);
    static HostMsg credentialUpdate(SealedCredentialEnvelope credentials);
    static HostMsg credentialRevoked(std::vector<CredentialTombstone> tombstones);
    static HostMsg projectCreated(WireProjectCreated projectCreated);
    static HostMsg runnerPoolCredential(WireRunnerPoolCredential poolCredential);
    static HostMsg davevaProjectKeys(DavevaProjectKeys keys);
    static HostMsg chatStarted(WireChatStarted chatStarted);
    static HostMsg casts(CastBatch castBatch);
    static HostMsg castCatchUp(CastCatchUp castCatchUp);
    static HostMsg settings(SyncedSettings settings);
    static HostMsg directAnswer(DirectPunchOffer direct);
    static HostMsg directDecline(std::string reason);
    static HostMsg agentLoginChallenge(WireAgentLoginChallenge agentLogin);
    static HostMsg agentLoginResult(WireAgentLoginResult agentLogin);
    static HostMsg agentAuthStatus(std::vector<WireProviderAuthStatus> authStatus);
    static HostMsg error(WireError error);
    static HostMsg unknown(std::string name);
    static HostMsg directGo();
    static HostMsg pong();
    static HostMsg deviceRemoved();
};
MORVANE_EXTERN_VALUE_EQUALITY(HostMsg);

} // namespace morvane
