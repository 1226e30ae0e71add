// What a client pulls from a running host over a real link: Daveva manifests and shards (the
// shard window and its acknowledgements), transcripts in chunks with their completion, and the
// cast catch-up of a subscription, each with the refusals a client must be able to rely on.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/TranscriptChunk.h"
#include "SyncSupport/HostServingRig.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::HostServingClient;
using testing::HostServingRig;

const std::string fetchTestProject = "5F0C3B6A-1D2E-4F70-8A9B-0C1D2E3F4A5B";
const SessionID fetchTestSession("S-1");

std::string fetchTestBlobID(int i) {
    return "blob-" + std::to_string(i);
}

std::vector<std::string> fetchTestIDs(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(fetchTestBlobID(i));
    return ids;
}

DavevaBlobsFetch fetchTestBlobs(std::string requestID, std::vector<std::string> ids,
                                std::int64_t format = 1) {
    return DavevaBlobsFetch{std::move(requestID), fetchTestProject, std::move(ids), format};
}

// One reply to a blob request, as the test compares it: the id (empty for a whole-request
// refusal), whether it carried data, and the refusal's reason.
struct FetchTestBlobReply {
    std::string requestID;
    std::string id;
    bool data = false;
    std::optional<DavevaBlobUnavailable::Reason> refusal;
    friend bool operator==(const FetchTestBlobReply&, const FetchTestBlobReply&) = default;
};

std::optional<FetchTestBlobReply> fetchTestBlobReply(const HostMsg& message) {
    for (const auto* data :
         {message.payloadIf<HostMsg::DavevaManifestData>(), message.payloadIf<HostMsg::DavevaShardData>()})
        if (data)
            return FetchTestBlobReply{data->davevaBlob.requestID, data->davevaBlob.id, true, std::nullopt};
    for (const auto* refused : {message.payloadIf<HostMsg::DavevaManifestUnavailable>(),
                                message.payloadIf<HostMsg::DavevaShardUnavailable>()})
        if (refused)
            return FetchTestBlobReply{refused->davevaUnavailable.requestID,
                                      refused->davevaUnavailable.id.value_or(""), false,
                                      refused->davevaUnavailable.reason};
    return std::nullopt;
}

// The blob replies that arrive within a short window; anything else is a failure.
std::vector<FetchTestBlobReply> fetchTestBlobReplies(HostServingClient& client,
                                                     std::chrono::milliseconds within = 400ms) {
    std::vector<FetchTestBlobReply> replies;
    for (const HostMsg& message : client.drain(within)) {
        std::optional<FetchTestBlobReply> reply = fetchTestBlobReply(message);
        EXPECT_TRUE(reply) << "unexpected " << message.tag();
        if (reply) replies.push_back(*reply);
    }
    return replies;
}

FetchTestBlobReply fetchTestHeld(const std::string& request, int i) {
    return {request, fetchTestBlobID(i), true, {}};
}
FetchTestBlobReply fetchTestMissing(const std::string& request, int i) {
    return {request, fetchTestBlobID(i), false, DavevaBlobUnavailable::Reason::notHeld};
}

class HostFetches : public ::testing::Test {
protected:
    HostFetches() : client(rig.connect()) { client.drain(200ms); }

    void holdManifests(const std::vector<int>& held) {
        rig.bridge->update([&](testing::RecordingBridge& b) {
            for (int i : held)
                b.manifestBlobs[fetchTestBlobID(i)] = {std::uint8_t(i)};
        });
    }
    void holdShards(int from, int to) {
        rig.bridge->update([&](testing::RecordingBridge& b) {
            for (int i = from; i < to; ++i)
                b.shardBlobs[fetchTestBlobID(i)] = {std::uint8_t(i)};
        });
    }
    void ack(const std::string& request, int count) {
        client.send(ClientMsg::davevaShardAck(
            DavevaShardAck{request, std::vector<std::string>(std::size_t(count), "x")}));
    }

    HostServingRig rig;
    HostServingClient& client;
};

