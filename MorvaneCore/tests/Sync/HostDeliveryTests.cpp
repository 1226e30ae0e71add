// What each connected client receives of the host's broadcasts and credential pushes, judged
// from its own subscriptions, scope and capabilities, and its registration as a model worker:
// all against a running host, with real clients, the store's broadcasts pushed through the
// bridge. A settings broadcast, which every client takes, marks the end of what a test pushed.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "SyncSupport/HostServingRig.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::HostServingClient;
using testing::HostServingClientProfile;
using testing::HostServingRig;

// The fixture gives the bridge a snapshot for both chats, so subscribing to either is answered.
// Most of what the tests push concerns the first one. The second shows what a client gets of a
// chat it doesn't follow.
const SessionID deliveryTestFollowed("S-1");
const SessionID deliveryTestOther("S-2");

SessionSnapshot deliveryTestSnapshot(const SessionID& session) {
    SessionSnapshot snapshot;
    snapshot.summary.sessionID = session;
    return snapshot;
}

// Returns only once the snapshot has come, so the subscription is in force before the caller
// pushes anything. Broadcasts pushed earlier could miss the client. A failed ASSERT here leaves
// only this helper: the calling test carries on, with the failure recorded.
void deliveryTestSubscribe(HostServingClient& client, const SessionID& session, Verbosity verbosity) {
    client.send(ClientMsg::subscribe(Subscribe{session, std::nullopt, verbosity}));
    ASSERT_TRUE(client.until([](const HostMsg& m) { return m.is<HostMsg::Snapshot>(); }));
}

// What the client got of everything pushed before the marker, marker left out.
std::vector<HostMsg> deliveryTestUpToMarker(HostServingClient& client) {
    auto seen = client.until([](const HostMsg& m) { return m.is<HostMsg::Settings>(); });
    // ASSERT macros work only in functions that return void, so a missing marker is recorded with
    // ADD_FAILURE. The empty result alone would satisfy a caller that expects no messages; the
    // recorded failure still fails its test.
    if (!seen) {
        ADD_FAILURE() << "the marker never arrived";
        return {};
    }
    // The vector from until ends with the message that matched, here the marker itself, so
    // dropping the last element leaves just what came before it.
    seen->pop_back();
    return *seen;
}

// Keeps the order of arrival, so comparing the result with a list of tags checks order and
// repetition as well as content.
std::vector<std::string> deliveryTestTags(const std::vector<HostMsg>& messages) {
    std::vector<std::string> tags;
    for (const HostMsg& message : messages)
        tags.emplace_back(message.tag());
    return tags;
}

// Every event made here belongs to the followed chat, even when a test broadcasts it under the
// other one.
AgentEvent deliveryTestEvent(std::uint64_t seq, AgentEvent::Kind kind) {
    AgentEvent event;
    event.sessionID = deliveryTestFollowed;
    event.seq = seq;
    event.kind = std::move(kind);
    return event;
}

// The partial flag is the only thing that differs between the two texts, so a verbosity that keeps
// one and drops the other can only be going by that flag.
AgentEvent::Kind deliveryTestText(bool partial) {
    return kind::AssistantText{TextChunk{"m", "text", partial}};
}

// One event of each share a verbosity keeps or drops: a partial and a whole text, an input delta,
// thinking, the run's end.
std::vector<AgentEvent> deliveryTestVerbosityBatch() {
    // Sequence numbers run from 1 without gaps, so event n sits at index n - 1. The byte
    // comparison further down looks events up as batch[seq - 1]; an event inserted here must keep
    // that numbering.
    return {
        deliveryTestEvent(1, deliveryTestText(true)),
        deliveryTestEvent(2, kind::ToolCallInputDelta{ToolInputDelta{"call-1", "{\"a\""}}),
        deliveryTestEvent(3, kind::Thinking{TextChunk{"m", "hmm", true}}),
        deliveryTestEvent(4, deliveryTestText(false)),
        deliveryTestEvent(5, kind::RunFinished{}),
    };
}

// A head as a peer decodes it: its key names a project.
DavevaHead deliveryTestHead() {
    DavevaHead head;
    head.key.projectUUID = "5F0C3B6A-1D2E-4F70-8A9B-0C1D2E3F4A5B";
    head.manifestID = "manifest-1";
    return head;
}

