// Client messages after the welcome, sent by a client that ran the real opening against a real
// connection handler over a socketpair: the scope test of every case at every scope, the replies
// and refusals with their exact texts, and the work that answers from a task of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "SyncSupport/DispatchRig.h"
#include "SyncSupport/HostHarness.h"
#include "SyncSupport/RecordingBridge.h"
#include "SyncSupport/RecordingPushRelay.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using morvane::testing::RecordingBridge;

using DispatchTestPeer = morvane::testing::DispatchPeer;

// Drives a connection handler from the client's side: apart from the last test, a DispatchTestRig
// is built for a scope and device kind, messages go through exchange, and both the replies and the
// calls recorded by the bridge are checked. The guard table, dispatchTestAdmits and
// dispatchTestRefusalText state the admission rules a second time, and the first test runs the
// whole table for seven peers. Other tests set the bridge's answers, failures or holds before
// sending, because the replies are derived from them. The bridge keeps its calls and settings for
// a rig's lifetime, so tests that reuse one compare counts, clear them or change a setting between
// messages. The last test uses a full host with a push relay instead.
const SessionID dispatchTestSession("S-1");
const std::string dispatchTestProject = "5F0C3B6A-1D2E-4F70-8A9B-0C1D2E3F4A5B";
const std::string dispatchTestQueued = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// The rig, with a connection that must keep answering.
class DispatchTestRig : public morvane::testing::DispatchRig {
public:
    using DispatchRig::DispatchRig;

    // Sends the message and returns what came back before the connection proved that it still
    // answers. Work that replies from its own task can finish after that proof, so such callers
    // pass the number of replies to wait for in atLeast. An unanswered exchange is a non-fatal
    // failure and the replies so far are still returned, which is why callers check the size
    // before indexing. A test that expects the link to end must call exchangeMessage directly.
    std::vector<HostMsg> exchange(const ClientMsg& message, std::size_t atLeast = 0) {
        Exchange result = exchangeMessage(message, atLeast);
        EXPECT_TRUE(result.answered) << "the connection stopped answering";
        // A member of a local is not moved implicitly on return, so without std::move the whole
        // vector would be copied.
        return std::move(result.replies);
    }
};

// Gives null when the message is some other case, so a test can tell a wrong reply from a wrong
// error. Keep the message alive while the result is in use.
const WireError* dispatchTestError(const HostMsg& message) {
    return message.payloadIf<HostMsg::Error>();
}

// ---------------------------------------------------------------------------------------------
// The scope test of every case, at every scope.

// `lockPeer`: control scope, or a computer that owns chats at any scope (one known only through
// another's roster holds view scope, yet its chats queue for the same paths).
enum class DispatchTestGuard { none, approve, control, sessionOwner, lockPeer };

// One message with its expected result both when admitted and when refused. Rows are filled by
// position, so the order of the fields matters: a row that expects replies must also write the
// refusal's session and the owner text before the count, as in {}, nullptr, 1.
struct DispatchGuardRow {
    const char* label;
    ClientMsg message;
    DispatchTestGuard guard;
    // The requirement an admitted message reaches first; never reached by a refused one.
    const char* requirement;
    // What a refusal carries.
    std::optional<SessionID> refusalSession;
    // Set for the sessionOwner rows, whose refusals differ between transfers and roster pushes.
    // Under the other guards the text follows from the guard and this stays null.
    const char* ownerRefusal = nullptr;
    // Replies an admitted message gets from the recording bridge's answers.
    std::size_t admittedReplies = 0;
};

// Builds a lock request in the current format unless told otherwise; passing 2 gives one that is
// cancelled for its format. A decision repeats the request, project, domain and session values, so
// tests compare against these literals.
DavevaLockRequest dispatchTestLock(std::int64_t formatVersion = DavevaFormat::version) {
    DavevaLockRequest lock;
    lock.requestID = "L-1";
    lock.projectUUID = dispatchTestProject;
    lock.domainRef = "main";
    lock.sessionID = "S-1";
    lock.formatVersion = formatVersion;
    return lock;
}

// A single id, so the manifest and shard rows of the table expect exactly one reply. The request
// identifier B-1 is also the one that the shard acknowledgements must name to move the queue on.
DavevaBlobsFetch dispatchTestBlobs() {
    DavevaBlobsFetch fetch;
    fetch.requestID = "B-1";
    fetch.projectUUID = dispatchTestProject;
    fetch.ids = {std::string(64, 'a')};
    return fetch;
}