TEST_F(HostFetches, AManifestRequestAnswersItsFirst64IdentifiersInOrder) {
    std::vector<int> held;
    for (int i = 0; i < 70; i += 2)
        held.push_back(i);
    holdManifests(held);
    client.send(ClientMsg::fetchDavevaManifests(fetchTestBlobs("M-1", fetchTestIDs(70))));

    std::vector<FetchTestBlobReply> expected;
    for (int i = 0; i < 64; ++i)
        expected.push_back(i % 2 == 0 ? fetchTestHeld("M-1", i) : fetchTestMissing("M-1", i));
    EXPECT_EQ(fetchTestBlobReplies(client, 600ms), expected);
}

TEST_F(HostFetches, ShardsGoOutFourAtATimeAndEachAcknowledgementReopensTheWindow) {
    holdShards(0, 10);
    client.send(ClientMsg::fetchDavevaShards(fetchTestBlobs("S-1", fetchTestIDs(10))));
    EXPECT_EQ(fetchTestBlobReplies(client),
              (std::vector<FetchTestBlobReply>{fetchTestHeld("S-1", 0), fetchTestHeld("S-1", 1),
                                               fetchTestHeld("S-1", 2), fetchTestHeld("S-1", 3)}));

    ack("S-1", 2);
    EXPECT_EQ(fetchTestBlobReplies(client),
              (std::vector<FetchTestBlobReply>{fetchTestHeld("S-1", 4), fetchTestHeld("S-1", 5)}));

    // Counted, never below zero: nine acknowledgements for four outstanding free the whole window.
    ack("S-1", 9);
    EXPECT_EQ(fetchTestBlobReplies(client),
              (std::vector<FetchTestBlobReply>{fetchTestHeld("S-1", 6), fetchTestHeld("S-1", 7),
                                               fetchTestHeld("S-1", 8), fetchTestHeld("S-1", 9)}));

    ack("S-1", 4);
    EXPECT_TRUE(fetchTestBlobReplies(client).empty());
    // An acknowledgement of a request that has no queue (or never had one) is ignored.
    ack("S-1", 1);
    ack("never-asked", 3);
    EXPECT_TRUE(fetchTestBlobReplies(client).empty());
}

TEST_F(HostFetches, ShardRefusalsTakeNoPlaceInTheWindow) {
    // 0 and 4 are missing: the first run sends four shards and both refusals.
    holdShards(1, 4);
    holdShards(5, 8);
    client.send(ClientMsg::fetchDavevaShards(fetchTestBlobs("S-2", fetchTestIDs(8))));
    EXPECT_EQ(fetchTestBlobReplies(client),
              (std::vector<FetchTestBlobReply>{fetchTestMissing("S-2", 0), fetchTestHeld("S-2", 1),
                                               fetchTestHeld("S-2", 2), fetchTestHeld("S-2", 3),
                                               fetchTestMissing("S-2", 4), fetchTestHeld("S-2", 5)}));
    ack("S-2", 4);
    EXPECT_EQ(fetchTestBlobReplies(client),
              (std::vector<FetchTestBlobReply>{fetchTestHeld("S-2", 6), fetchTestHeld("S-2", 7)}));

    // Nothing held at all: every refusal at once.
    client.send(ClientMsg::fetchDavevaShards(
        fetchTestBlobs("S-3", {"gone-1", "gone-2", "gone-3", "gone-4", "gone-5"})));
    std::vector<FetchTestBlobReply> refusals = fetchTestBlobReplies(client);
    ASSERT_EQ(refusals.size(), 5u);
    for (const FetchTestBlobReply& reply : refusals)
        EXPECT_EQ(reply.refusal, DavevaBlobUnavailable::Reason::notHeld) << reply.id;
}

TEST_F(HostFetches, ARepeatedShardRequestReplacesItsQueueAndWindow) {
    holdShards(0, 10);
    client.send(ClientMsg::fetchDavevaShards(fetchTestBlobs("S-4", fetchTestIDs(10))));
    EXPECT_EQ(fetchTestBlobReplies(client).size(), 4u);
    // Same request identifier: the four outstanding shards no longer count.
    client.send(ClientMsg::fetchDavevaShards(
        fetchTestBlobs("S-4", {fetchTestBlobID(7), fetchTestBlobID(8), fetchTestBlobID(9)})));
    EXPECT_EQ(fetchTestBlobReplies(client),
              (std::vector<FetchTestBlobReply>{fetchTestHeld("S-4", 7), fetchTestHeld("S-4", 8),
                                               fetchTestHeld("S-4", 9)}));
    ack("S-4", 3);
    EXPECT_TRUE(fetchTestBlobReplies(client).empty());
}