// GoogleTest builds a new fixture for each test, so each has its own rig and no client,
// subscription or recorded call carries over. The snapshots are in place before a test connects
// its first client.
class HostDeliveries : public ::testing::Test {
protected:
    HostDeliveries() {
        rig.bridge->update([](testing::RecordingBridge& b) {
            b.snapshots[deliveryTestFollowed] = deliveryTestSnapshot(deliveryTestFollowed);
            b.snapshots[deliveryTestOther] = deliveryTestSnapshot(deliveryTestOther);
        });
    }

    // Drains what the host sends a newly connected client, so that it isn't counted among the
    // messages a test pushes. Tests about what arrives at registration itself call rig.connect
    // directly, since this drain would swallow it.
    HostServingClient& connect(HostServingClientProfile profile) {
        HostServingClient& client = rig.connect(profile);
        client.drain(150ms);
        return client;
    }

    // Adds one marker after the whole list. Each client can therefore be read with
    // deliveryTestUpToMarker once per call: a second read would wait for a marker that was not
    // pushed.
    void pushMarked(const std::vector<HostBroadcast>& broadcasts) {
        for (const HostBroadcast& broadcast : broadcasts)
            rig.bridge->push(broadcast);
        rig.bridge->push(HostBroadcast::settings(SyncedSettings{true}));
    }

    HostServingRig rig;
};

TEST_F(HostDeliveries, EachVerbosityKeepsItsShareOfABatchInOrder) {
    const std::vector<AgentEvent> batch = deliveryTestVerbosityBatch();
    struct Case {
        Verbosity verbosity;
        std::vector<std::uint64_t> sent;
    };
    // Event 1 is partial text, 2 an input delta and 3 partial thinking, so coalesced is left with
    // the whole text, 4, and the run's end, 5. Status-only drops the text too and keeps 5.
    const std::vector<Case> cases{
        {Verbosity::full, {1, 2, 3, 4, 5}}, {Verbosity::coalesced, {4, 5}}, {Verbosity::statusOnly, {5}}};
    // Plain pointers, with the rig owning the clients. They are used after further clients have
    // connected, so the references rig.connect returns must stay valid as the rig takes on more.
    std::vector<HostServingClient*> clients;
    for (const Case& c : cases) {
        clients.push_back(&connect({}));
        deliveryTestSubscribe(*clients.back(), deliveryTestFollowed, c.verbosity);
    }
    pushMarked({HostBroadcast::events(deliveryTestFollowed, batch),
                // Only deltas and partial text: nothing at all for a coalesced or status-only client.
                HostBroadcast::events(deliveryTestFollowed, {batch[0], batch[1], batch[2]})});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::vector<HostMsg> got = deliveryTestUpToMarker(*clients[i]);
        // A full client gets both batches. The others get only the first, because filtering the
        // second leaves them nothing and no empty message is sent in its place. The second batch
        // is checked by this count alone; its events are not compared here.
        const std::size_t expectedMessages = cases[i].verbosity == Verbosity::full ? 2 : 1;
        // Has to be fatal: the next line reads got[0], which doesn't exist if nothing arrived.
        ASSERT_EQ(got.size(), expectedMessages) << rawValue(cases[i].verbosity);
        const auto* first = got[0].payloadIf<HostMsg::Events>();
        ASSERT_TRUE(first);
        std::vector<std::uint64_t> seqs;
        for (const AgentEvent& event : first->events)
            seqs.push_back(event.seq);
        EXPECT_EQ(seqs, cases[i].sent) << rawValue(cases[i].verbosity);
    }
}