// Builds the table anew for each peer. The rows run in this order over one connection, so a row
// must leave the connection serving and must not change the outcome of a later one. The subscribe
// row, for example, leaves its subscription to S-1 in place, which adds no replies as long as
// nothing is broadcast during the loop.
std::vector<DispatchGuardRow> dispatchGuardRows() {
    using G = DispatchTestGuard;
    const SessionID s = dispatchTestSession;
    const char* transferText = "session transfer requires a control-scope mac peer";
    const char* rosterText = "roster push requires a control-scope mac peer";
    // A session different from the S-1 of the other rows, so the refusal is seen to take its
    // session from inside the typing payload.
    WireComposerTyping typing;
    typing.sessionID = SessionID("S-typing");
    TranscriptFetch transcript{"T-1", s, 0, TranscriptSyncFormat::version};
    // The format must be a supported one: a heads request in a newer format is answered without
    // reaching davevaHeads, and the row would then fail although the scope test passed.
    DavevaHeadsFetch heads{"H-1", std::nullopt, DavevaFormat::version};
    WireAgentLoginBegin login{"G-1", AgentLoginProvider::claude(), std::nullopt};
    TransferOffer offer;
    offer.transferID = "X-1";
    TransferChunk chunk;
    chunk.transferID = "X-1";
    WireCreateProjectRequest project;
    project.gitURL = "https://example.invalid/repo.git";
    project.requestID = "P-1";
    StartChatRequest chat;
    chat.projectID = ProjectID("proj");
    chat.message = "hello";

    // A row that ends at the refusal's session or at the owner text expects no reply when
    // admitted. The requirement is the first call, not the most telling one: credentialProvision
    // lists credentialNeed because an envelope is handed on only after the host's need is known,
    // and davevaLockAcquire lists davevaLockWouldBlock because that is asked before the lock
    // itself.
    return {
        // none
        {"subscribe",
         ClientMsg::subscribe(Subscribe{s, std::nullopt, Verbosity::full}),
         G::none,
         "snapshot",
         {},
         nullptr,
         1},
        {"listSessions", ClientMsg::listSessions(), G::none, "sessionSummaries", {}, nullptr, 1},
        {"listDashboard", ClientMsg::listDashboard(), G::none, "dashboardSnapshot", {}, nullptr, 1},
        {"listPeers", ClientMsg::listPeers(), G::none, "peerSummaries", {}, nullptr, 1},
        {"fetchDiff", ClientMsg::fetchDiff(s), G::none, "sessionDiff", {}, nullptr, 1},
        {"addressUpdate",
         ClientMsg::addressUpdate(PeerAddresses{"10.0.0.2:4000", {}, {}, {}}),
         G::none,
         "meshPeersChanged",
         {}},
        {"intelligenceResult",
         ClientMsg::intelligenceResult(WireIntelligenceResult{"job-1", {"out"}, {}}),
         G::none,
         "receiveIntelligenceResult",
         {}},
        {"castSubscribe", ClientMsg::castSubscribe(CastSubscribe{}), G::none, "castTips", {}},
        {"fetchTranscript",
         ClientMsg::fetchTranscript(transcript),
         G::none,
         "transcriptEvents",
         {},
         nullptr,
         1},
        {"fetchDavevaHeads", ClientMsg::fetchDavevaHeads(heads), G::none, "davevaHeads", {}, nullptr, 1},
        {"fetchDavevaManifests",
         ClientMsg::fetchDavevaManifests(dispatchTestBlobs()),
         G::none,
         "davevaManifestBlob",
         {},
         nullptr,
         1},
        {"fetchDavevaShards",
         ClientMsg::fetchDavevaShards(dispatchTestBlobs()),
         G::none,
         "davevaShardBlob",
         {},
         nullptr,
         1},
        // approve
        {"approvalRespond",
         ClientMsg::approvalRespond(ApprovalID("A-1"), Decision::allow()),
         G::approve,
         "respondToApproval",
         {}},
        {"sendInput", ClientMsg::sendInput(s, AgentInput{}), G::approve, "sendInput", s},
        {"composerTyping", ClientMsg::composerTyping(typing), G::approve, "receiveComposerTyping",
         SessionID("S-typing")},
        {"updateSettings",
         ClientMsg::updateSettings(SyncedSettings{}),
         G::approve,
         "updateSyncedSettings",
         {}},
        {"credentialManifest",
         ClientMsg::credentialManifest(CredentialManifest{}),
         G::approve,
         "receiveCredentialManifest",
         {}},
        // control, naming the chat
        {"interrupt", ClientMsg::interrupt(s), G::control, "interrupt", s},
        {"renameSession", ClientMsg::renameSession(s, "New title"), G::control, "renameSession", s},
        {"setFavorite", ClientMsg::setFavorite(s, true), G::control, "setFavorite", s},
        {"setArchived", ClientMsg::setArchived(s, true), G::control, "setArchived", s},
        {"deleteSession", ClientMsg::deleteSession(s), G::control, "deleteSessionRemote", s},
        {"integrate", ClientMsg::integrate(s, IntegrationMode::squash), G::control, "integrate", s},
        {"discard", ClientMsg::discard(s), G::control, "discard", s},
        {"setSessionModel", ClientMsg::setSessionModel(s, "m"), G::control, "setSessionModel", s},
        {"setSessionEffort", ClientMsg::setSessionEffort(s, "high"), G::control, "setSessionEffort", s},
        {"setSessionAuto", ClientMsg::setSessionAuto(s, true), G::control, "setSessionAuto", s},
        {"setSessionAutoShip", ClientMsg::setSessionAutoShip(s, true), G::control, "setSessionAutoShip", s},
        {"setSessionShipBranch", ClientMsg::setSessionShipBranch(s, "b"), G::control, "setSessionShipBranch",
         s},
        {"cancelQueuedMessage", ClientMsg::cancelQueuedMessage(s, dispatchTestQueued), G::control,
         "cancelQueuedMessage", s},
        {"resolveProcessStall", ClientMsg::resolveProcessStall(s, "st-1", true), G::control,
         "resolveProcessStall", s},
        // control, without a chat
        {"startChat", ClientMsg::startChat(chat), G::control, "startChat", {}},
        {"captureTodo",
         ClientMsg::captureTodo(CaptureTodoRequest{"buy milk", std::nullopt}),
         G::control,
         "captureTodo",
         {}},
        {"dispatchTodo",
         ClientMsg::dispatchTodo(TodoID("t-1"), ProjectID("proj")),
         G::control,
         "dispatchTodo",
         {}},
        {"setTodoStatus",
         ClientMsg::setTodoStatus(TodoID("t-1"), TodoStatus::done),
         G::control,
         "remoteSetTodoStatus",
         {}},
        {"deleteTodo", ClientMsg::deleteTodo(TodoID("t-1")), G::control, "remoteDeleteTodo", {}},
        {"createProject", ClientMsg::createProject(project), G::control, "createProject", {}, nullptr, 1},
        {"credentialProvision",
         ClientMsg::credentialProvision(SealedCredentialEnvelope{}),
         G::control,
         "credentialNeed",
         {}},
        {"credentialRevoke", ClientMsg::credentialRevoke({}), G::control, "receiveCredentialRevocation", {}},
        {"davevaLockAcquire",
         ClientMsg::davevaLockAcquire(dispatchTestLock()),
         G::lockPeer,
         "davevaLockWouldBlock",
         {},
         nullptr,
         1},
        {"davevaLockRelease",
         ClientMsg::davevaLockRelease(dispatchTestLock()),
         G::lockPeer,
         "davevaLockRelease",
         {}},
        {"requestPairingCode",
         ClientMsg::requestPairingCode(),
         G::control,
         "mintPairingCode",
         {},
         nullptr,
         1},
        {"cancelPairingCode", ClientMsg::cancelPairingCode(), G::control, "cancelPairingCode", {}},
        {"respondMacPair",
         ClientMsg::respondMacPair("other-mac", true),
         G::control,
         "respondToMacPairing",
         {}},
        {"agentLoginBegin", ClientMsg::agentLoginBegin(login), G::control, "beginAgentLogin", {}, nullptr, 1},
        {"agentLoginCallback",
         ClientMsg::agentLoginCallback(WireAgentLoginCallback{"G-1", "code", {}}),
         G::control,
         "deliverAgentLoginCallback",
         {}},
        {"agentLoginCancel", ClientMsg::agentLoginCancel("G-1"), G::control, "cancelAgentLogin", {}},
        // control, from a device that owns chats
        {"transferOffer",
         ClientMsg::transferOffer(offer),
         G::sessionOwner,
         "receiveTransferOffer",
         {},
         transferText,
         1},
        {"transferChunk",
         ClientMsg::transferChunk(chunk),
         G::sessionOwner,
         "receiveTransferChunk",
         {},
         transferText},
        {"transferCommit",
         ClientMsg::transferCommit("X-1"),
         G::sessionOwner,
         "receiveTransferCommit",
         {},
         transferText,
         1},
        {"transferCancel",
         ClientMsg::transferCancel("X-1"),
         G::sessionOwner,
         "receiveTransferCancel",
         {},
         transferText},
        {"requestSessionTransfer",
         ClientMsg::requestSessionTransfer(s, "other-mac"),
         G::sessionOwner,
         "transferSession",
         {},
         transferText},
        {"meshRoster",
         ClientMsg::meshRoster(MeshRosterPush{}),
         G::sessionOwner,
         "mergeMeshRoster",
         {},
         rosterText},
    };
}

// States the expected admission apart from the handler, so a changed rule in the handler shows up
// as a mismatch. Examples: a control-scope iPhone passes control but not sessionOwner, and a
// view-scope Mac passes lockPeer but not control. A new guard needs a case here and, if it has its
// own wording, one in dispatchTestRefusalText.
bool dispatchTestAdmits(DispatchTestGuard guard, const DispatchTestPeer& peer) {
    switch (guard) {
    case DispatchTestGuard::none:
        return true;
    case DispatchTestGuard::approve:
        // Holds for approve and control alike, since view is the one scope below approve.
        return peer.scope != DeviceScope::view;
    case DispatchTestGuard::control:
        return peer.scope == DeviceScope::control;
    case DispatchTestGuard::sessionOwner:
        return peer.scope == DeviceScope::control && peer.kind.canOwnSessions();
    case DispatchTestGuard::lockPeer:
        // Either condition is enough here, while sessionOwner above needs both. With "and" in this
        // place the view and approve Mac rows would expect a refusal.
        return peer.scope == DeviceScope::control || peer.kind.canOwnSessions();
    }
    // The switch has no default, which lets a compiler warn about an enumerator without a case. A
    // value that matches none of them counts as refused.
    return false;
}