TEST_F(HostFetches, AShardRequestQueuesAtMost256Identifiers) {
    holdShards(0, 300);
    client.send(ClientMsg::fetchDavevaShards(fetchTestBlobs("S-5", fetchTestIDs(300))));
    std::size_t received = 0;
    int outstanding = 0;
    while (std::optional<HostMsg> shard = client.next(300ms)) {
        ASSERT_TRUE(shard->is<HostMsg::DavevaShardData>()) << shard->tag();
        ++received;
        if (++outstanding == DavevaFormat::shardAckWindow) {
            ack("S-5", outstanding);
            outstanding = 0;
        }
    }
    EXPECT_EQ(received, 256u);
}

TEST_F(HostFetches, ANewerFormatIsRefusedWholeForDavevaAndTranscriptsAndIgnoredForCasts) {
    client.send(ClientMsg::fetchDavevaManifests(fetchTestBlobs("M-2", fetchTestIDs(3), 2)));
    client.send(ClientMsg::fetchDavevaShards(fetchTestBlobs("S-6", fetchTestIDs(3), 2)));
    ack("S-6", 1); // no queue was made
    EXPECT_EQ(fetchTestBlobReplies(client),
              (std::vector<FetchTestBlobReply>{
                  {"M-2", "", false, DavevaBlobUnavailable::Reason::unsupportedFormat},
                  {"S-6", "", false, DavevaBlobUnavailable::Reason::unsupportedFormat}}));

    client.send(ClientMsg::fetchTranscript(TranscriptFetch{"T-2", fetchTestSession, 0, 2}));
    std::optional<HostMsg> refusal = client.next();
    ASSERT_TRUE(refusal && refusal->is<HostMsg::TranscriptUnavailableCase>());
    EXPECT_EQ(refusal->payloadIf<HostMsg::TranscriptUnavailableCase>()->transcriptUnavailable.reason,
              TranscriptUnavailable::Reason::unsupportedFormat());
    EXPECT_EQ(rig.bridge->count("transcriptEvents"), 0u);

    client.send(ClientMsg::castSubscribe(CastSubscribe{std::nullopt, {}, 2}));
    EXPECT_TRUE(client.drain().empty());
    EXPECT_EQ(rig.bridge->count("castTips"), 0u);
}

// --- transcripts

AgentEvent fetchTestEvent(std::uint64_t seq) {
    AgentEvent event;
    event.sessionID = fetchTestSession;
    event.seq = seq;
    event.kind = AgentEvent::Kind(kind::UserText{TextChunk{"m-" + std::to_string(seq), "hello"}});
    return event;
}

SessionHeader fetchTestHeader() {
    SessionHeader header;
    header.sessionID = fetchTestSession;
    header.worktree = "/work/tree";
    header.createdAt = Date::fromUnixSeconds(1'700'000'000);
    return header;
}

TEST_F(HostFetches, ATranscriptComesInChunksOf500AndEndsWithItsLastSequence) {
    TranscriptEventsAnswer answer{fetchTestHeader(), 3, {}};
    for (std::uint64_t seq = 11; seq <= 1011; ++seq)
        answer.events.push_back(fetchTestEvent(seq));
    rig.bridge->update([&](testing::RecordingBridge& b) { b.transcripts[fetchTestSession] = answer; });

    client.send(ClientMsg::fetchTranscript(TranscriptFetch{"T-1", fetchTestSession, 0, 1}));
    auto replies =
        client.until([](const HostMsg& m) { return m.is<HostMsg::TranscriptFetchCompleteCase>(); });
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 4u);
    const std::vector<std::size_t> sizes{500, 500, 1};
    std::uint64_t nextSeq = 11;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const auto* chunk = (*replies)[k].payloadIf<HostMsg::TranscriptChunkCase>();
        ASSERT_TRUE(chunk) << k;
        EXPECT_EQ(chunk->transcriptChunk.requestID, "T-1");
        EXPECT_EQ(chunk->transcriptChunk.batchIndex, std::int64_t(k));
        ASSERT_EQ(chunk->transcriptChunk.events.size(), sizes[k]);
        EXPECT_EQ(chunk->transcriptChunk.events.front().seq, nextSeq);
        nextSeq += sizes[k];
    }
    const auto& complete =
        replies->back().payloadIf<HostMsg::TranscriptFetchCompleteCase>()->transcriptComplete;
    EXPECT_EQ(complete.throughSeq, 1011u);
    EXPECT_EQ(complete.revertEpoch, std::optional<std::uint64_t>(3));
    ASSERT_TRUE(complete.headerJSON);
    const std::string json(complete.headerJSON->begin(), complete.headerJSON->end());
    EXPECT_EQ(json, fetchTestHeader().encodedForWire());
    EXPECT_EQ(SessionHeader::decodeFromWire(json).worktree, "/work/tree");
}