// Both clients have the same scope and kind, and only one subscribes, so any difference in what
// they receive comes from the subscription.
TEST_F(HostDeliveries, SessionScopedBroadcastsFollowTheSubscriptionsAndTheRestGoToEveryone) {
    HostServingClient& follower = connect({.scope = DeviceScope::approve, .kind = PeerKind::iphone()});
    HostServingClient& bystander = connect({.scope = DeviceScope::approve, .kind = PeerKind::iphone()});
    deliveryTestSubscribe(follower, deliveryTestFollowed, Verbosity::full);

    ApprovalRequest followed;
    followed.id = ApprovalID("A-1");
    followed.sessionID = deliveryTestFollowed;
    followed.toolName = "Bash";
    // A copy that differs only in its identifier and chat, so nothing else can explain why one
    // request is delivered and the other isn't.
    ApprovalRequest other = followed;
    other.id = ApprovalID("A-2");
    other.sessionID = deliveryTestOther;
    // The unfollowed chat's request goes first, so if it leaked it would be the follower's first
    // message. The empty tool summary reaches no one, even for the followed chat. The pairing
    // messages and the head reach neither client: both are below control scope and neither
    // mirrors. The revert belongs to a chat no one follows and still goes to both.
    pushMarked({
        HostBroadcast::events(deliveryTestOther, {deliveryTestEvent(1, kind::RunFinished{})}),
        HostBroadcast::approvalRequested(other),
        HostBroadcast::approvalRequested(followed),
        HostBroadcast::approvalResolved(ApprovalResolved{}),
        HostBroadcast::toolSummaries(deliveryTestFollowed, {}),
        HostBroadcast::toolSummaries(deliveryTestFollowed, {ToolSummaryLine{"call-1", "Ran the tests"}}),
        HostBroadcast::toolSummaries(deliveryTestOther, {ToolSummaryLine{"call-2", "Read a file"}}),
        HostBroadcast::transcriptReverted(deliveryTestOther, 7, 2),
        HostBroadcast::sessionUpdated(wire::SessionSummary{}),
        HostBroadcast::sessionList({}),
        HostBroadcast::dashboard(DashboardSnapshot{}),
        HostBroadcast::macPairRequested(WireMacPairRequest{"mac-2", "Studio"}),
        HostBroadcast::macPairResolved("mac-2", true),
        HostBroadcast::davevaHeadAdvanced(deliveryTestHead()),
    });

    const std::vector<std::string> everyone{"approvalResolved", "transcriptReverted", "sessionUpdated",
                                            "sessionList", "dashboard"};
    std::vector<std::string> forFollower{"approvalRequested", "approvalResolved", "toolSummaries"};
    // Tool summaries are pushed between approvalResolved and transcriptReverted. The follower's
    // list therefore names approvalResolved itself and takes the common list from its second
    // entry, giving seven tags in push order.
    forFollower.insert(forFollower.end(), everyone.begin() + 1, everyone.end());
    const std::vector<HostMsg> got = deliveryTestUpToMarker(follower);
    EXPECT_EQ(deliveryTestTags(got), forFollower);
    // The tag comparison above does not stop the test when it fails, so this guards the access to
    // got[0] that follows.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].payloadIf<HostMsg::ApprovalRequested>()->id, ApprovalID("A-1"));
    EXPECT_EQ(deliveryTestTags(deliveryTestUpToMarker(bystander)), everyone);
}

// Scope and mirroring are varied separately: one client has control and mirrors, one has control
// only, one mirrors below control. Each kind of message thus has one client that lacks just the
// condition it needs.
TEST_F(HostDeliveries, MacPairingGoesOnlyToControlAndDavevaAdvancesOnlyToMirrors) {
    WireClientCapabilities mirrors;
    mirrors.canMirrorDaveva = true;
    HostServingClient& controlMirror = connect({.scope = DeviceScope::control, .caps = mirrors});
    HostServingClient& control = connect({.scope = DeviceScope::control});
    HostServingClient& approveMirror = connect({.scope = DeviceScope::approve, .caps = mirrors});
    pushMarked({HostBroadcast::macPairRequested(WireMacPairRequest{"mac-2", "Studio"}),
                HostBroadcast::macPairResolved("mac-2", false),
                HostBroadcast::davevaHeadAdvanced(deliveryTestHead()),
                HostBroadcast::davevaLockLedgerAdvanced(deliveryTestHead())});

    const std::vector<std::string> pairing{"macPairRequested", "macPairResolved"};
    const std::vector<std::string> heads{"davevaHeadAdvanced", "davevaLockLedgerAdvanced"};
    // Pairing before heads, which is the order of the push, so the client that qualifies for both
    // is also checked for order across the two kinds.
    std::vector<std::string> both = pairing;
    both.insert(both.end(), heads.begin(), heads.end());
    EXPECT_EQ(deliveryTestTags(deliveryTestUpToMarker(controlMirror)), both);
    EXPECT_EQ(deliveryTestTags(deliveryTestUpToMarker(control)), pairing);
    EXPECT_EQ(deliveryTestTags(deliveryTestUpToMarker(approveMirror)), heads);
}