// Gives the exact text a refusal must carry. A lockPeer refusal speaks of control scope just as a
// control refusal does, although its test also lets chat-owning computers through. A row with
// guard none is not looked up, because that guard admits every peer.
std::string dispatchTestRefusalText(const DispatchGuardRow& row) {
    switch (row.guard) {
    case DispatchTestGuard::approve:
        return "scope too low";
    case DispatchTestGuard::control:
    case DispatchTestGuard::lockPeer:
        return "control scope required";
    default:
        // The null check is needed because building a std::string from a null pointer is
        // undefined.
        return row.ownerRefusal ? row.ownerRefusal : "";
    }
}

TEST(DispatchScopeGuards, EveryCaseAtEveryScopeIsAdmittedOrRefusedOnce) {
    // The kinds matter as much as the scopes. The control-scope iPhone separates sessionOwner from
    // control, the Macs at view and approve separate lockPeer from control, and the cloud peer
    // shows that chat ownership is not tied to the Mac kind.
    const std::vector<DispatchTestPeer> peers = {
        {DeviceScope::view, PeerKind::iphone()},    {DeviceScope::approve, PeerKind::iphone()},
        {DeviceScope::control, PeerKind::iphone()}, {DeviceScope::view, PeerKind::mac()},
        {DeviceScope::approve, PeerKind::mac()},    {DeviceScope::control, PeerKind::mac()},
        {DeviceScope::control, PeerKind::cloud()},
    };
    for (const DispatchTestPeer& peer : peers) {
        // A new rig for each peer, because scope and kind belong to the connection. All rows of
        // that peer then share this one connection and bridge.
        DispatchTestRig rig(peer);
        // Answers that keep the replies of the table's cases fixed.
        rig.bridge->transferSessionSucceeds = true;
        // Without brokering, agentLoginBegin gets one result that carries an error, the single
        // reply its row counts. The transfer has to succeed because its failure would be sent from
        // a separate task as an extra error, and could turn up among the replies of a later row.
        rig.bridge->brokersAgentLogin = false;
        for (const DispatchGuardRow& row : dispatchGuardRows()) {
            SCOPED_TRACE(std::string(row.label) + " from a " + std::string(rawValue(peer.scope)) + " " +
                         peer.kind.rawValue());
            // Taken before sending, so the checks below measure this row alone whatever earlier
            // rows have called.
            const std::size_t before = rig.bridge->count(row.requirement);
            const bool admitted = dispatchTestAdmits(row.guard, peer);
            // A refusal is expected as exactly one reply, whatever the row says about admitted
            // messages.
            const std::vector<HostMsg> replies =
                rig.exchange(row.message, admitted ? row.admittedReplies : 1);
            if (!admitted) {
                // A failed ASSERT leaves the whole test and not just this row, which is needed
                // here because replies[0] is read next.
                ASSERT_EQ(replies.size(), 1u);
                const WireError* error = dispatchTestError(replies[0]);
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->code, WireError::Code::unauthorized);
                EXPECT_EQ(error->message, dispatchTestRefusalText(row));
                // The optionals are compared, so a session that should be absent fails as well.
                // requestSessionTransfer names S-1 in its message, for example, yet its refusal
                // carries no session.
                EXPECT_EQ(error->sessionID, row.refusalSession);
                EXPECT_EQ(rig.bridge->count(row.requirement), before)
                    << "a refused message reached the store";
                continue;
            }
            // Waits rather than reading the count at once, since some requirements, such as
            // transferSession, are called from a task of their own and may come after exchange has
            // returned. With a count of 0 before, it waits up to two seconds for the first call.
            EXPECT_TRUE(rig.bridge->waitForCalls(row.requirement, before + 1, 2000ms));
            // An exact comparison, so a surplus reply fails just as a missing one does.
            EXPECT_EQ(replies.size(), row.admittedReplies);
            for (const HostMsg& reply : replies) {
                // An admitted message may still end in an error. The subscribe row gets
                // unknownSession because the bridge holds no snapshot for S-1. Here the loop rules
                // out only the unauthorized code.
                if (const WireError* error = dispatchTestError(reply)) {
                    EXPECT_NE(error->code, WireError::Code::unauthorized) << error->message;
                }
            }
        }
    }
}

TEST(DispatchScopeGuards, MessagesWithoutGuardOrStoreCallAnswerAtViewScope) {
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone()});
    // A second hello after the welcome, from the same device. It must neither open the connection
    // anew nor be answered.
    Hello again;
    again.deviceID = rig.deviceID;
    const struct {
        const char* label;
        ClientMsg message;
    } silent[] = {
        {"hello again", ClientMsg::hello(again)},
        {"unsubscribe", ClientMsg::unsubscribe(dispatchTestSession)},
        // No host behind this handler: the push and Live Activity messages are dropped.
        {"registerLiveActivity", ClientMsg::registerLiveActivity("tok", "act")},
        {"endLiveActivity", ClientMsg::endLiveActivity("act")},
        {"registerPushToStartToken", ClientMsg::registerPushToStartToken("tok")},
        {"setForeground", ClientMsg::setForeground(true)},
        // exchange() fails unless the pong comes back.
        {"ping", ClientMsg::ping()},
    };
    // The opening may have recorded calls of its own, so the list is emptied before the rows are
    // sent. Without this the final check could fail for calls that none of these messages made.
    rig.bridge->clearCalls();
    for (const auto& row : silent) {
        SCOPED_TRACE(row.label);
        EXPECT_TRUE(rig.exchange(row.message).empty());
    }
    // Checked once after all rows, so a failure here prints the stray call names but not the row
    // that caused them.
    EXPECT_TRUE(rig.bridge->callNames().empty());
}

// ---------------------------------------------------------------------------------------------
// Replies.

TEST(DispatchReplies, SubscribeAnswersTheSnapshotOrNoSuchSession) {
    // Runs the same subscription twice, first with no snapshot stored and then with one. The first
    // answer is an error naming the session, the second the snapshot itself.
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone()});
    std::vector<HostMsg> replies =
        rig.exchange(ClientMsg::subscribe(Subscribe{dispatchTestSession, 7, Verbosity::coalesced}));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_NE(dispatchTestError(replies[0]), nullptr);
    EXPECT_EQ(*dispatchTestError(replies[0]),
              WireError(WireError::Code::unknownSession, "no such session", dispatchTestSession));
    const testing::BridgeCall asked = rig.bridge->last("snapshot");
    EXPECT_EQ(asked.arg<SessionID>(0), dispatchTestSession);
    // The position 7 from the message must reach the store unchanged, even though this session
    // turns out to be unknown.
    EXPECT_EQ(asked.arg<std::optional<std::uint64_t>>(1), std::optional<std::uint64_t>(7));

    SessionSnapshot snapshot;
    snapshot.summary.sessionID = dispatchTestSession;
    snapshot.cursor = 42;
    rig.bridge->update([&](RecordingBridge& b) { b.snapshots[dispatchTestSession] = snapshot; });
    replies =
        rig.exchange(ClientMsg::subscribe(Subscribe{dispatchTestSession, std::nullopt, Verbosity::full}));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].is<HostMsg::Snapshot>());
    // The cursor 42 comes from the stored snapshot, which shows that the store's value is sent and
    // not one made up by the handler.
    EXPECT_EQ(replies[0].payloadIf<HostMsg::Snapshot>()->cursor, 42u);
}

// The host's fan-out hands a broadcast to the handler; the subscription table decides.
void dispatchTestDeliver(DispatchTestRig& rig, const HostBroadcast& broadcast) {
    // Holding the shared pointer keeps the handler alive until its delivery coroutine has
    // finished.
    std::shared_ptr<ConnectionHandler> handler = rig.handler();
    ASSERT_TRUE(handler);
    // The coroutine runs on the rig's context while the test thread blocks on the future. Because
    // the delivery is complete before this function returns, the event comes ahead of the reply to
    // whatever the test sends next.
    auto delivered =
        boost::asio::co_spawn(rig.context(), handler->deliver(broadcast), boost::asio::use_future);
    // The time limit turns a stuck delivery into a failure instead of a hang. An ASSERT inside a
    // helper leaves the helper alone, so the calling test continues.
    ASSERT_EQ(delivered.wait_for(5s), std::future_status::ready);
}

