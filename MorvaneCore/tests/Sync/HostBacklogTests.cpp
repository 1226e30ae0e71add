// What the host keeps for a client that has stopped reading: no more than its bound of waiting
// messages. Beyond it the connection is cut, while a client that reads gets every event in order.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/SyncHost/ConnectionHandler.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "SyncSupport/HostServingRig.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::HostServingRig;

const SessionID backlogTestSession("S-backlog");
constexpr int backlogTestEventsPerBatch = 10;

std::vector<AgentEvent> backlogTestBatch(std::int64_t firstSeq) {
    std::vector<AgentEvent> events;
    for (int i = 0; i < backlogTestEventsPerBatch; ++i) {
        AgentEvent event;
        event.sessionID = backlogTestSession;
        event.seq = std::uint64_t(firstSeq + i);
        event.kind = AgentEvent::Kind(kind::AssistantText{
            TextChunk{"m-1", "A line of the agent's answer, as long as most of them are.", true}});
        events.push_back(std::move(event));
    }
    return events;
}

// The liveness deadline is an hour, so only the backlog can cut the client that stopped reading.
// Each batch is pushed once the reading client has the one before last: it never falls behind,
// while the stalled one's backlog grows by a batch each time. The host must cut the stalled one
// before three times its bound has been sent.
TEST(HostBacklog, AClientThatStopsReadingIsCutAtTheBoundWhileAReadingOneGetsEverything) {
    HostServingRig::Options options;
    options.threads = 4;
    options.durations.connectionLivenessDeadline = 1h;
    HostServingRig rig(options);
    rig.bridge->update([](testing::RecordingBridge& b) {
        SessionSnapshot snapshot;
        snapshot.summary.sessionID = backlogTestSession;
        b.snapshots[backlogTestSession] = snapshot;
    });

    auto& reader = rig.connect({.scope = DeviceScope::view, .kind = PeerKind::iphone()});
    reader.send(ClientMsg::subscribe(Subscribe{backlogTestSession, std::nullopt, Verbosity::full}));
    ASSERT_TRUE(reader.until([](const HostMsg& m) { return m.is<HostMsg::Snapshot>(); }));
    std::int64_t lastSeq = 0;
    int outOfOrder = 0;
    {
        std::lock_guard lock(reader.inbox->mutex);
        reader.inbox->tap = [&](const HostMsg& message) {
            const auto* batch = message.payloadIf<HostMsg::Events>();
            if (!batch) return;
            for (const AgentEvent& event : batch->events) {
                if (std::int64_t(event.seq) != lastSeq + 1) ++outOfOrder;
                lastSeq = std::int64_t(event.seq);
            }
        };
    }
    testing::HostServingRawClient stalled(rig, {.scope = DeviceScope::view, .kind = PeerKind::iphone()});
    stalled.send(ClientMsg::subscribe(Subscribe{backlogTestSession, std::nullopt, Verbosity::full}));
    ASSERT_TRUE(rig.waitRegistered(stalled.deviceID));

    // A sealed batch on the wire: its encoding, the authentication tag and the length prefix.
    const std::size_t batchBytes = CBOREncoder()
                                       .encode(HostMsg::events(EventBatch{.sessionID = backlogTestSession,
                                                                          .events = backlogTestBatch(1)}))
                                       .size() +
                                   16 + 4;
    const std::int64_t batches =
        std::int64_t(3 * ConnectionHandler::maxBroadcastBacklogBytes / batchBytes) + 1;
    std::int64_t pushed = 0;
    bool cut = false;
    for (std::int64_t b = 0; b < batches && !cut; ++b) {
        {
            std::unique_lock lock(reader.inbox->mutex);
            const bool keptUp = reader.inbox->arrived.wait_for(lock, 20s, [&] {
                return lastSeq >= pushed - backlogTestEventsPerBatch || reader.inbox->closed;
            });
            ASSERT_TRUE(keptUp) << "the reading client fell behind at batch " << b;
            ASSERT_FALSE(reader.inbox->closed) << "the reading client was cut at batch " << b;
        }
        rig.bridge->push(HostBroadcast::events(backlogTestSession, backlogTestBatch(pushed + 1)));
        pushed += backlogTestEventsPerBatch;
        // Looked at now and then: the registry is asked on the host's strand.
        if (b % 256 == 255) cut = !rig.run(rig.host->connectedDeviceIDs()).contains(stalled.deviceID);
    }
    EXPECT_TRUE(cut || rig.waitRegistered(stalled.deviceID, false, 10s))
        << "the stalled client was still served after " << pushed << " events (" << batches * batchBytes
        << " bytes)";
    {
        std::unique_lock lock(reader.inbox->mutex);
        EXPECT_TRUE(reader.inbox->arrived.wait_for(lock, 20s, [&] { return lastSeq == pushed; }))
            << "the reading client has " << lastSeq << " of " << pushed << " events";
        EXPECT_EQ(outOfOrder, 0);
        EXPECT_FALSE(reader.inbox->closed);
    }
    EXPECT_TRUE(rig.run(rig.host->connectedDeviceIDs()).contains(reader.deviceID));
    std::lock_guard lock(reader.inbox->mutex);
    reader.inbox->tap = nullptr;
}

