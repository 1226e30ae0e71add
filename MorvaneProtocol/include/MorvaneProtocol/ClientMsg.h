/*
 * Ties each command a client can give its host to one wire name and one typed payload. Small
 * structs carry the values, and the description under each struct lists the members that are
 * coded, so a member's C++ name is also its key on the wire. ClientMsg pairs names with structs as
 * the cases of one union. A sender builds a message through the static factory of its case; on the
 * way in, the name picks the struct and the map fills its described members. A new command needs a
 * struct with its description, an entry in the case list, an alias and a factory.
 */
#pragma once

// Every message a client sends to its host over a secure session. One message is the plaintext
// of one frame: a CBOR map whose "t" names the case (its wire name is the case name) beside its
// payload. A keyed payload holds its values under envelope keys (EnvelopeKey.h), the field names
// of the structs below; an inline payload is a record whose own keys stand beside "t"; the
// cases without a payload write "t" alone. A name no case has fails to decode.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/DavevaFetchMessages.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/DirectPunchOffer.h"
#include "MorvaneProtocol/EnvelopeKey.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/PeerKind.h"
#include "MorvaneProtocol/RunnerPoolAndProjectCreation.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/SessionStatus.h"
#include "MorvaneProtocol/StartChatRequest.h"
#include "MorvaneProtocol/Subscribe.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "MorvaneProtocol/TranscriptFetch.h"
#include "MorvaneProtocol/TransferMessages.h"
#include "MorvaneProtocol/WireIntelligence.h"

namespace morvane {

// The upper-case form of a UUID text, or the text unchanged when it is no UUID (decoding refuses it).
std::string uuidText(std::string text);

// The cases that name a chat and nothing else.
struct ClientMsgSession {
    // Shared by unsubscribe, interrupt, deleteSession, discard and fetchDiff, whose maps differ
    // only in the value of "t". Code handed just this payload cannot tell a deletion from a
    // request for a diff, so the case has to travel with it.
    SessionID sessionID;
};
// Coding sees a struct through its description, so a member left out here would still compile but
// be neither written nor read. The empty parentheses are the list of base classes. The order of
// the names does not reach the bytes, because CBORValue::write sorts a map by its encoded keys.
BOOST_DESCRIBE_STRUCT(ClientMsgSession, (), (sessionID))

struct ClientMsgApprovalRespond {
    // The message names no chat: this ID is all the host gets to find the request being answered.
    ApprovalID approvalID;
    Decision decision;
};
BOOST_DESCRIBE_STRUCT(ClientMsgApprovalRespond, (), (approvalID, decision))

struct ClientMsgSendInput {
    SessionID sessionID;
    // The input is a value under its own key; its fields do not stand beside "t", so they cannot
    // clash with "sessionID" or with the tag.
    AgentInput input;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSendInput, (), (sessionID, input))

struct ClientMsgStartChat {
    // Three cases use the key "request" for three different records: startChat, captureTodo and
    // createProject. A reader must therefore look at "t" first and only then choose the type to
    // read under the key.
    StartChatRequest request;
};
BOOST_DESCRIBE_STRUCT(ClientMsgStartChat, (), (request))

struct ClientMsgCaptureTodo {
    CaptureTodoRequest request;
};
BOOST_DESCRIBE_STRUCT(ClientMsgCaptureTodo, (), (request))

struct ClientMsgDispatchTodo {
    TodoID todoID;
    ProjectID projectID;
};
BOOST_DESCRIBE_STRUCT(ClientMsgDispatchTodo, (), (todoID, projectID))

struct ClientMsgSetTodoStatus {
    TodoID todoID;
    TodoStatus todoStatus = TodoStatus::open;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSetTodoStatus, (), (todoID, todoStatus))

struct ClientMsgTodo {
    TodoID todoID;
};
BOOST_DESCRIBE_STRUCT(ClientMsgTodo, (), (todoID))

struct ClientMsgRenameSession {
    SessionID sessionID;
    // A plain string, not an optional, so the key has to be present. An empty title is a value
    // like any other at this level.
    std::string title;
};
BOOST_DESCRIBE_STRUCT(ClientMsgRenameSession, (), (sessionID, title))

// The cases that switch one setting of a chat.
struct ClientMsgSessionFlag {
    // Used by setFavorite, setArchived, setSessionAuto and setSessionAutoShip. Which setting is
    // meant stands only in the case name, and their factories all take the same arguments, so
    // calling the wrong one still compiles.
    SessionID sessionID;
    // Carries the state wanted, not a request to flip the present one. A repeated message
    // therefore asks for the same state again.
    bool flag = false;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSessionFlag, (), (sessionID, flag))

struct ClientMsgIntegrate {
    SessionID sessionID;
    IntegrationMode mode = IntegrationMode::merge;
};
BOOST_DESCRIBE_STRUCT(ClientMsgIntegrate, (), (sessionID, mode))

struct ClientMsgSessionModel {
    SessionID sessionID;
    std::optional<std::string> model; // absent: the host's choice
};
BOOST_DESCRIBE_STRUCT(ClientMsgSessionModel, (), (sessionID, model))

struct ClientMsgSessionEffort {
    SessionID sessionID;
    // An optional member may be missing from the map and the message still decodes, unlike the
    // required "sessionID" beside it. Absent and empty are two different values: std::nullopt
    // names no effort, while an empty string is an effort that is present.
    std::optional<std::string> effort;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSessionEffort, (), (sessionID, effort))

struct ClientMsgSessionShipBranch {
    SessionID sessionID;
    // The factory takes the optional as well, so a caller with no branch to name passes
    // std::nullopt and not an empty string, which would count as a branch given.
    std::optional<std::string> branch;
};
BOOST_DESCRIBE_STRUCT(ClientMsgSessionShipBranch, (), (sessionID, branch))

struct ClientMsgCancelQueuedMessage {
    SessionID sessionID;
    // Kept as a string, so letter case counts when two IDs are compared: one UUID written in lower
    // and in upper case would be two different values. uuidText gives the single form to store
    // here.
    std::string messageID; // upper-case UUID text