// Pins down that the failed lookup does not undo the subscription: the subscriber gets the
// no-such-session error and still receives events for that session later.
TEST(DispatchReplies, SubscriptionOfAnUnknownSessionStaysUntilUnsubscribed) {
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone()});
    AgentEvent event;
    event.sessionID = dispatchTestSession;
    event.seq = 3;
    const HostBroadcast events = HostBroadcast::events(dispatchTestSession, {event});

    // The one reply is the error for the missing snapshot. It is counted here so that it cannot be
    // mistaken for a delivered event below.
    ASSERT_EQ(
        rig.exchange(ClientMsg::subscribe(Subscribe{dispatchTestSession, std::nullopt, Verbosity::full}))
            .size(),
        1u);
    dispatchTestDeliver(rig, events);
    // The event inside still names S-1 while the broadcast is for S-other. It must be dropped, so
    // the session of the broadcast decides and not that of the event.
    dispatchTestDeliver(rig, HostBroadcast::events(SessionID("S-other"), {event}));
    // listPeers has a known single reply and serves to collect what was delivered before it. Two
    // messages are expected, the S-1 events and then the peer list; a third would mean the S-other
    // broadcast got through.
    std::vector<HostMsg> delivered = rig.exchange(ClientMsg::listPeers());
    ASSERT_EQ(delivered.size(), 2u);
    ASSERT_TRUE(delivered[0].is<HostMsg::Events>());
    EXPECT_EQ(delivered[0].payloadIf<HostMsg::Events>()->sessionID, dispatchTestSession);
    EXPECT_TRUE(delivered[1].is<HostMsg::PeerList>());

    EXPECT_TRUE(rig.exchange(ClientMsg::unsubscribe(dispatchTestSession)).empty());
    // The same broadcast as before, now without a subscription, so the peer list is the only
    // message left.
    dispatchTestDeliver(rig, events);
    delivered = rig.exchange(ClientMsg::listPeers());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].is<HostMsg::PeerList>());
}

TEST(DispatchReplies, ReadsAnswerWithTheStoresValues) {
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone()});
    wire::SessionSummary summary;
    summary.sessionID = dispatchTestSession;
    PeerSummary peer;
    peer.deviceID = "peer-1";
    WireSessionDiff diff;
    // S-diff gets a diff and S-1 gets none, so the two fetchDiff calls further down take the two
    // different paths.
    rig.bridge->update([&](RecordingBridge& b) {
        b.summaries = {summary};
        b.peers = std::vector<PeerSummary>{peer};
        b.diffs[SessionID("S-diff")] = diff;
    });

    std::vector<HostMsg> replies = rig.exchange(ClientMsg::listSessions());
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_NE(replies[0].payloadIf<HostMsg::SessionList>(), nullptr);
    EXPECT_EQ(replies[0].payloadIf<HostMsg::SessionList>()->input.size(), 1u);

    replies = rig.exchange(ClientMsg::listPeers());
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_NE(replies[0].payloadIf<HostMsg::PeerList>(), nullptr);
    // at(0) throws on an empty list, which the test framework reports as a failure, where indexing
    // would be undefined.
    EXPECT_EQ(replies[0].payloadIf<HostMsg::PeerList>()->input.at(0).deviceID, "peer-1");

    replies = rig.exchange(ClientMsg::listDashboard());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is<HostMsg::Dashboard>());

    replies = rig.exchange(ClientMsg::fetchDiff(SessionID("S-diff")));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is<HostMsg::SessionDiff>());

    replies = rig.exchange(ClientMsg::fetchDiff(dispatchTestSession));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_NE(dispatchTestError(replies[0]), nullptr);
    // The missing diff shares its code with a missing session and differs in the text, so the
    // whole error is compared.
    EXPECT_EQ(*dispatchTestError(replies[0]),
              WireError(WireError::Code::unknownSession, "no diff for session", dispatchTestSession));
}

TEST(DispatchReplies, GuardedCallReportsTheFailureOnceAndTheConnectionGoesOn) {
    DispatchTestRig rig({DeviceScope::control, PeerKind::mac()});
    // Exception pointers let one table hold failures of unrelated types. In the first row the
    // error names S-own while the message names S-1, so the expected S-own shows that the handler
    // does not overwrite a session that is already there.
    const struct {
        const char* label;
        std::exception_ptr failure;
        WireError expected;
    } rows[] = {
        {"a wire error goes out unchanged, with its own chat",
         std::make_exception_ptr(
             WireError(WireError::Code::alreadyResolved, "already done", SessionID("S-own"))),
         WireError(WireError::Code::alreadyResolved, "already done", SessionID("S-own"))},
        {"any other failure is backpressure with its description and the message's chat",
         std::make_exception_ptr(std::runtime_error("disk full")),
         WireError(WireError::Code::backpressure, "disk full", dispatchTestSession)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Rethrowing brings back the concrete type, so the bridge is given a WireError or a
        // runtime_error and not an opaque pointer. That type is what decides between the two kinds
        // of reply.
        try {
            std::rethrow_exception(row.failure);
        } catch (const WireError& error) {
            rig.bridge->fail("interrupt", error);
        } catch (const std::runtime_error& error) {
            rig.bridge->fail("interrupt", error);
        }
        // The new failure replaces the one of the previous row. A second reply would mean that the
        // failure was reported twice.
        const std::vector<HostMsg> replies = rig.exchange(ClientMsg::interrupt(dispatchTestSession));
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_NE(dispatchTestError(replies[0]), nullptr);
        EXPECT_EQ(*dispatchTestError(replies[0]), row.expected);
    }
    // A failure without a chat of its own: approvals name none.
    rig.bridge->fail("respondToApproval", std::runtime_error("store busy"));
    const std::vector<HostMsg> replies =
        rig.exchange(ClientMsg::approvalRespond(ApprovalID("A-1"), Decision::deny()));
    ASSERT_EQ(replies.size(), 1u);
    // The expected error is built without a session, so a reply that borrowed one from somewhere
    // would fail the comparison.
    EXPECT_EQ(*dispatchTestError(replies[0]), WireError(WireError::Code::backpressure, "store busy"));
    // A set failure stays until it is cleared. The silent interrupt that follows, on the same
    // connection, shows that three reported failures did not end or disturb it.
    rig.bridge->clearFailure("interrupt");
    EXPECT_TRUE(rig.exchange(ClientMsg::interrupt(dispatchTestSession)).empty());
}

TEST(DispatchReplies, ApprovalsAreSignedWithTheDevicesLabelAndFingerprint) {
    DispatchTestRig rig({DeviceScope::approve, PeerKind::iphone(), "Pocket"});
    EXPECT_TRUE(rig.exchange(ClientMsg::approvalRespond(ApprovalID("A-7"), Decision::allow())).empty());
    const testing::BridgeCall call = rig.bridge->last("respondToApproval");
    EXPECT_EQ(call.arg<ApprovalID>(0), ApprovalID("A-7"));
    // The signature is the label, a middle dot and the first eight characters of the device
    // identifier. A device whose identifier began with 0123456789 would sign as "Pocket ·
    // 01234567".
    EXPECT_EQ(call.arg<std::string>(2), "Pocket · " + rig.deviceID.substr(0, 8));
}

// The request identifier selects the path. Without one the chat goes through startChat and nothing
// is sent back; with one it goes through startChatAcknowledged and gets a ChatStarted answer,
// whose error field carries a refusal.
TEST(DispatchReplies, StartChatAnswersOnlyWhenAskedForAnAcknowledgement) {
    DispatchTestRig rig({DeviceScope::control, PeerKind::mac()});
    StartChatRequest chat;
    chat.projectID = ProjectID("proj");
    chat.message = "go";
    EXPECT_TRUE(rig.exchange(ClientMsg::startChat(chat)).empty());
    EXPECT_EQ(rig.bridge->count("startChat"), 1u);

    // The bridge's own refusal when the store takes no dispatches.
    chat.requestID = "R-1";
    std::vector<HostMsg> replies = rig.exchange(ClientMsg::startChat(chat));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].is<HostMsg::ChatStarted>());
    // A reference into replies, so replies must not be reassigned while it is in use.
    const WireChatStarted& refused = replies[0].payloadIf<HostMsg::ChatStarted>()->chatStarted;
    EXPECT_EQ(refused.requestID, "R-1");
    EXPECT_EQ(refused.error, std::optional<std::string>("This host can't accept mesh dispatches."));
    EXPECT_EQ(rig.bridge->last("startChatAcknowledged").arg<std::string>(1), "R-1");
    // The count is still 1 from the first, unacknowledged request. A value of 2 would mean that
    // the acknowledged one had started a chat twice.
    EXPECT_EQ(rig.bridge->count("startChat"), 1u)
        << "an acknowledged start goes through one requirement only";
}

