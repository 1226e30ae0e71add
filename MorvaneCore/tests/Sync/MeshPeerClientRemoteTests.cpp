/*
 * Drives a MeshPeerClient against scripted hosts through what a caller asks of another computer:
 * following a chat, sending commands, fetching transcripts and opening transfer channels. A test
 * usually links a host through the rig, makes its request, waits until the host has received it,
 * lets the host answer and then reads the returned stream. The helpers turn updates into short
 * strings, so one comparison checks kind, order and key value together. Messages cross the link
 * asynchronously, so a check that something did not arrive needs a wait or a barrier before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "Support/ThreadLoop.h"
#include "SyncSupport/ConsumeScriptedHost.h"
#include "SyncSupport/PeerRemoteRig.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

using RemoteUpdate = PeerClient::RemoteSessionUpdate;
using FetchUpdate = PeerClient::TranscriptFetchUpdate;

// Visits the variant with one overload per alternative and no generic fallback, so an alternative
// without a matching overload fails to compile here.
std::string remoteUpdateText(const RemoteUpdate& update) {
    struct Describe {
        std::string operator()(const SessionSnapshot& s) const {
            return "snapshot " + s.summary.sessionID.rawValue();
        }
        // The text holds the count and not the chat, so tests give batches different sizes to tell
        // them apart.
        std::string operator()(const RemoteUpdate::Events& e) const {
            return "events " + std::to_string(e.events.size());
        }
        std::string operator()(const ApprovalRequest& r) const {
            return "approvalRequested " + r.id.rawValue();
        }
        std::string operator()(const ApprovalResolved& r) const {
            return "approvalResolved " + r.id.rawValue();
        }
        std::string operator()(const RemoteUpdate::ToolSummaries& t) const {
            return "toolSummaries " + std::to_string(t.lines.size());
        }
        std::string operator()(const RemoteUpdate::Reverted& r) const {
            return "reverted " + std::to_string(r.throughSeq);
        }
        std::string operator()(const RemoteUpdate::Disconnected&) const { return "disconnected"; }
    };
    return std::visit(Describe{}, update.value);
}

// The request ID is not part of the text, so an answer routed to the wrong fetch shows up as an
// unexpected line in that stream.
std::string fetchUpdateText(const FetchUpdate& update) {
    struct Describe {
        std::string operator()(const TranscriptChunk& c) const {
            return "chunk " + std::to_string(c.batchIndex);
        }
        std::string operator()(const TranscriptFetchComplete& c) const {
            return "complete " + std::to_string(c.throughSeq);
        }
        std::string operator()(const TranscriptUnavailable& u) const {
            return "unavailable " + u.reason.rawValue();
        }
        std::string operator()(const FetchUpdate::Disconnected&) const { return "disconnected"; }
    };
    return std::visit(Describe{}, update.value);
}

// The replies from the host show the transfer ID; the disconnected one has no transfer to name and
// shows its reason instead.
std::string transferReplyText(const TransferReply& reply) {
    struct Describe {
        std::string operator()(const TransferAccept& a) const { return "accept " + a.transferID; }
        std::string operator()(const TransferReject& r) const { return "reject " + r.transferID; }
        std::string operator()(const TransferReply::Ready& r) const { return "ready " + r.transferID; }
        std::string operator()(const TransferReply::Committed& c) const {
            return "committed " + c.transferID;
        }
        std::string operator()(const TransferChunkAck& a) const { return "chunkAck " + a.transferID; }
        std::string operator()(const TransferReply::Disconnected& d) const {
            return "disconnected " + d.reason;
        }
    };
    return std::visit(Describe{}, reply.value);
}

// Everything a stream yields until it ends, as text.
template <class Stream, class Describe>
std::vector<std::string> remoteDrain(PeerRemoteRig& rig, Stream& stream, Describe describe) {
    // Returns only once next() gives nullopt, so the caller must already have caused the stream to
    // end. An empty result means that it ended without a closing element.
    std::vector<std::string> seen;
    while (auto update = rig.run(stream.next()))
        seen.push_back(describe(*update));
    return seen;
}

// For streams that stay open: reads at most count updates and leaves later ones unread, so a
// surplus update is noticed only if it comes among the first count or in a later read. A stream
// that ends early gives a shorter list, and the caller's comparison fails.
template <class Stream, class Describe>
std::vector<std::string> remoteTake(PeerRemoteRig& rig, Stream& stream, std::size_t count,
                                    Describe describe) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < count; ++i) {
        auto update = rig.run(stream.next());
        if (!update) break;
        seen.push_back(describe(*update));
    }
    return seen;
}

// The events are default ones apart from their chat, which matches the batch's own.
EventBatch remoteBatch(const std::string& session, std::size_t events) {
    EventBatch batch;
    batch.sessionID = SessionID(session);
    batch.events.resize(events);
    for (AgentEvent& event : batch.events)
        event.sessionID = batch.sessionID;
    return batch;
}

// The chat is fixed to S, so two fetches of that chat can be told apart by the request ID alone.
TranscriptChunk remoteChunk(const std::string& requestID, std::int64_t index) {
    TranscriptChunk chunk;
    chunk.requestID = requestID;
    chunk.sessionID = SessionID("S");
    chunk.batchIndex = index;
    return chunk;
}

// Names chat S even when it answers the "barrier" fetch of remoteBarrier; that works because the
// client matches the request ID.
TranscriptFetchComplete remoteComplete(const std::string& requestID, std::uint64_t throughSeq) {
    TranscriptFetchComplete complete;
    complete.requestID = requestID;
    complete.sessionID = SessionID("S");
    complete.throughSeq = throughSeq;
    return complete;
}

// Everything the host sent before this returns has been applied by the client: the host answers
// a transcript fetch last, on the same link.
void remoteBarrier(PeerRemoteRig& rig, ConsumeScriptedHost& host) {
    // A test may have sent fetches of its own, so the count is taken first. With 2 already
    // received, the wait is for the third, and back() below is then this call's fetch, provided no
    // other one to this host is still on its way.
    const std::size_t before = receivedOf<ClientMsg::FetchTranscript>(host).size();
    // The host must be linked with canSyncTranscripts set. Otherwise the client sends nothing and
    // the wait below runs out.
    auto stream = rig.run(rig.peer.client->fetchTranscript(SessionID("barrier"), 0, host.deviceID()));
    ASSERT_TRUE(waitForCount<ClientMsg::FetchTranscript>(host, before + 1));
    const std::string requestID = receivedOf<ClientMsg::FetchTranscript>(host).back().fetch.requestID;
    host.send(HostMsg::transcriptFetchComplete(remoteComplete(requestID, 0)));
    // The guarantee covers this one link; what another host has sent may still be in transit.
    EXPECT_EQ(remoteDrain(rig, *stream, fetchUpdateText), (std::vector<std::string>{"complete 0"}));
}

} // namespace

// A host without a live link: nothing is sent, nothing waits, nothing is left behind.
TEST(PeerRemoteOffline, EveryRequestAnswersAtOnce) {
    PeerRemoteRig rig;
    MeshPeerClient& client = *rig.peer.client;
    const std::string offline = "not-linked";

    auto session = rig.run(client.openRemoteSession(SessionID("S"), offline, 3));
    // The chat stream ends empty, while the transcript stream below first yields disconnected, so
    // readers of the two cannot rely on the same ending.
    EXPECT_EQ(rig.run(session->next()), std::nullopt) << "ends without an element";
    auto fetch = rig.run(client.fetchTranscript(SessionID("S"), 0, offline));
    EXPECT_EQ(remoteDrain(rig, *fetch, fetchUpdateText), (std::vector<std::string>{"disconnected"}));
    EXPECT_FALSE(rig.run(client.sendCommand(ClientMsg::interrupt(SessionID("S")), offline)));
    rig.run(client.sendRemoteInput(AgentInput::ofText("hi"), SessionID("S"), offline));
    rig.run(client.respondRemoteApproval(ApprovalID("A"), Decision::Deny{}, offline));
    EXPECT_FALSE(rig.run(client.canTransfer(offline)));
    EXPECT_EQ(rig.run(client.openTransferChannel(offline)), std::nullopt);
    // nullopt says that no host answered, which an empty list of heads would not. The blob fetches
    // below return an empty collection instead.
    EXPECT_EQ(rig.run(client.fetchDavevaHeads(std::nullopt, offline)), std::nullopt);
    EXPECT_TRUE(rig.run(client.fetchDavevaManifests({"m"}, "P", offline)).empty());
    EXPECT_TRUE(rig.run(client.fetchDavevaShards({"s"}, "P", offline)).empty());
    EXPECT_EQ(rig.run(client.davevaLockAcquire("P", "D", "S", {"a"}, offline, [] {})), std::nullopt);
    EXPECT_FALSE(rig.run(client.davevaLockRelease("P", "D", "S", std::nullopt, {}, offline)));

    // The five counters are added up, so a single entry left in any of them fails the check.
    const auto pending = rig.pending();
    EXPECT_EQ(pending.fetches + pending.heads + pending.blobs + pending.locks + pending.transfers, 0u);
    EXPECT_FALSE(pending.followsChat);
}

// Only the followed chat's updates from its own host reach its stream; a resolved approval of
// that host does whatever its chat, and the end of the link ends the stream.
TEST(PeerRemoteSession, FollowedChatSeesOnlyItsOwnUpdates) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything(), "Studio");
    auto laptop = rig.link(PeerRemoteRig::servingEverything(), "Laptop");

    auto stream = rig.run(rig.peer.client->openRemoteSession(SessionID("S"), studio->deviceID(), 7));
    ASSERT_TRUE(waitForCount<ClientMsg::SubscribeCase>(*studio, 1));
    const Subscribe subscribe = receivedOf<ClientMsg::SubscribeCase>(*studio).front();
    EXPECT_EQ(subscribe.sessionID, SessionID("S"));
    EXPECT_EQ(subscribe.sinceSeq, std::optional<std::uint64_t>(7));
    EXPECT_EQ(subscribe.verbosity, Verbosity::full);

    // The same chat's name on another host is another chat.
    laptop->send(HostMsg::events(remoteBatch("S", 1)));
    // Without this wait the laptop's batch could still be in transit when the stream is read, and
    // its absence would prove nothing.
    remoteBarrier(rig, *laptop);

    ApprovalResolved resolved;
    resolved.id = ApprovalID("A-other-chat");
    SessionSnapshot snapshot;
    snapshot.summary.sessionID = SessionID("S");
    ToolSummaryBatch otherLines;
    otherLines.sessionID = SessionID("T");
    otherLines.summaries.resize(1);
    TranscriptReverted reverted;
    reverted.sessionID = SessionID("S");
    reverted.throughSeq = 12;

    // The two messages for chat T go first. If the client let one through, "events 1" or
    // "toolSummaries 1" would take one of the four places read below and the comparison would
    // fail.
    studio->send(HostMsg::events(remoteBatch("T", 1)));
    studio->send(HostMsg::toolSummaries(otherLines));
    studio->send(HostMsg::approvalResolved(resolved));
    studio->send(HostMsg::events(remoteBatch("S", 2)));
    studio->send(HostMsg::snapshot(snapshot));
    studio->send(HostMsg::transcriptReverted(reverted));
    EXPECT_EQ(
        remoteTake(rig, *stream, 4, remoteUpdateText),
        (std::vector<std::string>{"approvalResolved A-other-chat", "events 2", "snapshot S", "reverted 12"}));

    rig.drop(studio);
    EXPECT_EQ(remoteDrain(rig, *stream, remoteUpdateText), (std::vector<std::string>{"disconnected"}));
    // The end of the link clears the followed chat by itself, without a call to
    // closeRemoteSession.
    EXPECT_FALSE(rig.pending().followsChat);
}

// Follows S1 and then S2 on the same host: the second open ends the first stream, and the close
// applies to S2 alone.
TEST(PeerRemoteSession, OneChatIsFollowedAtATime) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    MeshPeerClient& client = *rig.peer.client;

    auto first = rig.run(client.openRemoteSession(SessionID("S1"), studio->deviceID(), std::nullopt));
    auto second = rig.run(client.openRemoteSession(SessionID("S2"), studio->deviceID(), std::nullopt));
    EXPECT_EQ(rig.run(first->next()), std::nullopt) << "replaced without a disconnected element";

    rig.run(client.closeRemoteSession());
    EXPECT_EQ(rig.run(second->next()), std::nullopt);
    rig.run(client.closeRemoteSession()); // nothing is followed: nothing happens
    ASSERT_TRUE(waitForCount<ClientMsg::Unsubscribe>(*studio, 1));
    // Makes one more round trip before the counts are read, so that both subscribes and a surplus
    // unsubscribe have had time to arrive.
    remoteBarrier(rig, *studio);

    std::vector<std::string> subscribed;
    for (const Subscribe& s : receivedOf<ClientMsg::SubscribeCase>(*studio))
        subscribed.push_back(s.sessionID.rawValue());
    std::sort(subscribed.begin(), subscribed.end()); // the two sends are not ordered
    EXPECT_EQ(subscribed, (std::vector<std::string>{"S1", "S2"}));
    const auto unsubscribed = receivedOf<ClientMsg::Unsubscribe>(*studio);
    ASSERT_EQ(unsubscribed.size(), 1u) << "the replaced chat's host is not told";
    EXPECT_EQ(unsubscribed.front().sessionID, SessionID("S2"));
}

// Commands, user turns and approval answers from one task reach the host in their order; a
// command counts as handed over once the link took it.
TEST(PeerRemoteSession, CommandsKeepTheirOrder) {
    // Subscribes and fetches may overtake one another on their way out; the three calls below must
    // arrive in the order they were made.
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    MeshPeerClient& client = *rig.peer.client;

    EXPECT_TRUE(rig.run(client.sendCommand(ClientMsg::interrupt(SessionID("S")), studio->deviceID())));
    rig.run(client.sendRemoteInput(AgentInput::ofText("next"), SessionID("S"), studio->deviceID()));
    rig.run(client.respondRemoteApproval(ApprovalID("A"), Decision::Deny{}, studio->deviceID()));
    // The approval answer is sent last, so once it is there the two before it should be as well.
    ASSERT_TRUE(waitForCount<ClientMsg::ApprovalRespond>(*studio, 1));

    std::vector<std::string> tags;
    // The client also sends requests of its own at the welcome, such as listSessions, so the other
    // tags are filtered out.
    for (const std::string& tag : studio->receivedTags())
        if (tag == "interrupt" || tag == "sendInput" || tag == "approvalRespond") tags.push_back(tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"interrupt", "sendInput", "approvalRespond"}));
    EXPECT_EQ(receivedOf<ClientMsg::SendInput>(*studio).front().sessionID, SessionID("S"));
    EXPECT_EQ(receivedOf<ClientMsg::ApprovalRespond>(*studio).front().approvalID, ApprovalID("A"));
}

// The link is live here, yet the fetch ends with disconnected: the client decides from the host's
// capabilities and sends no request.
TEST(PeerRemoteTranscript, HostWithoutTranscriptSyncIsNotAsked) {
    PeerRemoteRig rig;
    WireCapabilities noTranscripts = PeerRemoteRig::servingEverything();
    noTranscripts.canSyncTranscripts = false;
    auto studio = rig.link(noTranscripts);

    auto stream = rig.run(rig.peer.client->fetchTranscript(SessionID("S"), 0, studio->deviceID()));
    EXPECT_EQ(remoteDrain(rig, *stream, fetchUpdateText), (std::vector<std::string>{"disconnected"}));
    // A later command gives a wrongly sent fetch time to arrive before the list is checked.
    // remoteBarrier cannot do this here, as it needs a host that syncs transcripts.
    EXPECT_TRUE(rig.run(rig.peer.client->sendCommand(ClientMsg::listPeers(), studio->deviceID())));
    ASSERT_TRUE(studio->waitForTag("listPeers"));
    EXPECT_TRUE(receivedOf<ClientMsg::FetchTranscript>(*studio).empty());
}

// Answers find their fetch by request ID alone; the end of one fetch leaves the other open.
TEST(PeerRemoteTranscript, TwoFetchesKeepTheirOwnAnswers) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    MeshPeerClient& client = *rig.peer.client;

    // Both fetches ask the same host for the same chat, so neither of these can separate the
    // answers.
    auto first = rig.run(client.fetchTranscript(SessionID("S"), 0, studio->deviceID()));
    auto second = rig.run(client.fetchTranscript(SessionID("S"), 41, studio->deviceID()));
    ASSERT_TRUE(waitForCount<ClientMsg::FetchTranscript>(*studio, 2));
    const auto asked = receivedOf<ClientMsg::FetchTranscript>(*studio);
    // The two sends are not ordered: tell them apart by what they ask.
    const TranscriptFetch& fromStart = asked[0].fetch.afterSeq == 0 ? asked[0].fetch : asked[1].fetch;
    // The mirror of the choice above: if asked[0] starts at 0, this is asked[1], otherwise
    // asked[0]. Both references point into asked, which has to outlive them.
    const TranscriptFetch& fromLater = asked[0].fetch.afterSeq == 0 ? asked[1].fetch : asked[0].fetch;
    EXPECT_NE(fromStart.requestID, fromLater.requestID);
    EXPECT_EQ(fromLater.afterSeq, 41u);
    EXPECT_EQ(fromLater.formatVersion, 1);
    EXPECT_EQ(fromStart.formatVersion, 1);

    TranscriptUnavailable refused;
    refused.requestID = fromLater.requestID;
    refused.sessionID = SessionID("S");
    refused.reason = TranscriptUnavailable::Reason::archived();
    // The answers are interleaved. The first fetch ends at 90 while the second still has a chunk
    // and its refusal to come, and the chunk for an unknown request must show in neither stream.
    studio->send(HostMsg::transcriptChunk(remoteChunk(fromLater.requestID, 0)));
    studio->send(HostMsg::transcriptChunk(remoteChunk(fromStart.requestID, 0)));
    studio->send(HostMsg::transcriptFetchComplete(remoteComplete(fromStart.requestID, 90)));
    studio->send(HostMsg::transcriptChunk(remoteChunk("no-such-request", 0)));
    studio->send(HostMsg::transcriptChunk(remoteChunk(fromLater.requestID, 1)));
    studio->send(HostMsg::transcriptUnavailable(refused));

    EXPECT_EQ(remoteDrain(rig, *first, fetchUpdateText),
              (std::vector<std::string>{"chunk 0", "complete 90"}));
    EXPECT_EQ(remoteDrain(rig, *second, fetchUpdateText),
              (std::vector<std::string>{"chunk 0", "chunk 1", "unavailable archived"}));
    // A completion and a refusal both have to remove their fetch from the pending ones.
    EXPECT_EQ(rig.pending().fetches, 0u);
}

TEST(PeerRemoteTranscript, LinkEndEndsItsFetchesOnly) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything(), "Studio");
    auto laptop = rig.link(PeerRemoteRig::servingEverything(), "Laptop");
    MeshPeerClient& client = *rig.peer.client;

    auto onStudio = rig.run(client.fetchTranscript(SessionID("S"), 0, studio->deviceID()));
    auto onLaptop = rig.run(client.fetchTranscript(SessionID("S"), 0, laptop->deviceID()));
    // Both requests must have reached their hosts before the drop, so that it meets two fetches
    // that are truly waiting.
    ASSERT_TRUE(waitForCount<ClientMsg::FetchTranscript>(*studio, 1));
    ASSERT_TRUE(waitForCount<ClientMsg::FetchTranscript>(*laptop, 1));
    rig.drop(studio);
    EXPECT_EQ(remoteDrain(rig, *onStudio, fetchUpdateText), (std::vector<std::string>{"disconnected"}));
    // The one left is the laptop's. Zero would mean that the drop had reached beyond its own host.
    EXPECT_EQ(rig.pending().fetches, 1u);

    const std::string laptopRequest = receivedOf<ClientMsg::FetchTranscript>(*laptop).front().fetch.requestID;
    laptop->send(HostMsg::transcriptFetchComplete(remoteComplete(laptopRequest, 5)));
    EXPECT_EQ(remoteDrain(rig, *onLaptop, fetchUpdateText), (std::vector<std::string>{"complete 5"}));
}

// A live host that never answers must not hold a fetch open for as long as the link lasts;
// a host that keeps sending chunks is not cut off, however long the whole fetch takes.
TEST(PeerRemoteTranscript, SilenceEndsAFetchButChunksKeepItAlive) {
    // The 700 ms are how long a fetch may go unanswered. The elapsed time is checked against 600
    // ms, which leaves 100 ms of slack for timers.
    PeerRemoteRig rig(std::chrono::milliseconds(700));
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    MeshPeerClient& client = *rig.peer.client;

    const auto askedAt = std::chrono::steady_clock::now();
    auto silent = rig.run(client.fetchTranscript(SessionID("S"), 0, studio->deviceID()));
    EXPECT_EQ(remoteDrain(rig, *silent, fetchUpdateText), (std::vector<std::string>{"disconnected"}));
    EXPECT_GE(std::chrono::steady_clock::now() - askedAt, std::chrono::milliseconds(600));
    EXPECT_EQ(rig.pending().fetches, 0u);

    auto steady = rig.run(client.fetchTranscript(SessionID("S"), 0, studio->deviceID()));
    // The silent fetch was received by this host too, so the steady one is the second, and back()
    // picks it.
    ASSERT_TRUE(waitForCount<ClientMsg::FetchTranscript>(*studio, 2));
    const std::string requestID = receivedOf<ClientMsg::FetchTranscript>(*studio).back().fetch.requestID;
    std::vector<std::string> expected;
    for (int index = 0; index < 8; ++index) { // 8 × 150 ms is well past the window
        studio->send(HostMsg::transcriptChunk(remoteChunk(requestID, index)));
        expected.push_back("chunk " + std::to_string(index));
        // Each gap of 150 ms is far below the 700 ms window, while eight of them make 1200 ms. If
        // the window ran from the request and not from the latest chunk, the fetch would be cut
        // after chunk 4, sent at about 600 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    studio->send(HostMsg::transcriptFetchComplete(remoteComplete(requestID, 8)));
    expected.push_back("complete 8");
    // Nothing has been read until now, so the stream must also have kept the unread chunks in
    // order.
    EXPECT_EQ(remoteDrain(rig, *steady, fetchUpdateText), expected);
}

// Destroying the stream is how a caller gives up a fetch; the host sends nothing here.
TEST(PeerRemoteTranscript, LettingGoOfTheStreamAbandonsTheFetch) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    auto stream = rig.run(rig.peer.client->fetchTranscript(SessionID("S"), 0, studio->deviceID()));
    // Checked before the reset, so that the zero afterwards cannot come from a fetch that was
    // never registered.
    ASSERT_EQ(rig.pending().fetches, 1u);
    stream.reset();
    // The abandon is posted to the client's strand.
    eventually([&] { return rig.pending().fetches == 0; }, 60s, 5ms);
    // The wait above does not report its result, so this line gives the verdict.
    EXPECT_EQ(rig.pending().fetches, 0u);
}

// The transfer channel hears its own host's replies in order, survives a dropped link until it
// is closed, and is replaced by a second channel to the same host.
TEST(PeerRemoteTransfer, ChannelFollowsItsHostsLink) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything(), "Studio");
    auto laptop = rig.link(PeerRemoteRig::servingEverything(), "Laptop");
    MeshPeerClient& client = *rig.peer.client;

    EXPECT_TRUE(rig.run(client.canTransfer(studio->deviceID())));
    auto replaced = rig.run(client.openTransferChannel(studio->deviceID()));
    ASSERT_TRUE(replaced.has_value());
    // A second open for the same host gives a new channel and does not share the first, whose
    // holder hears nullopt.
    auto channel = rig.run(client.openTransferChannel(studio->deviceID()));
    ASSERT_TRUE(channel.has_value());
    EXPECT_EQ(rig.run(replaced->replies()->next()), std::nullopt) << "the earlier channel ends";

    TransferOffer offer;
    offer.transferID = "T1";
    rig.run(channel->send(ClientMsg::transferOffer(offer)));
    ASSERT_TRUE(waitForCount<ClientMsg::TransferOfferCase>(*studio, 1));
    EXPECT_EQ(receivedOf<ClientMsg::TransferOfferCase>(*studio).front().offer.transferID, "T1");

    laptop->send(HostMsg::transferReady("from-the-laptop"));
    // If the laptop's reply were routed to this channel, it would stand ahead of "accept T1" in
    // the list below.
    remoteBarrier(rig, *laptop);
    TransferAccept accept;
    accept.transferID = "T1";
    TransferChunkAck ack;
    ack.transferID = "T1";
    TransferReject reject;
    reject.transferID = "T1";
    studio->send(HostMsg::transferAccept(accept));
    studio->send(HostMsg::transferChunkAck(ack));
    studio->send(HostMsg::transferReady("T1"));
    studio->send(HostMsg::transferCommitted("T1"));
    studio->send(HostMsg::transferReject(reject));
    auto replies = channel->replies();
    EXPECT_EQ(replies, channel->replies()) << "one stream per channel";
    EXPECT_EQ(
        remoteTake(rig, *replies, 5, transferReplyText),
        (std::vector<std::string>{"accept T1", "chunkAck T1", "ready T1", "committed T1", "reject T1"}));

    rig.drop(studio);
    EXPECT_EQ(remoteTake(rig, *replies, 1, transferReplyText),
              (std::vector<std::string>{"disconnected connection to the other computer dropped"}));
    EXPECT_FALSE(rig.run(client.canTransfer(studio->deviceID()))) << "known capabilities, but not connected";
    EXPECT_EQ(rig.pending().transfers, 1u) << "kept until its owner closes it";
    // Sending without a link is no error for the caller: the failure comes back as another
    // disconnected reply, with its own reason, on the stream that is still open.
    rig.run(channel->send(ClientMsg::transferCommit("T1")));
    EXPECT_EQ(remoteTake(rig, *replies, 1, transferReplyText),
              (std::vector<std::string>{"disconnected the other computer is offline"}));
    // Closing goes by host ID and works without a live link; it ends the stream with no further
    // element.
    rig.run(client.closeTransferChannel(studio->deviceID()));
    EXPECT_EQ(rig.run(replies->next()), std::nullopt);
    EXPECT_EQ(rig.pending().transfers, 0u);
}

// The reverse of the dropped link above: the host is connected but lacks the capability. Either
// one alone makes canTransfer false.
TEST(PeerRemoteTransfer, HostThatTakesNoTransfersCannotBeChosen) {
    PeerRemoteRig rig;
    WireCapabilities noTransfers = PeerRemoteRig::servingEverything();
    noTransfers.canReceiveSessionTransfer = false;
    auto studio = rig.link(noTransfers);
    EXPECT_FALSE(rig.run(rig.peer.client->canTransfer(studio->deviceID())));
}

// Stopping leaves no reader waiting: each open stream hears why and ends.
TEST(PeerRemoteTransfer, StopEndsEveryOpenStream) {
    PeerRemoteRig rig;
    auto studio = rig.link(PeerRemoteRig::servingEverything());
    MeshPeerClient& client = *rig.peer.client;

    auto channel = rig.run(client.openTransferChannel(studio->deviceID()));
    ASSERT_TRUE(channel.has_value());
    auto fetch = rig.run(client.fetchTranscript(SessionID("S"), 0, studio->deviceID()));
    auto chat = rig.run(client.openRemoteSession(SessionID("S"), studio->deviceID(), std::nullopt));
    // The streams are read only after stop() has run, so their closing elements must still be
    // readable then. The followed chat gets a disconnected here, unlike after closeRemoteSession,
    // which ends it without one.
    rig.run(client.stop());

    auto replies = channel->replies();
    EXPECT_EQ(remoteDrain(rig, *replies, transferReplyText),
              (std::vector<std::string>{"disconnected mesh stopped"}));
    EXPECT_EQ(remoteDrain(rig, *fetch, fetchUpdateText), (std::vector<std::string>{"disconnected"}));
    EXPECT_EQ(remoteDrain(rig, *chat, remoteUpdateText), (std::vector<std::string>{"disconnected"}));
}