TEST_F(HostFetches, ATranscriptTailCarriesNoHeaderAndAnEmptyTailOnlyItsCompletion) {
    struct Case {
        std::uint64_t afterSeq;
        int events;
        std::uint64_t throughSeq;
    };
    for (const Case& c : {Case{5, 2, 7}, Case{9, 0, 9}, Case{0, 0, 0}}) {
        TranscriptEventsAnswer answer{fetchTestHeader(), std::nullopt, {}};
        for (int i = 1; i <= c.events; ++i)
            answer.events.push_back(fetchTestEvent(c.afterSeq + std::uint64_t(i)));
        rig.bridge->update([&](testing::RecordingBridge& b) { b.transcripts[fetchTestSession] = answer; });
        client.send(ClientMsg::fetchTranscript(TranscriptFetch{"T-3", fetchTestSession, c.afterSeq, 1}));
        auto replies =
            client.until([](const HostMsg& m) { return m.is<HostMsg::TranscriptFetchCompleteCase>(); });
        ASSERT_TRUE(replies) << c.afterSeq;
        EXPECT_EQ(replies->size(), c.events > 0 ? 2u : 1u) << c.afterSeq;
        const auto& complete =
            replies->back().payloadIf<HostMsg::TranscriptFetchCompleteCase>()->transcriptComplete;
        EXPECT_EQ(complete.throughSeq, c.throughSeq) << c.afterSeq;
        // The header goes only with a fetch from the start.
        EXPECT_EQ(complete.headerJSON.has_value(), c.afterSeq == 0) << c.afterSeq;
        EXPECT_FALSE(complete.revertEpoch);
    }
}

TEST_F(HostFetches, ATranscriptThisHostCannotGiveIsRefusedWithItsReason) {
    client.send(ClientMsg::fetchTranscript(TranscriptFetch{"T-4", SessionID("S-elsewhere"), 0, 1}));
    std::optional<HostMsg> notHeld = client.next();
    ASSERT_TRUE(notHeld && notHeld->is<HostMsg::TranscriptUnavailableCase>());
    const auto& refusal = notHeld->payloadIf<HostMsg::TranscriptUnavailableCase>()->transcriptUnavailable;
    EXPECT_EQ(refusal.requestID, "T-4");
    EXPECT_EQ(refusal.sessionID, SessionID("S-elsewhere"));
    EXPECT_EQ(refusal.reason, TranscriptUnavailable::Reason::notHeld());

    // A store that fails the read still ends the client's request.
    rig.bridge->fail("transcriptEvents", std::runtime_error("disk gone"));
    client.send(ClientMsg::fetchTranscript(TranscriptFetch{"T-5", fetchTestSession, 0, 1}));
    std::optional<HostMsg> failed = client.next();
    ASSERT_TRUE(failed && failed->is<HostMsg::TranscriptUnavailableCase>());
    EXPECT_EQ(failed->payloadIf<HostMsg::TranscriptUnavailableCase>()->transcriptUnavailable.reason,
              TranscriptUnavailable::Reason::internalError());
}

// --- cast catch-up

CastTip fetchTestTip(std::string origin, std::string channel) {
    return CastTip{std::move(origin), std::move(channel), CastMode::stream(), 9, 1};
}