TEST(DispatchReplies, CreateProjectReportsItsFailureInsideTheAnswer) {
    DispatchTestRig rig({DeviceScope::control, PeerKind::mac()});
    // The three stages below use the same request and differ only in what the bridge does, so the
    // P-9 answers can be compared directly. Neither failure turns into a separate error message:
    // the requester finds it by its own request identifier.
    WireCreateProjectRequest request;
    request.gitURL = "https://example.invalid/r.git";
    request.requestID = "P-9";

    // The default: a wire error's message.
    std::vector<HostMsg> replies = rig.exchange(ClientMsg::createProject(request));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].is<HostMsg::ProjectCreated>());
    EXPECT_EQ(replies[0].payloadIf<HostMsg::ProjectCreated>()->projectCreated,
              (WireProjectCreated{"P-9", std::nullopt, std::nullopt, "This host can't create projects."}));

    // Any other failure: its description.
    rig.bridge->fail("createProject", std::runtime_error("clone failed"));
    replies = rig.exchange(ClientMsg::createProject(request));
    ASSERT_EQ(replies.size(), 1u);
    // The exception's text is put in the same field as the wire error's message was, with project
    // and name left empty.
    EXPECT_EQ(replies[0].payloadIf<HostMsg::ProjectCreated>()->projectCreated,
              (WireProjectCreated{"P-9", std::nullopt, std::nullopt, "clone failed"}));

    // Must come before the answer is set, because the failure would otherwise still be thrown in
    // place of it.
    rig.bridge->clearFailure("createProject");
    rig.bridge->projectCreated = WireProjectCreated{"P-9", ProjectID("new"), "repo", std::nullopt};
    replies = rig.exchange(ClientMsg::createProject(request));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payloadIf<HostMsg::ProjectCreated>()->projectCreated.projectID,
              std::optional<ProjectID>(ProjectID("new")));
}

TEST(DispatchReplies, PairingCodeIsAnsweredAlsoWhenNoneIsMinted) {
    DispatchTestRig rig({DeviceScope::control, PeerKind::iphone()});
    // With nothing minted the reply still comes, with an empty code, so the requester learns the
    // outcome and need not wait for one.
    std::vector<HostMsg> replies = rig.exchange(ClientMsg::requestPairingCode());
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].is<HostMsg::PairingCode>());
    EXPECT_EQ(replies[0].payloadIf<HostMsg::PairingCode>()->qr, std::nullopt);

    rig.bridge->pairingCode = std::optional<std::string>("morvane://pair?d=abc");
    replies = rig.exchange(ClientMsg::requestPairingCode());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payloadIf<HostMsg::PairingCode>()->qr,
              std::optional<std::string>("morvane://pair?d=abc"));

    // The Mac named in the message is answered, not this connection's device.
    EXPECT_TRUE(rig.exchange(ClientMsg::respondMacPair("mac-waiting", false)).empty());
    const testing::BridgeCall answered = rig.bridge->last("respondToMacPairing");
    EXPECT_EQ(answered.arg<std::string>(0), "mac-waiting");
    // The false from the message arrives as it was sent. Here it is the refusal that is passed on,
    // while the guard table sends an approval.
    EXPECT_FALSE(answered.arg<bool>(1));
}

TEST(DispatchReplies, TransfersSendEveryReplyInOrder) {
    // A cloud peer at control scope passes the sessionOwner guard, so the refusal below comes from
    // the store's answer and not from the scope test.
    DispatchTestRig rig({DeviceScope::control, PeerKind::cloud()});
    TransferOffer offer;
    offer.transferID = "X-7";
    // The bridge's defaults: a store that takes no transfers refuses them.
    std::vector<HostMsg> replies = rig.exchange(ClientMsg::transferOffer(offer));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].is<HostMsg::TransferRejectCase>());
    EXPECT_EQ(replies[0].payloadIf<HostMsg::TransferRejectCase>()->reject.message,
              "This device can't receive session transfers.");
    // The second argument is the identifier of the connected device. The message itself carries no
    // such field in this test, so it has to come from the connection.
    EXPECT_EQ(rig.bridge->last("receiveTransferOffer").arg<std::string>(1), rig.deviceID);

    // Two different cases for one commit, so that a dropped or swapped reply can be told from the
    // right result.
    rig.bridge->transferCommitReplies =
        std::vector<HostMsg>{HostMsg::transferReady("X-7"), HostMsg::transferCommitted("X-7")};
    replies = rig.exchange(ClientMsg::transferCommit("X-7"));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0].is<HostMsg::TransferReady>());
    EXPECT_TRUE(replies[1].is<HostMsg::TransferCommitted>());

    // Every message of a transfer reaches the store with the device of its own connection, so
    // that the store can hold it to the device that offered the transfer.
    TransferChunk chunk;
    chunk.transferID = "X-7";
    // The replies are ignored here. What matters is that exchange returns after the connection has
    // answered, so the calls can be read from the bridge afterwards.
    rig.exchange(ClientMsg::transferChunk(chunk));
    rig.exchange(ClientMsg::transferCancel("X-7"));
    for (const char* requirement : {"receiveTransferChunk", "receiveTransferCommit", "receiveTransferCancel"})
        EXPECT_EQ(rig.bridge->last(requirement).arg<std::string>(1), rig.deviceID) << requirement;
}

TEST(DispatchReplies, AgentSignInIsAnsweredThroughTheHandedSendOperation) {
    DispatchTestRig rig({DeviceScope::control, PeerKind::mac()});
    // The bridge does not return this answer; it sends it through the operation it was given. The
    // test needs the bridge's default of not brokering, which produces one result with an error.
    const std::vector<HostMsg> replies = rig.exchange(
        ClientMsg::agentLoginBegin(WireAgentLoginBegin{"G-5", AgentLoginProvider::codex(), 43111}));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].is<HostMsg::AgentLoginResult>());
    const WireAgentLoginResult& result = replies[0].payloadIf<HostMsg::AgentLoginResult>()->agentLogin;
    EXPECT_EQ(result.requestID, "G-5");
    EXPECT_EQ(result.error, std::optional<std::string>("This host can't broker agent sign-in."));
    // The sign-in is tied to the connected device, which the bridge gets as a separate argument
    // beside the request.
    EXPECT_EQ(rig.bridge->last("beginAgentLogin").arg<std::string>(1), rig.deviceID);
}