// A cast counts as a client's own when its origin equals that client's device ID. Tests pass the
// ID in for that, and "mac-a" for an origin that is none of the connected clients.
WireCast deliveryTestCast(std::string origin, std::string channel, std::uint64_t seq) {
    WireCast cast;
    cast.originHostID = std::move(origin);
    cast.channel = std::move(channel);
    cast.castSeq = seq;
    return cast;
}

// Two of the four clients get nothing, each for one reason: neverSubscribed has the capability but
// sends no subscription, while incapable subscribes without the capability.
TEST_F(HostDeliveries, LiveCastsNeedTheCapabilityAndASubscriptionAndNeverReturnToTheirOrigin) {
    WireClientCapabilities casts;
    casts.canCast = true;
    HostServingClient& subscribed =
        connect({.scope = DeviceScope::view, .kind = PeerKind::iphone(), .caps = casts});
    HostServingClient& activityOnly =
        connect({.scope = DeviceScope::view, .kind = PeerKind::iphone(), .caps = casts});
    HostServingClient& neverSubscribed = connect({.caps = casts});
    HostServingClient& incapable = connect({});
    // No channel list means every channel; activityOnly below names a single one.
    subscribed.send(ClientMsg::castSubscribe(CastSubscribe{std::nullopt, {}, 1}));
    activityOnly.send(ClientMsg::castSubscribe(CastSubscribe{std::vector<std::string>{"activity"}, {}, 1}));
    incapable.send(ClientMsg::castSubscribe(CastSubscribe{std::nullopt, {}, 1}));
    // The test awaits no answer to a cast subscription, so this pause gives the host time to take
    // all three before the casts are pushed. Reading one client is enough, as the time passes for
    // the others as well.
    subscribed.drain(200ms);

    const std::string own = subscribed.deviceID;
    pushMarked(
        {HostBroadcast::casts({deliveryTestCast("mac-a", "activity", 1), deliveryTestCast(own, "activity", 2),
                               deliveryTestCast("mac-a", "messages", 3)}),
         // Every cast of this one is the subscriber's own.
         HostBroadcast::casts({deliveryTestCast(own, "messages", 4)})});

    // Gives one inner list per message, so how casts are grouped is checked too: {{1, 3}} is one
    // batch of two, not two batches. A message of another kind is recorded as a failure and
    // skipped, because batch is null there.
    auto seqs = [](const std::vector<HostMsg>& got) {
        std::vector<std::vector<std::uint64_t>> batches;
        for (const HostMsg& message : got) {
            const auto* batch = message.payloadIf<HostMsg::Casts>();
            EXPECT_TRUE(batch) << message.tag();
            if (!batch) continue;
            batches.emplace_back();
            for (const WireCast& cast : batch->castBatch.casts)
                batches.back().push_back(cast.castSeq);
        }
        return batches;
    };
    // Cast 2 carries this client's own ID and is left out of the first batch. The second batch
    // holds only its own cast 4, so no message comes for it at all.
    EXPECT_EQ(seqs(deliveryTestUpToMarker(subscribed)), (std::vector<std::vector<std::uint64_t>>{{1, 3}}));
    // Cast 2 comes from the other client, so it is delivered here. Casts 3 and 4 are on the
    // messages channel, which empties the second batch for this client.
    EXPECT_EQ(seqs(deliveryTestUpToMarker(activityOnly)), (std::vector<std::vector<std::uint64_t>>{{1, 2}}));
    EXPECT_TRUE(deliveryTestUpToMarker(neverSubscribed).empty());
    EXPECT_TRUE(deliveryTestUpToMarker(incapable).empty());
}

// --- one broadcast, many clients: what several clients are sent alike is encoded for all of
// them at once, so these hold the bytes each one opens against the encoding of exactly its own
// share, whichever of them the host served first