// A client that asked for a long chat's history is reading it, however much of it the host has
// still to send: the history goes out as the client takes it, so a broadcast that comes meanwhile
// finds a client within its bound, not one to cut. The client reads nothing until the host has
// queued what it will for the history (the whole answer, had it been queued at once), then takes
// everything; a broadcast comes before it starts and after each message it takes.
TEST(HostBacklog, AClientReadingALongHistoryIsNotCutByTheBroadcastsThatComeMeanwhile) {
    HostServingRig::Options options;
    options.durations.connectionLivenessDeadline = 1h;
    HostServingRig rig(options);
    // Four times the broadcast bound in events of about a kilobyte.
    const std::size_t eventCount = 4 * ConnectionHandler::maxBroadcastBacklogBytes / 1000;
    TranscriptEventsAnswer answer;
    for (std::uint64_t seq = 1; seq <= eventCount; ++seq) {
        AgentEvent event;
        event.sessionID = backlogTestSession;
        event.seq = seq;
        event.kind = AgentEvent::Kind(
            kind::AssistantText{TextChunk{"m-" + std::to_string(seq), std::string(1000, 'x')}});
        answer.events.push_back(std::move(event));
    }
    rig.bridge->update([&](testing::RecordingBridge& b) {
        SessionSnapshot snapshot;
        snapshot.summary.sessionID = backlogTestSession;
        b.snapshots[backlogTestSession] = snapshot;
        b.transcripts[backlogTestSession] = answer;
    });

    testing::HostServingRawClient client(rig, {.scope = DeviceScope::view, .kind = PeerKind::iphone()});
    client.send(ClientMsg::subscribe(Subscribe{backlogTestSession, std::nullopt, Verbosity::full}));
    ASSERT_TRUE(client.receive().is<HostMsg::Snapshot>());
    const std::shared_ptr<FrameChannel> hostSide = rig.hostSide(client.deviceID);
    ASSERT_TRUE(hostSide);
    client.send(ClientMsg::fetchTranscript(TranscriptFetch{"T-long", backlogTestSession, 0, 1}));
    // Whatever the host queues for the history, a megabyte of it is there first; what it would
    // queue beyond its bound is given half a second. The wait decides nothing with a host that
    // paces the history, and lets one that does not show it.
    const auto queued = [&] { return hostSide->queuedOutboundBytes(); };
    const auto settle = std::chrono::steady_clock::now() + 30s;
    while (queued() < (1u << 20) && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(queued(), 1u << 20) << "the host never queued the history";
    const auto beyond = std::chrono::steady_clock::now() + 500ms;
    while (queued() <= ConnectionHandler::maxBroadcastBacklogBytes &&
           std::chrono::steady_clock::now() < beyond)
        std::this_thread::sleep_for(1ms);

    std::int64_t pushed = 0, batchesSeen = 0;
    const auto push = [&] {
        rig.bridge->push(HostBroadcast::events(backlogTestSession, backlogTestBatch(pushed + 1)));
        pushed += backlogTestEventsPerBatch;
    };
    push();
    std::uint64_t nextSeq = 1;
    bool complete = false;
    while (!complete) {
        HostMsg message;
        ASSERT_NO_THROW(message = client.receive())
            << "the link was cut after " << nextSeq - 1 << " of " << eventCount << " events";
        if (const auto* chunk = message.payloadIf<HostMsg::TranscriptChunkCase>()) {
            for (const AgentEvent& event : chunk->transcriptChunk.events)
                ASSERT_EQ(event.seq, nextSeq++);
        } else if (const auto* done = message.payloadIf<HostMsg::TranscriptFetchCompleteCase>()) {
            EXPECT_EQ(done->transcriptComplete.throughSeq, eventCount);
            complete = true;
        } else if (message.is<HostMsg::Events>()) {
            ++batchesSeen;
        }
        push();
    }
    EXPECT_EQ(nextSeq - 1, eventCount);
    // The broadcasts pushed meanwhile all reach the client too.
    while (batchesSeen < pushed / backlogTestEventsPerBatch) {
        HostMsg message;
        ASSERT_NO_THROW(message = client.receive()) << "the link was cut after the history";
        if (message.is<HostMsg::Events>()) ++batchesSeen;
    }
    EXPECT_TRUE(rig.run(rig.host->connectedDeviceIDs()).contains(client.deviceID));
}

} // namespace
} // namespace morvane