// ---------------------------------------------------------------------------------------------
// Daveva heads and locks.

TEST(DispatchDaveva, HeadsOfAnUnsupportedFormatAreRefusedWithTheRequestsIdentifier) {
    // The format test is an upper bound, not an equality: 1, 0 and -3 are served and 2 is refused.
    // View scope is enough because this message has no guard.
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone()});
    const struct {
        std::int64_t formatVersion;
        bool served;
    } rows[] = {{2, false}, {1, true}, {0, true}, {-3, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.formatVersion);
        // The rows share one bridge, so the count before sending is what a refused row must leave
        // unchanged.
        const std::size_t asked = rig.bridge->count("davevaHeads");
        const std::vector<HostMsg> replies = rig.exchange(
            ClientMsg::fetchDavevaHeads(DavevaHeadsFetch{"H-9", dispatchTestProject, row.formatVersion}));
        ASSERT_EQ(replies.size(), 1u);
        if (row.served) {
            ASSERT_TRUE(replies[0].is<HostMsg::DavevaHeads>());
            EXPECT_EQ(replies[0].payloadIf<HostMsg::DavevaHeads>()->davevaHeads.requestID, "H-9");
            EXPECT_EQ(rig.bridge->last("davevaHeads").arg<std::optional<std::string>>(0),
                      std::optional<std::string>(dispatchTestProject));
        } else {
            // The refusal comes as an unavailable manifest and not as an error message. It carries
            // the request identifier H-9 and no blob id, since the request named none.
            ASSERT_TRUE(replies[0].is<HostMsg::DavevaManifestUnavailable>());
            EXPECT_EQ(replies[0].payloadIf<HostMsg::DavevaManifestUnavailable>()->davevaUnavailable,
                      (DavevaBlobUnavailable{"H-9", std::nullopt,
                                             DavevaBlobUnavailable::Reason::unsupportedFormat}));
            EXPECT_EQ(rig.bridge->count("davevaHeads"), asked);
        }
    }
}

DavevaLockDecisionMsg::Outcome dispatchTestOutcome(const HostMsg& message) {
    const auto* decision = message.payloadIf<HostMsg::DavevaLockDecision>();
    // The function returns a value, where a fatal ASSERT cannot be used because it needs a void
    // function. Throwing stops the test instead and names the case that actually arrived.
    if (!decision) throw std::runtime_error("not a lock decision: " + std::string(message.tag()));
    return decision->davevaLockDecision.outcome;
}

TEST(DispatchDaveva, LockOfAnUnsupportedFormatIsCancelledWithoutAskingTheStore) {
    // A control-scope Mac passes the lock guard, so the format alone is what stops this request.
    DispatchTestRig rig({DeviceScope::control, PeerKind::mac()});
    const std::vector<HostMsg> replies = rig.exchange(ClientMsg::davevaLockAcquire(dispatchTestLock(2)));
    ASSERT_EQ(replies.size(), 1u);
    // The format gives a final cancelled decision instead of an error, and every field of the
    // request is repeated so the requester can match it.
    EXPECT_EQ(replies[0].payloadIf<HostMsg::DavevaLockDecision>()->davevaLockDecision,
              (DavevaLockDecisionMsg{"L-1", dispatchTestProject, "main", "S-1",
                                     DavevaLockDecisionMsg::Outcome::cancelled}));
    EXPECT_EQ(rig.bridge->count("davevaLockWouldBlock"), 0u);
    EXPECT_EQ(rig.bridge->count("davevaLockAcquire"), 0u);
}

TEST(DispatchDaveva, LockThatMustWaitIsQueuedAtOnceAndDecidedLaterWhileTheConnectionServes) {
    DispatchTestRig rig({DeviceScope::control, PeerKind::mac()});
    // The bridge's two lock answers act at different times: lockWouldBlock decides whether a
    // queued reply goes out at once, and lockOutcome is the decision that follows. The hold stops
    // the bridge between them, which keeps the waiting state open as long as the test needs it.
    rig.bridge->lockWouldBlock = true;
    rig.bridge->lockOutcome = DavevaLockDecisionMsg::Outcome::granted;
    rig.bridge->hold("davevaLockAcquire");

    std::vector<HostMsg> replies = rig.exchange(ClientMsg::davevaLockAcquire(dispatchTestLock()));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(dispatchTestOutcome(replies[0]), DavevaLockDecisionMsg::Outcome::queued);
    // Makes sure the background task has arrived at the held call before the test goes on, so the
    // next exchange really runs while a lock is pending.
    ASSERT_TRUE(rig.bridge->waitForCalls("davevaLockAcquire"));
    // Still waiting for the lock, the connection answers its next messages.
    replies = rig.exchange(ClientMsg::listSessions());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is<HostMsg::SessionList>());

    rig.bridge->release("davevaLockAcquire");
    // The decision is not a reply to a message sent just now, so it is read with next and not
    // through exchange.
    std::optional<HostMsg> decided = rig.next();
    ASSERT_TRUE(decided);
    EXPECT_EQ(dispatchTestOutcome(*decided), DavevaLockDecisionMsg::Outcome::granted);
    EXPECT_EQ(rig.bridge->last("davevaLockAcquire").arg<std::string>(1), rig.deviceID);

    // One that can be served at once gets its final decision only.
    rig.bridge->lockWouldBlock = false;
    // The decision comes from the acquiring task and may arrive after the connection has proved
    // itself alive, hence the wait for at least one reply. The hold was lifted above, so this
    // acquire runs straight through.
    replies = rig.exchange(ClientMsg::davevaLockAcquire(dispatchTestLock()), 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(dispatchTestOutcome(replies[0]), DavevaLockDecisionMsg::Outcome::granted);
    // Both grants reached a connected requester. Giving a lock back is reserved for the case where
    // the requester has gone, which the next test covers.
    EXPECT_EQ(rig.bridge->count("davevaLockRelease"), 0u);
}

TEST(DispatchDaveva, LockGrantedAfterItsRequesterLeftIsReleasedAgain) {
    // The bridge is created outside the rig because its calls are still read after the rig has
    // been destroyed.
    auto bridge = std::make_shared<RecordingBridge>();
    bridge->lockWouldBlock = true;
    bridge->lockOutcome = DavevaLockDecisionMsg::Outcome::granted;
    bridge->hold("davevaLockAcquire");
    std::string deviceID;
    {
        DispatchTestRig rig({DeviceScope::control, PeerKind::mac()}, bridge);
        deviceID = rig.deviceID;
        const std::vector<HostMsg> replies = rig.exchange(ClientMsg::davevaLockAcquire(dispatchTestLock()));
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_TRUE(bridge->waitForCalls("davevaLockAcquire"));
        rig.disconnect();
        // The handler must be gone before the hold is lifted. If the grant came while it was still
        // there, it could be delivered as usual and no release would follow.
        ASSERT_TRUE(rig.waitUntilHandlerGone());
        // There is nothing to give back yet, since the lock has not been granted. The release must
        // follow the grant and not the disconnect.
        EXPECT_EQ(bridge->count("davevaLockRelease"), 0u);
        bridge->release("davevaLockAcquire");
        // Waited for inside the block, while the rig that ran the acquire still exists.
        ASSERT_TRUE(bridge->waitForCalls("davevaLockRelease"));
    }
    const testing::BridgeCall released = bridge->last("davevaLockRelease");
    EXPECT_EQ(released.arg<DavevaLockRequest>(0).requestID, "L-1");
    // The lock is returned for the same request and under the same device it was granted to. The
    // identifier was copied earlier because the rig is out of scope by now.
    EXPECT_EQ(released.arg<std::string>(1), deviceID);
}