// A client that reads the host's messages as the bytes they were sealed from.
class DeliveryTestByteReader {
public:
    // client_ is constructed before the body runs, so its socket exists when the ten-second read
    // limit is set. The limit covers each later read, not the connecting itself.
    DeliveryTestByteReader(HostServingRig& rig, WireClientCapabilities caps = {})
        : client_(rig, {.scope = DeviceScope::view, .kind = PeerKind::iphone(), .caps = caps}) {
        // A message that never comes fails the read instead of holding the test.
        const timeval bound{10, 0};
        ::setsockopt(client_.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }

    const std::string& deviceID() const { return client_.deviceID; }

    // Sends `message`, then a ping, and reads up to the pong: the host handles a client's
    // messages in order, so the request has taken effect by then.
    void request(const ClientMsg& message) {
        // Everything read before the pong is thrown away, including the snapshot that answers a
        // subscription. Call this before pushing any message the test means to look at.
        client_.send(message);
        client_.send(ClientMsg::ping());
        while (!client_.receive().is<HostMsg::Pong>()) {
        }
    }

    // The plaintexts of the messages with `tag` sent before the marker.
    std::vector<std::vector<std::uint8_t>> upToMarker(std::string_view tag) {
        // Returns the opened bytes as they came and decodes them only to learn the tag.
        // Re-encoding the decoded message could hide a difference from the bytes the host sealed.
        std::vector<std::vector<std::uint8_t>> got;
        for (;;) {
            std::vector<std::uint8_t> plaintext = client_.session->openBytes(client_.readFrame());
            const HostMsg message = CBORDecoder().decode<HostMsg>(plaintext);
            // Checked before the tag, so the marker ends the read and is never part of the result.
            if (message.is<HostMsg::Settings>()) return got;
            if (message.tag() == tag) got.push_back(std::move(plaintext));
        }
    }

private:
    testing::HostServingRawClient client_;
};

// The host may share one encoding among clients that are sent the same thing. Two readers each at
// full and coalesced cover the sharing, and the rest check that a shared encoding doesn't reach a
// client whose share is different.
TEST_F(HostDeliveries, ClientsAtOneVerbosityGetTheSameBytesAndEachVerbosityItsOwnShare) {
    const std::vector<AgentEvent> batch = deliveryTestVerbosityBatch();
    struct Case {
        const char* name;
        // The chat it follows and how closely.
        SessionID follows;
        Verbosity verbosity;
        // The events of each batch it is sent, by sequence number.
        std::vector<std::vector<std::uint64_t>> sent;
    };
    const std::vector<Case> cases{
        {"full", deliveryTestFollowed, Verbosity::full, {{1, 2, 3, 4, 5}, {1, 2, 3}}},
        {"second full", deliveryTestFollowed, Verbosity::full, {{1, 2, 3, 4, 5}, {1, 2, 3}}},
        {"coalesced", deliveryTestFollowed, Verbosity::coalesced, {{4, 5}}},
        {"second coalesced", deliveryTestFollowed, Verbosity::coalesced, {{4, 5}}},
        {"status only", deliveryTestFollowed, Verbosity::statusOnly, {{5}}},
        {"another chat's, in full", deliveryTestOther, Verbosity::full, {}},
    };
    // Held by pointer, so a growing vector moves only the pointers and never a reader with its
    // open connection.
    std::vector<std::unique_ptr<DeliveryTestByteReader>> readers;
    for (const Case& c : cases) {
        readers.push_back(std::make_unique<DeliveryTestByteReader>(rig));
        // Waits for registration first, then request waits for the pong, so each subscription is
        // in force before the next reader connects and well before the push.
        ASSERT_TRUE(rig.waitRegistered(readers.back()->deviceID()));
        readers.back()->request(ClientMsg::subscribe(Subscribe{c.follows, std::nullopt, c.verbosity}));
    }
    // The second batch holds only deltas and partial text: nothing for a coalesced or status-only
    // client, and no empty batch either.
    pushMarked({HostBroadcast::events(deliveryTestFollowed, batch),
                HostBroadcast::events(deliveryTestFollowed, {batch[0], batch[1], batch[2]})});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::vector<std::uint8_t>> expected;
        // Builds one expected message per batch: {4, 5} becomes batch[3] and batch[4], encoded as
        // a message of their own. A case with no batches leaves expected empty, which means no
        // events message at all, not one without events.
        for (const std::vector<std::uint64_t>& seqs : cases[i].sent) {
            std::vector<AgentEvent> share;
            for (const std::uint64_t seq : seqs)
                share.push_back(batch[seq - 1]);
            expected.push_back(CBOREncoder().encode(
                HostMsg::events(EventBatch{.sessionID = deliveryTestFollowed, .events = share})));
        }
        EXPECT_EQ(readers[i]->upToMarker("events"), expected) << cases[i].name;
    }
}