CastCatchUp fetchTestCatchUp(const std::string& origin, const std::string& channel, std::int64_t batch) {
    CastCatchUp catchUp;
    catchUp.originHostID = origin;
    catchUp.channel = channel;
    catchUp.batchIndex = batch;
    return catchUp;
}

class HostCastCatchUp : public ::testing::Test {
protected:
    HostCastCatchUp() {
        WireClientCapabilities caps;
        caps.canCast = true;
        client = &rig.connect({.scope = DeviceScope::view, .kind = PeerKind::iphone(), .caps = caps});
        client->drain(200ms);
        const std::string own = client->deviceID;
        rig.bridge->update([&](testing::RecordingBridge& b) {
            b.tips =
                std::vector<CastTip>{fetchTestTip("mac-a", "activity"), fetchTestTip(own, "activity"),
                                     fetchTestTip("mac-b", "messages"), fetchTestTip("mac-a", "messages")};
            for (const auto& [origin, channel] : {std::pair<std::string, std::string>{"mac-a", "activity"},
                                                  {own, "activity"},
                                                  {"mac-b", "messages"},
                                                  {"mac-a", "messages"}})
                b.catchUps[origin + "|" + channel] = {fetchTestCatchUp(origin, channel, 0),
                                                      fetchTestCatchUp(origin, channel, 1)};
        });
    }

    // The (origin, channel, batch) of every catch-up batch that arrives.
    std::vector<std::string> replayed() {
        std::vector<std::string> got;
        for (const HostMsg& message : client->drain(400ms)) {
            const auto* batch = message.payloadIf<HostMsg::CastCatchUpCase>();
            EXPECT_TRUE(batch) << message.tag();
            if (batch)
                got.push_back(batch->castCatchUp.originHostID + "/" + batch->castCatchUp.channel + "/" +
                              std::to_string(batch->castCatchUp.batchIndex));
        }
        return got;
    }

    HostServingRig rig;
    HostServingClient* client = nullptr;
};

TEST_F(HostCastCatchUp, WithoutAChannelListEveryChannelIsReplayedButTheClientsOwnCasts) {
    client->send(ClientMsg::castSubscribe(CastSubscribe{std::nullopt, {}, 1}));
    EXPECT_EQ(replayed(),
              (std::vector<std::string>{"mac-a/activity/0", "mac-a/activity/1", "mac-b/messages/0",
                                        "mac-b/messages/1", "mac-a/messages/0", "mac-a/messages/1"}));
    for (const auto& call : rig.bridge->calls("castCatchUp"))
        EXPECT_NE(call.arg<std::string>(0), client->deviceID);
}

TEST_F(HostCastCatchUp, AChannelListLimitsTheReplayAndTheLaterCursorOfAPairWins) {
    client->send(ClientMsg::castSubscribe(
        CastSubscribe{std::vector<std::string>{"messages"},
                      {CastCursor{"mac-b", "messages", 4}, CastCursor{"mac-a", "messages", 2},
                       CastCursor{"mac-b", "messages", 6}},
                      1}));
    EXPECT_EQ(replayed(), (std::vector<std::string>{"mac-b/messages/0", "mac-b/messages/1",
                                                    "mac-a/messages/0", "mac-a/messages/1"}));
    const auto calls = rig.bridge->calls("castCatchUp");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arg<std::string>(0), "mac-b");
    EXPECT_EQ(calls[0].arg<std::uint64_t>(2), 6u);
    EXPECT_EQ(calls[1].arg<std::uint64_t>(2), 2u);
}

TEST_F(HostCastCatchUp, AnEmptyChannelListReplaysNothingAndAdmitsNoLiveCast) {
    client->send(ClientMsg::castSubscribe(CastSubscribe{std::vector<std::string>{}, {}, 1}));
    EXPECT_TRUE(replayed().empty());
    WireCast cast;
    cast.originHostID = "mac-a";
    cast.channel = "activity";
    rig.bridge->push(HostBroadcast::casts({cast}));
    rig.bridge->push(HostBroadcast::settings(SyncedSettings{}));
    auto seen = client->until([](const HostMsg& m) { return m.is<HostMsg::Settings>(); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), 1u) << seen->front().tag();
}

} // namespace
} // namespace morvane