TEST(DispatchDaveva, ShardAcknowledgementsReopenTheWindowByTheirCount) {
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone()});
    DavevaBlobsFetch fetch = dispatchTestBlobs();
    fetch.ids.clear();
    // Ten ids of 64 equal digits, each with a one-byte blob. Ten is enough to fill the window of
    // four twice and leave a remainder, which makes the steps below distinguishable.
    for (char c : std::string("0123456789")) {
        const std::string id(64, c);
        fetch.ids.push_back(id);
        rig.bridge->shardBlobs[id] = {std::uint8_t(c)};
    }
    // Counts the shard messages and also fails on anything else among the replies, so an
    // unexpected error cannot pass as a smaller count.
    const auto shards = [](const std::vector<HostMsg>& replies) {
        std::size_t count = 0;
        for (const HostMsg& reply : replies)
            count += reply.is<HostMsg::DavevaShardData>() ? 1 : 0;
        EXPECT_EQ(count, replies.size()) << "only shard data is expected";
        return count;
    };
    // Of the ten shards four go out at once and wait for acknowledgement. Acknowledging two lets
    // two more go, which makes six sent with four outstanding again. Nine acknowledgements then
    // empty the window rather than take it below zero, so the last four follow and not nine.
    EXPECT_EQ(shards(rig.exchange(ClientMsg::fetchDavevaShards(fetch))), 4u);
    EXPECT_EQ(
        shards(rig.exchange(ClientMsg::davevaShardAck(DavevaShardAck{"B-1", {fetch.ids[0], fetch.ids[1]}}))),
        2u);
    // Counted, not matched: more than are outstanding empties the window.
    EXPECT_EQ(shards(rig.exchange(
                  ClientMsg::davevaShardAck(DavevaShardAck{"B-1", std::vector<std::string>(9, "x")}))),
              4u);
    EXPECT_EQ(shards(rig.exchange(ClientMsg::davevaShardAck(DavevaShardAck{"other", {"x", "y"}}))), 0u);
    EXPECT_EQ(shards(rig.exchange(ClientMsg::davevaShardAck(DavevaShardAck{"B-1", {"x", "y", "z", "w"}}))),
              0u)
        << "all ten were sent";
    // Ten reads for ten shards: no blob is fetched twice, and the made-up ids in the
    // acknowledgements are not looked up.
    EXPECT_EQ(rig.bridge->count("davevaShardBlob"), 10u);
}

TEST(DispatchDaveva, ShardAcknowledgementWithoutAQueueIsIgnored) {
    // No fetch was made on this connection, so there is no queue for any request. The
    // acknowledgement gets no error, and exchange confirms that the connection carries on.
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone()});
    EXPECT_TRUE(rig.exchange(ClientMsg::davevaShardAck(DavevaShardAck{"none", {"a", "b"}})).empty());
    EXPECT_EQ(rig.bridge->count("davevaShardBlob"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Work that answers from a task of its own.

TEST(DispatchBackgroundTasks, RequestedTransferRunsBesideTheConnectionAndReportsItsFailure) {
    DispatchTestRig rig({DeviceScope::control, PeerKind::mac()});
    // Held so that the transfer is still under way while the connection is asked for something
    // else. Without the hold the default refusal could arrive among the replies checked below.
    rig.bridge->hold("transferSession");
    // Nothing is sent when the transfer starts. The requester hears from the connection later,
    // here through the failure.
    EXPECT_TRUE(rig.exchange(ClientMsg::requestSessionTransfer(dispatchTestSession, "mac-2")).empty());
    ASSERT_TRUE(rig.bridge->waitForCalls("transferSession"));
    const testing::BridgeCall moving = rig.bridge->last("transferSession");
    EXPECT_EQ(moving.arg<SessionID>(0), dispatchTestSession);
    EXPECT_EQ(moving.arg<std::string>(1), "mac-2");

    std::vector<HostMsg> replies = rig.exchange(ClientMsg::listSessions());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is<HostMsg::SessionList>());

    // The bridge's default refusal, reported as a guarded call does: its description, the chat.
    rig.bridge->release("transferSession");
    std::optional<HostMsg> failed = rig.next();
    ASSERT_TRUE(failed);
    ASSERT_NE(dispatchTestError(*failed), nullptr);
    // The expected text is taken from the exception's own what(), so it follows the wording and
    // format of SessionTransferError without a copy of them here.
    const SessionTransferError refusal(
        SessionTransferError::Rejected{"internalError", "This device can't move sessions."});
    EXPECT_EQ(*dispatchTestError(*failed),
              WireError(WireError::Code::backpressure, refusal.what(), dispatchTestSession));
}

// ---------------------------------------------------------------------------------------------
// Mesh, credentials and the direct path.

TEST(DispatchMesh, AddressUpdateMergesIntoTheStoredRecordAndTellsTheStore) {
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone()});
    // The opening has already put this device in the store. The test changes that stored record,
    // so its other fields stay as they were.
    PairedDevice record = *rig.store->device(rig.deviceID);
    record.addresses = PeerAddresses{"10.0.0.1:1", "old.tail", "room-1", std::nullopt};
    rig.store->upsert(record);
    // Calls made during the opening are dropped, so the count of 1 below belongs to the address
    // update alone.
    rig.bridge->clearCalls();

    const Date before = Date::now();
    EXPECT_TRUE(rig.exchange(ClientMsg::addressUpdate(
                                 PeerAddresses{"10.0.0.9:9", std::nullopt, std::nullopt, before}))
                    .empty());
    const PairedDevice updated = *rig.store->device(rig.deviceID);
    EXPECT_EQ(updated.addresses, (PeerAddresses{"10.0.0.9:9", "old.tail", "room-1", before}));
    ASSERT_TRUE(updated.lastSeenAt);
    // Greater or equal, because the update can fall on the same clock reading as the time taken
    // before it.
    EXPECT_GE(*updated.lastSeenAt, before);
    EXPECT_EQ(rig.bridge->count("meshPeersChanged"), 1u);

    // A device no longer on record: nothing stored, nobody told, and its link ends there.
    rig.store->remove(rig.deviceID);
    // Uses exchangeMessage because this link is meant to end, which exchange would count as a
    // failure.
    const auto gone = rig.exchangeMessage(ClientMsg::addressUpdate(PeerAddresses{"10.0.0.7:7", {}, {}, {}}));
    EXPECT_FALSE(gone.answered);
    EXPECT_TRUE(gone.replies.empty());
    EXPECT_TRUE(rig.waitUntilHandlerGone());
    // The update must not bring the removed record back, as storing the merged addresses without
    // looking the device up would.
    EXPECT_FALSE(rig.store->device(rig.deviceID));
    EXPECT_EQ(rig.bridge->count("meshPeersChanged"), 1u);
}

TEST(DispatchMesh, RosterPushesComeOnlyFromControlScopeComputers) {
    const struct {
        DispatchTestPeer peer;
        bool taken;
    } rows[] = {
        {{DeviceScope::view, PeerKind::iphone()}, false},
        {{DeviceScope::control, PeerKind::iphone()}, false},
        {{DeviceScope::approve, PeerKind::mac()}, false},
        {{DeviceScope::control, PeerKind::mac()}, true},
    };
    MeshRosterPush push;
    // One tombstone, so the push that arrives or is refused is not an empty one.
    push.tombstones.push_back(MeshTombstone{"victim", Date::now()});
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.peer.scope)) + " " + row.peer.kind.rawValue());
        // A rig for each row, so the counts start at zero and can be compared with plain 0 and 1.
        DispatchTestRig rig(row.peer);
        const std::vector<HostMsg> replies = rig.exchange(ClientMsg::meshRoster(push));
        EXPECT_EQ(rig.bridge->count("mergeMeshRoster"), row.taken ? 1u : 0u);
        // The reverse of the line above: a push that is taken is silent, and a refused one gets
        // one error. The approve-scope Mac shows that owning chats is not enough without control.
        EXPECT_EQ(replies.size(), row.taken ? 0u : 1u);
        if (row.taken) {
            EXPECT_EQ(rig.bridge->last("mergeMeshRoster").arg<std::string>(1), rig.deviceID);
        }
    }
}