// The first two clients qualify for the same casts, the third is narrowed by channel and the
// fourth by origin. The two filters are thus each seen next to an unfiltered share of the same
// broadcast.
TEST_F(HostDeliveries, ClientsSentEveryCastShareOneBatchWhileAFilteredOneGetsOnlyItsShare) {
    WireClientCapabilities caps;
    caps.canCast = true;
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> channels;
        // The casts of each batch it is sent, by sequence number.
        std::vector<std::vector<std::uint64_t>> sent;
    };
    // The last client published the second cast itself.
    const std::vector<Case> cases{
        {"every channel", std::nullopt, {{1, 2, 3}, {4}}},
        {"every channel too", std::nullopt, {{1, 2, 3}, {4}}},
        {"activity only", std::vector<std::string>{"activity"}, {{1, 2}}},
        {"an origin", std::nullopt, {{1, 3}, {4}}},
    };
    // In the order of cases, which the checks below rely on. The origin must stay the last case,
    // because readers.back() supplies the origin of cast 2.
    std::vector<std::unique_ptr<DeliveryTestByteReader>> readers;
    for (const Case& c : cases) {
        readers.push_back(std::make_unique<DeliveryTestByteReader>(rig, caps));
        ASSERT_TRUE(rig.waitRegistered(readers.back()->deviceID()));
        readers.back()->request(ClientMsg::castSubscribe(CastSubscribe{c.channels, {}, 1}));
    }
    // Built only after the readers have connected, since the second cast needs the last one's
    // device ID. Cast n is at index n - 1, as with the events.
    const std::vector<WireCast> casts{
        deliveryTestCast("mac-a", "activity", 1), deliveryTestCast(readers.back()->deviceID(), "activity", 2),
        deliveryTestCast("mac-a", "messages", 3), deliveryTestCast("mac-a", "messages", 4)};
    // A batch with no casts in it is sent to no one.
    pushMarked({HostBroadcast::casts({casts[0], casts[1], casts[2]}), HostBroadcast::casts({}),
                HostBroadcast::casts({casts[3]})});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::vector<std::uint8_t>> expected;
        for (const std::vector<std::uint64_t>& seqs : cases[i].sent) {
            std::vector<WireCast> share;
            for (const std::uint64_t seq : seqs)
                share.push_back(casts[seq - 1]);
            expected.push_back(CBOREncoder().encode(HostMsg::casts(CastBatch{.casts = share})));
        }
        EXPECT_EQ(readers[i]->upToMarker("casts"), expected) << cases[i].name;
    }
}

// --- credentials

TEST_F(HostDeliveries, CredentialMessagesFollowTheGrantedScope) {
    // Gives the bridge something to offer of each kind, so a message that fails to arrive was held
    // back for the client's scope and not for want of content.
    rig.bridge->update([](testing::RecordingBridge& b) {
        b.credentialNeedAnswer = std::optional<WireCredentialNeed>(WireCredentialNeed{});
        b.poolCredential = std::optional<WireRunnerPoolCredential>(WireRunnerPoolCredential{});
        b.tombstones = std::vector<CredentialTombstone>{CredentialTombstone{}};
    });
    struct Case {
        DeviceScope scope;
        // The received tags are sorted before the comparison, so these lists have to be written in
        // alphabetical order.
        std::vector<std::string> atRegistration; // in any order: each comes from a task of its own
        std::vector<std::string> later;
    };
    // A view client gets nothing at either stage. Approve adds the need and the revocations, and
    // only control also gets the runner pool's credential. After registration, approve and control
    // are treated alike.
    const std::vector<Case> cases{
        {DeviceScope::view, {}, {}},
        {DeviceScope::approve,
         {"credentialNeeded", "credentialRevoked"},
         {"credentialUpdate", "credentialRevoked"}},
        {DeviceScope::control,
         {"credentialNeeded", "credentialRevoked", "runnerPoolCredential"},
         {"credentialUpdate", "credentialRevoked"}},
    };
    for (const Case& c : cases) {
        // Connects through the rig directly, because the fixture's connect would drain the very
        // messages this case collects.
        HostServingClient& client = rig.connect({.scope = c.scope});
        std::vector<std::string> atRegistration;
        // The messages come from separate tasks and nothing marks the last of them, so they are
        // collected for a fixed time. Other messages sent at registration are passed over.
        for (const HostMsg& message : client.drain(400ms))
            if (std::string(message.tag()).starts_with("credential") ||
                message.is<HostMsg::RunnerPoolCredential>())
                atRegistration.emplace_back(message.tag());
        std::sort(atRegistration.begin(), atRegistration.end());
        EXPECT_EQ(atRegistration, c.atRegistration) << rawValue(c.scope);

        // Called for the view client as well: its empty list of later messages shows that the host
        // withholds an update even when it is addressed to that device.
        rig.run(rig.host->pushCredentialUpdate(client.deviceID, SealedCredentialEnvelope{}));
        rig.run(rig.host->broadcastCredentialRevocation({CredentialTombstone{}}, std::nullopt));
        // An empty revocation sends nothing.
        rig.run(rig.host->broadcastCredentialRevocation({}, std::nullopt));
        rig.bridge->push(HostBroadcast::settings(SyncedSettings{}));
        EXPECT_EQ(deliveryTestTags(deliveryTestUpToMarker(client)), c.later) << rawValue(c.scope);
        // The client is gone from the host before the next case connects, so each revocation
        // broadcast has just one client to consider.
        client.disconnect();
        ASSERT_TRUE(rig.waitRegistered(client.deviceID, false));
    }
}