    // Runs once the members have been filled from a map, which is why it can judge messageID. It
    // covers only the way in: uuidText hands a text such as "abc" back unchanged, and nothing in
    // this struct stops a payload built in code from holding it, so the refusal comes when the
    // receiver decodes the message.
    void didDecode(); // raises for a "messageID" that is no UUID
};
BOOST_DESCRIBE_STRUCT(ClientMsgCancelQueuedMessage, (), (sessionID, messageID))

struct ClientMsgResolveProcessStall {
    SessionID sessionID;
    // Has no check like that of messageID above: any text decodes, and whether it names a known
    // stall is for the receiver to find out.
    std::string stallID;
    // False is an answer too, not the lack of one, so the key has to be in the map either way.
    bool kill = false;
};
BOOST_DESCRIBE_STRUCT(ClientMsgResolveProcessStall, (), (sessionID, stallID, kill))

struct ClientMsgAddressUpdate {
    PeerAddresses addresses;
};
BOOST_DESCRIBE_STRUCT(ClientMsgAddressUpdate, (), (addresses))

struct ClientMsgMeshRoster {
    MeshRosterPush roster;
};
BOOST_DESCRIBE_STRUCT(ClientMsgMeshRoster, (), (roster))

struct ClientMsgTransferOffer {
    // The whole offer record sits under "offer", as the chunk record does under "chunk" in the
    // next struct, so those records can gain fields without touching the keys beside "t".
    TransferOffer offer;
};
BOOST_DESCRIBE_STRUCT(ClientMsgTransferOffer, (), (offer))

struct ClientMsgTransferChunk {
    TransferChunk chunk;
};
BOOST_DESCRIBE_STRUCT(ClientMsgTransferChunk, (), (chunk))

// The cases that name a transfer and nothing else.
struct ClientMsgTransfer {
    // Used by transferCommit and transferCancel. Neither carries anything but this ID, so whatever
    // the receiver needs to finish or drop the transfer it must already hold under it.
    std::string transferID;
};
BOOST_DESCRIBE_STRUCT(ClientMsgTransfer, (), (transferID))

struct ClientMsgRequestSessionTransfer {
    // Asks for a chat to be moved and, unlike transferCommit and transferCancel, names no
    // transfer.
    SessionID sessionID;
    std::string deviceID; // the device the chat moves to
};
BOOST_DESCRIBE_STRUCT(ClientMsgRequestSessionTransfer, (), (sessionID, deviceID))

struct ClientMsgFetchTranscript {
    TranscriptFetch fetch;
};
BOOST_DESCRIBE_STRUCT(ClientMsgFetchTranscript, (), (fetch))

struct ClientMsgFetchDavevaHeads {
    // The key "davevaFetch" stands for two record types: DavevaHeadsFetch here and
    // DavevaBlobsFetch in the next struct. With "t" at fetchDavevaHeads the first is read, with
    // fetchDavevaManifests or fetchDavevaShards the second.
    DavevaHeadsFetch davevaFetch;
};
BOOST_DESCRIBE_STRUCT(ClientMsgFetchDavevaHeads, (), (davevaFetch))

// A fetch of manifests or of shards; the case alone tells the two apart.
struct ClientMsgFetchDavevaBlobs {
    DavevaBlobsFetch davevaFetch;
};
BOOST_DESCRIBE_STRUCT(ClientMsgFetchDavevaBlobs, (), (davevaFetch))

struct ClientMsgDavevaShardAck {
    // Key and case name are separate wire strings, here "davevaAck" under the case
    // "davevaShardAck". Renaming this member changes the key alone, and a peer that still uses the
    // old key could no longer exchange this message.
    DavevaShardAck davevaAck;
};
BOOST_DESCRIBE_STRUCT(ClientMsgDavevaShardAck, (), (davevaAck))

// An acquire or release of file locks, asked of the Mac that arbitrates the project's locks;
// the case alone tells the two apart.
struct ClientMsgDavevaLock {
    // Both lock factories take this same record type, so mixing up acquire and release is not
    // caught by the compiler.
    DavevaLockRequest davevaLock;
};
BOOST_DESCRIBE_STRUCT(ClientMsgDavevaLock, (), (davevaLock))

struct ClientMsgRegisterLiveActivity {
    // The factory takes the token and the activity ID as two strings in this order; swapped
    // arguments would compile and decode without complaint.
    std::string pushToken;
    // Ties the token to one activity. endLiveActivity later names that activity by this ID alone,
    // without repeating the token.
    std::string activityID;
};
BOOST_DESCRIBE_STRUCT(ClientMsgRegisterLiveActivity, (), (pushToken, activityID))

struct ClientMsgEndLiveActivity {
    std::string activityID;
};
BOOST_DESCRIBE_STRUCT(ClientMsgEndLiveActivity, (), (activityID))

struct ClientMsgRegisterPushToStartToken {
    // Comes without an activity ID and under a key of its own, so it cannot be mistaken for the
    // "pushToken" of a single activity.
    std::string pushToStartToken;
};
BOOST_DESCRIBE_STRUCT(ClientMsgRegisterPushToStartToken, (), (pushToStartToken))

struct ClientMsgSetForeground {
    // The same key as in ClientMsgSessionFlag but with no chat beside it, so the value concerns
    // the sending client as a whole.
    bool flag = false;
};
// With flag true the message is a map of two pairs. The encoded key of "t" is 61 74 and that of
// "flag" begins with 64, so the sorting writer puts "t" first: A2, then 61 74 with the 13-letter
// case name behind 6D, then the key "flag" and F5 for true.
BOOST_DESCRIBE_STRUCT(ClientMsgSetForeground, (), (flag))

struct ClientMsgRespondMacPair {
    std::string deviceID;
    // A payload in which this is never set declines the pairing. On the wire the answer must be
    // spelled out, since a missing key is refused.
    bool approved = false;
};
BOOST_DESCRIBE_STRUCT(ClientMsgRespondMacPair, (), (deviceID, approved))

struct ClientMsgIntelligenceResult {
    // Key and case name are the same text here but stand in different places: one is a key of the
    // map, the other the value of "t".
    WireIntelligenceResult intelligenceResult;
};
BOOST_DESCRIBE_STRUCT(ClientMsgIntelligenceResult, (), (intelligenceResult))

struct ClientMsgCredentialManifest {
    CredentialManifest manifest;
};
BOOST_DESCRIBE_STRUCT(ClientMsgCredentialManifest, (), (manifest))

struct ClientMsgCredentialProvision {
    // The envelope is carried as one value; nothing in this header opens it or looks inside.
    SealedCredentialEnvelope credentials;
};
BOOST_DESCRIBE_STRUCT(ClientMsgCredentialProvision, (), (credentials))

struct ClientMsgCredentialRevoke {
    // A list, so one message can withdraw several credentials. Nothing in this struct rules out an
    // empty list, so a receiver should expect one.
    std::vector<CredentialTombstone> tombstones;
};
BOOST_DESCRIBE_STRUCT(ClientMsgCredentialRevoke, (), (tombstones))

struct ClientMsgCreateProject {
    WireCreateProjectRequest request;
};
BOOST_DESCRIBE_STRUCT(ClientMsgCreateProject, (), (request))

struct ClientMsgCastSubscribe {
    // The key "castSub" is required, but the record under it may be an empty map, which asks for
    // every channel from the start. A "channels" list that is present but empty asks for none. A
    // subscriber holding casts 1 to 40 of an origin and channel sends a cursor with afterSeq 40,
    // as CastLedger::cursors gives it, and a stream then continues with 41.
    CastSubscribe castSub;
};
BOOST_DESCRIBE_STRUCT(ClientMsgCastSubscribe, (), (castSub))

struct ClientMsgComposerTyping {
    // The case is spelled "composerTyping", while the cast channel in MeshCastChannel is
    // "composer.typing"; the two strings are not interchangeable.
    WireComposerTyping composerTyping;
};
BOOST_DESCRIBE_STRUCT(ClientMsgComposerTyping, (), (composerTyping))

struct ClientMsgUpdateSettings {
    SyncedSettings settings;
};
BOOST_DESCRIBE_STRUCT(ClientMsgUpdateSettings, (), (settings))

struct ClientMsgDirectOffer {
    // directOffer and directSelect both use the key "direct", for an offer here and a selection in
    // the next struct, so the value can be read only once the case is known.
    DirectPunchOffer direct;
};
BOOST_DESCRIBE_STRUCT(ClientMsgDirectOffer, (), (direct))

struct ClientMsgDirectSelect {
    DirectSelect direct;
};
BOOST_DESCRIBE_STRUCT(ClientMsgDirectSelect, (), (direct))

// The requester's messages of a brokered agent sign-in on the host.
struct ClientMsgAgentLoginBegin {
    // Begin and callback share the key "agentLogin" for two different records, told apart by the
    // case.
    WireAgentLoginBegin agentLogin;
};
BOOST_DESCRIBE_STRUCT(ClientMsgAgentLoginBegin, (), (agentLogin))

struct ClientMsgAgentLoginCallback {
    WireAgentLoginCallback agentLogin;
};
BOOST_DESCRIBE_STRUCT(ClientMsgAgentLoginCallback, (), (agentLogin))

struct ClientMsgAgentLoginCancel {
    // Stands directly beside "t", where begin and callback nest their values under "agentLogin".
    // Code looking for that key in a cancel finds nothing.
    std::string requestID;
};
BOOST_DESCRIBE_STRUCT(ClientMsgAgentLoginCancel, (), (requestID))

struct ClientMsgNone {};
// An empty description is not the same as none: it tells the coding that the struct has no members
// to write or read. A ping is then a map of one pair, eight bytes in all: A1 61 74 64 70 69 6E 67.
// The seven cases with this payload differ only in their names.
BOOST_DESCRIBE_STRUCT(ClientMsgNone, (), ())

struct ClientMsg
    : TaggedUnion<
          Case<"hello", Hello>, Case<"subscribe", Subscribe>, Case<"unsubscribe", ClientMsgSession>,
          Case<"approvalRespond", ClientMsgApprovalRespond>, Case<"sendInput", ClientMsgSendInput>,
          Case<"interrupt", ClientMsgSession>, Case<"startChat", ClientMsgStartChat>,
          Case<"captureTodo", ClientMsgCaptureTodo>, Case<"dispatchTodo", ClientMsgDispatchTodo>,
          Case<"setTodoStatus", ClientMsgSetTodoStatus>, Case<"deleteTodo", ClientMsgTodo>,
          Case<"renameSession", ClientMsgRenameSession>, Case<"setFavorite", ClientMsgSessionFlag>,
          Case<"setArchived", ClientMsgSessionFlag>, Case<"deleteSession", ClientMsgSession>,
          Case<"integrate", ClientMsgIntegrate>, Case<"discard", ClientMsgSession>,
          Case<"setSessionModel", ClientMsgSessionModel>, Case<"setSessionEffort", ClientMsgSessionEffort>,
          Case<"setSessionAuto", ClientMsgSessionFlag>, Case<"setSessionAutoShip", ClientMsgSessionFlag>,
          Case<"setSessionShipBranch", ClientMsgSessionShipBranch>,
          Case<"cancelQueuedMessage", ClientMsgCancelQueuedMessage>,
          Case<"resolveProcessStall", ClientMsgResolveProcessStall>, Case<"fetchDiff", ClientMsgSession>,
          Case<"addressUpdate", ClientMsgAddressUpdate>, Case<"meshRoster", ClientMsgMeshRoster>,
          Case<"transferOffer", ClientMsgTransferOffer>, Case<"transferChunk", ClientMsgTransferChunk>,
          Case<"transferCommit", ClientMsgTransfer>, Case<"transferCancel", ClientMsgTransfer>,
          Case<"requestSessionTransfer", ClientMsgRequestSessionTransfer>,
          Case<"fetchTranscript", ClientMsgFetchTranscript>,
          Case<"fetchDavevaHeads", ClientMsgFetchDavevaHeads>,
          Case<"fetchDavevaManifests", ClientMsgFetchDavevaBlobs>,
          Case<"fetchDavevaShards", ClientMsgFetchDavevaBlobs>,
          Case<"davevaShardAck", ClientMsgDavevaShardAck>, Case<"davevaLockAcquire", ClientMsgDavevaLock>,
          Case<"davevaLockRelease", ClientMsgDavevaLock>,
          Case<"registerLiveActivity", ClientMsgRegisterLiveActivity>,
          Case<"endLiveActivity", ClientMsgEndLiveActivity>,
          Case<"registerPushToStartToken", ClientMsgRegisterPushToStartToken>,
          Case<"setForeground", ClientMsgSetForeground>, Case<"respondMacPair", ClientMsgRespondMacPair>,
          Case<"intelligenceResult", ClientMsgIntelligenceResult>,
          Case<"credentialManifest", ClientMsgCredentialManifest>,
          Case<"credentialProvision", ClientMsgCredentialProvision>,
          Case<"credentialRevoke", ClientMsgCredentialRevoke>, Case<"createProject", ClientMsgCreateProject>,
          Case<"castSubscribe", ClientMsgCastSubscribe>, Case<"composerTyping", ClientMsgComposerTyping>,
          Case<"updateSettings", ClientMsgUpdateSettings>, Case<"directOffer", ClientMsgDirectOffer>,
          Case<"directSelect", ClientMsgDirectSelect>, Case<"agentLoginBegin", ClientMsgAgentLoginBegin>,
          Case<"agentLoginCallback", ClientMsgAgentLoginCallback>,
          Case<"agentLoginCancel", ClientMsgAgentLoginCancel>, Case<"listSessions", ClientMsgNone>,
          Case<"listDashboard", ClientMsgNone>, Case<"ping", ClientMsgNone>, Case<"listPeers", ClientMsgNone>,
          Case<"requestPairingCode", ClientMsgNone>, Case<"cancelPairingCode", ClientMsgNone>,
          Case<"removalAcknowledged", ClientMsgNone>> {
    using HelloCase = Case<"hello", Hello>;
    using SubscribeCase = Case<"subscribe", Subscribe>;
    using Unsubscribe = Case<"unsubscribe", ClientMsgSession>;
    using ApprovalRespond = Case<"approvalRespond", ClientMsgApprovalRespond>;
    using SendInput = Case<"sendInput", ClientMsgSendInput>;
    using Interrupt = Case<"interrupt", ClientMsgSession>;
    using StartChat = Case<"startChat", ClientMsgStartChat>;
    using CaptureTodo = Case<"captureTodo", ClientMsgCaptureTodo>;
    using DispatchTodo = Case<"dispatchTodo", ClientMsgDispatchTodo>;
    using SetTodoStatus = Case<"setTodoStatus", ClientMsgSetTodoStatus>;
    using DeleteTodo = Case<"deleteTodo", ClientMsgTodo>;
    using RenameSession = Case<"renameSession", ClientMsgRenameSession>;
    using SetFavorite = Case<"setFavorite", ClientMsgSessionFlag>;
    using SetArchived = Case<"setArchived", ClientMsgSessionFlag>;
    using DeleteSession = Case<"deleteSession", ClientMsgSession>;
    using Integrate = Case<"integrate", ClientMsgIntegrate>;
    using Discard = Case<"discard", ClientMsgSession>;
    using SetSessionModel = Case<"setSessionModel", ClientMsgSessionModel>;
    using SetSessionEffort = Case<"setSessionEffort", ClientMsgSessionEffort>;
    using SetSessionAuto = Case<"setSessionAuto", ClientMsgSessionFlag>;
    using SetSessionAutoShip = Case<"setSessionAutoShip", ClientMsgSessionFlag>;
    using SetSessionShipBranch = Case<"setSessionShipBranch", ClientMsgSessionShipBranch>;
    using CancelQueuedMessage = Case<"cancelQueuedMessage", ClientMsgCancelQueuedMessage>;
    using ResolveProcessStall = Case<"resolveProcessStall", ClientMsgResolveProcessStall>;
    using FetchDiff = Case<"fetchDiff", ClientMsgSession>;
    using AddressUpdate = Case<"addressUpdate", ClientMsgAddressUpdate>;
    using MeshRoster = Case<"meshRoster", ClientMsgMeshRoster>;
    using TransferOfferCase = Case<"transferOffer", ClientMsgTransferOffer>;
    using TransferChunkCase = Case<"transferChunk", ClientMsgTransferChunk>;
    using TransferCommit = Case<"transferCommit", ClientMsgTransfer>;
    using TransferCancel = Case<"transferCancel", ClientMsgTransfer>;
    using RequestSessionTransfer = Case<"requestSessionTransfer", ClientMsgRequestSessionTransfer>;
    using FetchTranscript = Case<"fetchTranscript", ClientMsgFetchTranscript>;
    using FetchDavevaHeads = Case<"fetchDavevaHeads", ClientMsgFetchDavevaHeads>;
    using FetchDavevaManifests = Case<"fetchDavevaManifests", ClientMsgFetchDavevaBlobs>;
    using FetchDavevaShards = Case<"fetchDavevaShards", ClientMsgFetchDavevaBlobs>;
    using DavevaShardAckCase = Case<"davevaShardAck", ClientMsgDavevaShardAck>;
    using DavevaLockAcquire = Case<"davevaLockAcquire", ClientMsgDavevaLock>;
    using DavevaLockRelease = Case<"davevaLockRelease", ClientMsgDavevaLock>;
    using RegisterLiveActivity = Case<"registerLiveActivity", ClientMsgRegisterLiveActivity>;
    using EndLiveActivity = Case<"endLiveActivity", ClientMsgEndLiveActivity>;
    using RegisterPushToStartToken = Case<"registerPushToStartToken", ClientMsgRegisterPushToStartToken>;
    using SetForeground = Case<"setForeground", ClientMsgSetForeground>;
    using RespondMacPair = Case<"respondMacPair", ClientMsgRespondMacPair>;
    using IntelligenceResult = Case<"intelligenceResult", ClientMsgIntelligenceResult>;
    using CredentialManifestCase = Case<"credentialManifest", ClientMsgCredentialManifest>;
    using CredentialProvision = Case<"credentialProvision", ClientMsgCredentialProvision>;
    using CredentialRevoke = Case<"credentialRevoke", ClientMsgCredentialRevoke>;
    using CreateProject = Case<"createProject", ClientMsgCreateProject>;
    using CastSubscribeCase = Case<"castSubscribe", ClientMsgCastSubscribe>;
    using ComposerTyping = Case<"composerTyping", ClientMsgComposerTyping>;
    using UpdateSettings = Case<"updateSettings", ClientMsgUpdateSettings>;
    using DirectOffer = Case<"directOffer", ClientMsgDirectOffer>;
    using DirectSelectCase = Case<"directSelect", ClientMsgDirectSelect>;
    using AgentLoginBegin = Case<"agentLoginBegin", ClientMsgAgentLoginBegin>;
    using AgentLoginCallback = Case<"agentLoginCallback", ClientMsgAgentLoginCallback>;
    using AgentLoginCancel = Case<"agentLoginCancel", ClientMsgAgentLoginCancel>;
    using ListSessions = Case<"listSessions", ClientMsgNone>;
    using ListDashboard = Case<"listDashboard", ClientMsgNone>;
    using Ping = Case<"ping", ClientMsgNone>;
    using ListPeers = Case<"listPeers", ClientMsgNone>;
    using RequestPairingCode = Case<"requestPairingCode", ClientMsgNone>;
    using CancelPairingCode = Case<"cancelPairingCode", ClientMsgNone>;
    // A removed device's answer to the host that told it so, sent once it has stopped deciding
    // anything for the mesh.
    using RemovalAcknowledged = Case<"removalAcknowledged", ClientMsgNone>;

    static constexpr std::string_view tagKey = "t";
    static constexpr std::string_view unknownTypeDescription = "Unknown ClientMsg ";

    using TaggedUnion::TaggedUnion;
    MORVANE_OUT_OF_LINE_UNION_MEMBERS(ClientMsg);

    // Defined in ClientMsg.cpp: building the union from one case instantiates its converting
    // constructor over every case, which every unit including this header paid for.
    static ClientMsg hello(Hello hello);
    static ClientMsg subscribe(Subscribe subscribe);
    static ClientMsg unsubscribe(SessionID sessionID);
    static ClientMsg approvalRespond(ApprovalID approvalID, Decision decision);
    static ClientMsg sendInput(SessionID sessionID, AgentInput input);
    static ClientMsg interrupt(SessionID sessionID);
    static ClientMsg startChat(StartChatRequest request);
    static ClientMsg captureTodo(CaptureTodoRequest request);
    static ClientMsg dispatchTodo(TodoID todoID, ProjectID projectID);
    static ClientMsg setTodoStatus(TodoID todoID, TodoStatus todoStatus);
    static ClientMsg deleteTodo(TodoID todoID);
    static ClientMsg renameSession(SessionID sessionID, std::string title);
    static ClientMsg setFavorite(SessionID sessionID, bool flag);
    static ClientMsg setArchived(SessionID sessionID, bool flag);
    static ClientMsg deleteSession(SessionID sessionID);
    static ClientMsg integrate(SessionID sessionID, IntegrationMode mode);
    static ClientMsg discard(SessionID sessionID);
    static ClientMsg setSessionModel(SessionID sessionID, std::optional<std::string> model);
    static ClientMsg setSessionEffort(SessionID sessionID, std::optional<std::string> effort);
    static ClientMsg setSessionAuto(SessionID sessionID, bool flag);
    static ClientMsg setSessionAutoShip(SessionID sessionID, bool flag);
    static ClientMsg setSessionShipBranch(SessionID sessionID, std::optional<std::string> branch);
    static ClientMsg cancelQueuedMessage(SessionID sessionID, std::string messageID);
    static ClientMsg resolveProcessStall(SessionID sessionID, std::string stallID, bool kill);
    static ClientMsg fetchDiff(SessionID sessionID);
    static ClientMsg addressUpdate(PeerAddresses addresses);
    static ClientMsg meshRoster(MeshRosterPush roster);
    static ClientMsg transferOffer(TransferOffer offer);
    static ClientMsg transferChunk(TransferChunk chunk);
    static ClientMsg transferCommit(std::string transferID);
    static ClientMsg transferCancel(std::string transferID);
    static ClientMsg requestSessionTransfer(SessionID sessionID, std::string deviceID);
    static ClientMsg fetchTranscript(TranscriptFetch fetch);
    static ClientMsg fetchDavevaHeads(DavevaHeadsFetch davevaFetch);
    static ClientMsg fetchDavevaManifests(DavevaBlobsFetch davevaFetch);
    static ClientMsg fetchDavevaShards(DavevaBlobsFetch davevaFetch);
    static ClientMsg davevaShardAck(DavevaShardAck davevaAck);
    static ClientMsg davevaLockAcquire(DavevaLockRequest davevaLock);
    static ClientMsg davevaLockRelease(DavevaLockRequest davevaLock);
    static ClientMsg registerLiveActivity(std::string pushToken, std::string activityID);
    static ClientMsg endLiveActivity(std::string activityID);
    static ClientMsg registerPushToStartToken(std::string pushToStartToken);
    static ClientMsg setForeground(bool flag);
    static ClientMsg respondMacPair(std::string deviceID, bool approved);
    static ClientMsg intelligenceResult(WireIntelligenceResult intelligenceResult);
    static ClientMsg credentialManifest(CredentialManifest manifest);
    static ClientMsg credentialProvision(SealedCredentialEnvelope credentials);
    static ClientMsg credentialRevoke(std::vector<CredentialTombstone> tombstones);
    static ClientMsg createProject(WireCreateProjectRequest request);
    static ClientMsg castSubscribe(CastSubscribe castSub);
    static ClientMsg composerTyping(WireComposerTyping composerTyping);
    static ClientMsg updateSettings(SyncedSettings settings);
    static ClientMsg directOffer(DirectPunchOffer direct);
    static ClientMsg directSelect(DirectSelect direct);
    static ClientMsg agentLoginBegin(WireAgentLoginBegin agentLogin);
    static ClientMsg agentLoginCallback(WireAgentLoginCallback agentLogin);
    static ClientMsg agentLoginCancel(std::string requestID);
    static ClientMsg listSessions();
    static ClientMsg listDashboard();
    static ClientMsg ping();
    static ClientMsg listPeers();
    static ClientMsg requestPairingCode();
    static ClientMsg cancelPairingCode();
    static ClientMsg removalAcknowledged();
};
// Stands after the closed struct because comparing messages needs the complete list of cases. The
// name is part of each alternative's type, so an unsubscribe and an interrupt for the same chat
// are different alternatives although their payloads are equal.
MORVANE_EXTERN_VALUE_EQUALITY(ClientMsg);

} // namespace morvane