TEST(DispatchMesh, CredentialTombstonesAndProvisionsNeedControlScope) {
    CredentialTombstone gone{CredentialKind::claudeOAuth(), Date::now(), "elsewhere"};
    CredentialManifest manifest;
    manifest.records.push_back(CredentialRecordDescriptor{CredentialKind::codexAuth(), Date::now(), "phone"});
    manifest.tombstones.push_back(gone);

    // Below control the manifest lands without its tombstones.
    {
        // Approve scope may send a manifest but not remove credentials. The tombstones are dropped
        // without an error, while a revocation sent as its own message is refused outright.
        DispatchTestRig rig({DeviceScope::approve, PeerKind::iphone()});
        EXPECT_TRUE(rig.exchange(ClientMsg::credentialManifest(manifest)).empty());
        const CredentialManifest landed =
            rig.bridge->last("receiveCredentialManifest").arg<CredentialManifest>(0);
        // The records must arrive intact, so it is the tombstones alone that are filtered.
        EXPECT_EQ(landed.records, manifest.records);
        EXPECT_TRUE(landed.tombstones.empty());

        std::vector<HostMsg> replies = rig.exchange(ClientMsg::credentialRevoke({gone}));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(dispatchTestError(replies[0])->message, "control scope required");
        replies = rig.exchange(ClientMsg::credentialProvision(SealedCredentialEnvelope{}));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(dispatchTestError(replies[0])->message, "control scope required");
        // Both refused messages are checked together: neither the revocation nor the provision may
        // have reached the store.
        EXPECT_EQ(rig.bridge->count("receiveCredentialRevocation"), 0u);
        EXPECT_EQ(rig.bridge->count("receiveCredentialProvision"), 0u);
    }
    // The same manifest at control scope keeps its tombstone, so what differs in the result comes
    // from the peer.
    DispatchTestRig rig({DeviceScope::control, PeerKind::mac()});
    EXPECT_TRUE(rig.exchange(ClientMsg::credentialManifest(manifest)).empty());
    EXPECT_EQ(rig.bridge->last("receiveCredentialManifest").arg<CredentialManifest>(0).tombstones.size(), 1u);
    EXPECT_TRUE(rig.exchange(ClientMsg::credentialRevoke({gone})).empty());
    EXPECT_EQ(rig.bridge->last("receiveCredentialRevocation").arg<std::vector<CredentialTombstone>>(0).size(),
              1u);
}

// The records of an envelope differ in kind while their boxes are alike, so in the test below the
// kind is all there is to tell them apart.
SealedCredentialRecord dispatchTestSealed(CredentialKind kind) {
    return SealedCredentialRecord{std::move(kind), Date::now(),
                                  SealedCredentialBox{std::vector<std::uint8_t>(32, 1), {2, 3}}};
}

// Control scope alone does not let a credential land. The handler asks the store for its need
// first and passes on the records whose kind is named there; the rest of the envelope is left out
// without an error.
TEST(DispatchMesh, ProvisionLandsOnlyTheKindsThisHostAskedFor) {
    DispatchTestRig rig({DeviceScope::control, PeerKind::mac()});
    SealedCredentialEnvelope envelope;
    envelope.records = {dispatchTestSealed(CredentialKind::githubToken()),
                        dispatchTestSealed(CredentialKind::codexAuth())};

    // Nothing asked: nothing lands.
    EXPECT_TRUE(rig.exchange(ClientMsg::credentialProvision(envelope)).empty());
    EXPECT_EQ(rig.bridge->count("receiveCredentialProvision"), 0u);

    // The need names one kind, codexAuth, while the envelope holds that and githubToken. Two
    // records go in and one must come out.
    rig.bridge->credentialNeedAnswer = std::optional<WireCredentialNeed>(
        WireCredentialNeed{{CredentialKind::codexAuth()}, std::vector<std::uint8_t>(32, 9)});
    EXPECT_TRUE(rig.exchange(ClientMsg::credentialProvision(envelope)).empty());
    const testing::BridgeCall landed = rig.bridge->last("receiveCredentialProvision");
    // A reference into the recorded call, which stays valid because landed is a named local.
    const auto& records = landed.arg<SealedCredentialEnvelope>(0).records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, CredentialKind::codexAuth());
    EXPECT_EQ(landed.arg<std::string>(1), rig.deviceID);
}

TEST(DispatchDirectPath, DirectMessagesAreDeclinedUnlessTheConnectionWasArmed) {
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone()});
    // Both direct messages are tried, since each has to be declined by itself. The answer is a
    // decline with a reason and not an error, even for a view-scope peer.
    const ClientMsg messages[] = {ClientMsg::directOffer(DirectPunchOffer{}),
                                  ClientMsg::directSelect(DirectSelect{"10.0.0.3", 5000})};
    for (const ClientMsg& message : messages) {
        SCOPED_TRACE(message.tag());
        const std::vector<HostMsg> replies = rig.exchange(message);
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_TRUE(replies[0].is<HostMsg::DirectDecline>());
        EXPECT_EQ(replies[0].payloadIf<HostMsg::DirectDecline>()->reason,
                  "direct upgrade unavailable on this connection");
    }
}

TEST(DispatchDirectPath, ArmedConnectionWhoseHostIsGoneSendsNothing) {
    // The fourth value arms the connection for the direct path. With no host behind the handler
    // there is nobody to take the offer, and the result is silence, not the decline of the test
    // above. exchange still requires the connection to answer.
    DispatchTestRig rig({DeviceScope::view, PeerKind::iphone(), "Pocket", true});
    EXPECT_TRUE(rig.exchange(ClientMsg::directOffer(DirectPunchOffer{})).empty());
    EXPECT_TRUE(rig.exchange(ClientMsg::directSelect(DirectSelect{"10.0.0.3", 5000})).empty());
}

// ---------------------------------------------------------------------------------------------
// With the host behind the connection.

TEST(DispatchWithHost, LiveActivityMessagesReachTheHostUnderTheConnectedDevice) {
    auto relay = std::make_shared<testing::RecordingPushRelay>();
    testing::HostHarness::Options options;
    options.pushRelay = relay;
    testing::HostHarness harness(options);
    const DeviceIdentity phone = DeviceIdentity::generate();
    // The device has to be known to the host before it connects, as this client does not pair
    // first. View scope is enough for Live Activity messages.
    harness.seed(phone, PeerKind::iphone(), DeviceScope::view);
    auto client = harness.connect(phone);
    ASSERT_TRUE(client->waitForReady());

    // The push token is what the host keeps; the activity's own identifier is not passed on.
    harness.run(client->connection->send(ClientMsg::registerLiveActivity("la-token", "activity-1")));
    // Names an activity that was not registered. The host still ends the one it holds for this
    // device, because it goes by the device and the token.
    harness.run(client->connection->send(ClientMsg::endLiveActivity("some-other-activity")));
    const auto until = std::chrono::steady_clock::now() + 5s;
    // A finished send does not mean that the host has handled the message, so the relay is polled
    // until the call appears, for at most five seconds.
    while (relay->calls("endLiveActivity").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const std::vector<testing::PushRelayCall> ended = relay->calls("endLiveActivity");
    // Exactly one, so the registration before it must not have caused an end call too.
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].deviceID, phone.hostID());
    EXPECT_EQ(ended[0].token, "la-token");
}

} // namespace
} // namespace morvane