// Project keys go only to a client at control scope, and only once it has named the key they are
// sealed to: at its manifest, and again whenever the host offers them.
TEST_F(HostDeliveries, ProjectKeysGoOnlyToAControlClientThatNamedItsSealingKey) {
    DavevaSealedProjectKey sealed;
    sealed.projectUUID = "6B1E2C3D-4F5A-4B6C-8D7E-9F0A1B2C3D4E";
    rig.bridge->update([&](testing::RecordingBridge& b) { b.projectKeys = DavevaProjectKeys{{sealed}}; });
    auto isKeys = [](const HostMsg& m) { return m.is<HostMsg::DavevaProjectKeysCase>(); };
    // Counts only the key messages, so the others that a new client is sent don't matter and these
    // clients need no draining first.
    auto keysIn = [&](const std::vector<HostMsg>& messages) {
        return std::count_if(messages.begin(), messages.end(), isKeys);
    };
    const std::vector<std::uint8_t> sealingKey(32, 7);
    CredentialManifest named;
    named.sealingPublicKey = sealingKey;

    HostServingClient& control = rig.connect({.scope = DeviceScope::control});
    HostServingClient& approve = rig.connect({.scope = DeviceScope::approve});
    // Linked without a sealing key: nothing could be sealed to it.
    rig.run(rig.host->pushDavevaProjectKeys());
    // The marker bounds the wait for something that must not come: when it arrives without keys
    // before it, the offer above sent the control client none.
    rig.bridge->push(HostBroadcast::settings(SyncedSettings{}));
    EXPECT_EQ(keysIn(deliveryTestUpToMarker(control)), 0);

    // Both clients name the same key, which leaves scope as the difference between them.
    for (HostServingClient* client : {&control, &approve})
        client->send(ClientMsg::credentialManifest(named));
    const auto first = control.until(isKeys);
    ASSERT_TRUE(first) << "the control client got no keys for its manifest";
    EXPECT_EQ(
        first->back().payloadIf<HostMsg::DavevaProjectKeysCase>()->davevaProjectKeys.keys.at(0).projectUUID,
        sealed.projectUUID);
    // No new manifest is sent before this offer, so the host has to have kept the key the client
    // named earlier.
    rig.run(rig.host->pushDavevaProjectKeys());
    ASSERT_TRUE(control.until(isKeys)) << "the host's offer did not reach the control client";
    // The bridge is asked for keys sealed to a given key, its first argument. It must be the one
    // from the manifest in each recorded call.
    for (const testing::BridgeCall& call : rig.bridge->calls("davevaProjectKeys"))
        EXPECT_EQ(call.arg<std::vector<std::uint8_t>>(0), sealingKey);

    rig.bridge->push(HostBroadcast::settings(SyncedSettings{}));
    EXPECT_EQ(keysIn(deliveryTestUpToMarker(approve)), 0) << "an approve client was sent project keys";
}

// --- model workers

HostServingClientProfile deliveryTestWorker(DeviceScope scope) {
    // Scope is the only part that varies between workers, so whether one registers depends on that
    // alone. The chip name is looked for again in the profile the store receives.
    WireClientCapabilities caps;
    caps.canProvideIntelligence = true;
    caps.intelligenceProfile =
        IntelligenceWorkerProfile(IntelligenceDeviceClass::desktop(), std::string("M9"));
    return {.scope = scope, .kind = PeerKind::mac(), .caps = caps};
}

TEST_F(HostDeliveries, AWorkerRegistersOnceAndTheStoresJobsReachIt) {
    // Offers the same capability as the worker but at view scope, and connects first, so a
    // registration of its own would show up in the count below.
    HostServingClient& viewer = connect(deliveryTestWorker(DeviceScope::view));
    HostServingClient& worker = connect(deliveryTestWorker(DeviceScope::approve));
    ASSERT_TRUE(rig.bridge->waitForCalls("intelligenceWorkerConnected"));
    // waitForCalls returns at the first registration. The pause gives an unwanted second one time
    // to appear before the calls are counted.
    std::this_thread::sleep_for(100ms);
    const auto registrations = rig.bridge->calls("intelligenceWorkerConnected");
    ASSERT_EQ(registrations.size(), 1u);
    const testing::BridgeCall& registration = registrations.front();
    // The store is given the device ID, a second identifier that must not be empty, the worker's
    // profile and an operation for sending it jobs. The two identifiers are compared again when
    // the connection ends.
    EXPECT_EQ(registration.arg<std::string>(0), worker.deviceID);
    EXPECT_FALSE(registration.arg<std::string>(1).empty());
    EXPECT_EQ(registration.arg<IntelligenceWorkerProfile>(2).chip, std::optional<std::string>("M9"));

    // The store hands the worker a job through the send operation it was given.
    auto send = registration.arg<SyncHostBridge::SendIntelligenceRequest>(3);
    WireIntelligenceRequest job;
    job.id = "job-1";
    rig.run(send(job));
    // The fixture's connect has drained the greeting messages, so the next one to arrive should be
    // the job.
    std::optional<HostMsg> got = worker.next();
    ASSERT_TRUE(got && got->is<HostMsg::IntelligenceRequest>());
    EXPECT_EQ(got->payloadIf<HostMsg::IntelligenceRequest>()->intelligence.id, "job-1");
    EXPECT_TRUE(viewer.drain(100ms).empty());

    // Once the connection has gone the operation does nothing, and the store hears of the end
    // under the same pair of identifiers.
    worker.disconnect();
    ASSERT_TRUE(rig.bridge->waitForCalls("intelligenceWorkerDisconnected"));
    const testing::BridgeCall ended = rig.bridge->last("intelligenceWorkerDisconnected");
    EXPECT_EQ(ended.arg<std::string>(0), worker.deviceID);
    // The same second identifier as at registration, so the store can tell which registration has
    // ended and not just which device.
    EXPECT_EQ(ended.arg<std::string>(1), registration.arg<std::string>(1));
    // There is no client left to receive this, so the check is that the operation runs to its end
    // without failing.
    rig.run(send(job));
}

// Holds the store inside the registration call while the client leaves, to show that the
// withdrawal waits for it. A store told of the end first could be left with a worker that is
// already gone.
TEST_F(HostDeliveries, AWorkerThatLeavesAtOnceIsWithdrawnOnlyAfterTheStoreTookItsRegistration) {
    // Set before the client connects, or the registration could pass through before the hold
    // applies. The call is recorded although it is held, which is why waitForCalls below can
    // return.
    rig.bridge->hold("intelligenceWorkerConnected");
    HostServingClient& worker = rig.connect(deliveryTestWorker(DeviceScope::control));
    ASSERT_TRUE(rig.bridge->waitForCalls("intelligenceWorkerConnected"));
    worker.disconnect();
    ASSERT_TRUE(rig.waitRegistered(worker.deviceID, false));
    // The host has already dropped the connection at this point, so a withdrawal that didn't wait
    // for the registration would have time to show before the count is taken.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.bridge->count("intelligenceWorkerDisconnected"), 0u);

    rig.bridge->release("intelligenceWorkerConnected");
    ASSERT_TRUE(rig.bridge->waitForCalls("intelligenceWorkerDisconnected"));
    // Other bridge calls are filtered out, leaving exactly one registration followed by one
    // withdrawal. A repeated call would fail the comparison as surely as a swapped pair.
    std::vector<std::string> order;
    for (const std::string& name : rig.bridge->callNames())
        if (name.starts_with("intelligenceWorker")) order.push_back(name);
    EXPECT_EQ(order,
              (std::vector<std::string>{"intelligenceWorkerConnected", "intelligenceWorkerDisconnected"}));
}

} // namespace
} // namespace morvane
