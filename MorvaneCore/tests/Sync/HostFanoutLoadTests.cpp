// Fifty clients linked to one host take a stream of 1,000 agent events a second while one more
// client has stopped reading and writing altogether: every reading client keeps up (its backlog
// stays bounded and it gets every event in order) and the stalled one is cut by the host's
// liveness watch without holding anyone else up.
//
// The stream runs for 60 seconds (MORVANE_SYNC_LOAD_SECONDS sets another length), and
// the host's liveness deadline is shortened to one second so that the cut shows within that.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SyncSupport/HostServingRig.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::HostServingClient;
using testing::HostServingRig;

const SessionID loadTestSession("S-load");
constexpr int loadTestClients = 50;
constexpr int loadTestEventsPerSecond = 1000;
constexpr int loadTestBatchesPerSecond = 100;
constexpr int loadTestEventsPerBatch = loadTestEventsPerSecond / loadTestBatchesPerSecond;
// The backlog a reading client may have at any moment: ten seconds of the stream. A client held
// up by the stalled one falls behind without end (a minute's worth by the stream's end), while a
// loaded machine that runs this beside other suites falls a few seconds behind at worst; how far
// behind an idle machine falls is the fan-out benchmark's to measure.
constexpr std::int64_t loadTestLagBound = 10 * loadTestEventsPerSecond;

int loadTestSeconds() {
    const char* text = std::getenv("MORVANE_SYNC_LOAD_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 60;
}

// What one reading client has taken of the stream, written by its pump.
struct LoadTestTally {
    std::atomic<std::int64_t> lastSeq{0};
    std::atomic<int> outOfOrder{0};
};

HostServingRig::Options loadTestOptions() {
    HostServingRig::Options options;
    options.threads = 4;
    options.durations.connectionLivenessDeadline = 1s;
    // Well inside the host's deadline, so that only the stalled client falls silent.
    options.clientTiming = SyncClientConnection::Timing{250ms, 30s, 50ms};
    return options;
}

std::vector<AgentEvent> loadTestBatch(std::int64_t firstSeq) {
    std::vector<AgentEvent> events;
    for (int i = 0; i < loadTestEventsPerBatch; ++i) {
        AgentEvent event;
        event.sessionID = loadTestSession;
        event.seq = std::uint64_t(firstSeq + i);
        event.kind =
            AgentEvent::Kind(kind::AssistantText{TextChunk{"m-1", "a line of the agent's answer", true}});
        events.push_back(std::move(event));
    }
    return events;
}

TEST(HostFanoutLoad, FiftyReadingClientsKeepUpWhileAStalledOneIsCut) {
    HostServingRig rig(loadTestOptions());
    rig.bridge->update([](testing::RecordingBridge& b) {
        SessionSnapshot snapshot;
        snapshot.summary.sessionID = loadTestSession;
        b.snapshots[loadTestSession] = snapshot;
    });

    std::vector<HostServingClient*> clients;
    std::vector<std::unique_ptr<LoadTestTally>> tallies;
    for (int i = 0; i < loadTestClients; ++i) {
        HostServingClient& client = rig.connect({.scope = DeviceScope::view, .kind = PeerKind::iphone()});
        client.send(ClientMsg::subscribe(Subscribe{loadTestSession, std::nullopt, Verbosity::full}));
        ASSERT_TRUE(client.until([](const HostMsg& m) { return m.is<HostMsg::Snapshot>(); }));
        auto tally = std::make_unique<LoadTestTally>();
        {
            std::lock_guard lock(client.inbox->mutex);
            client.inbox->tap = [t = tally.get()](const HostMsg& message) {
                const auto* batch = message.payloadIf<HostMsg::Events>();
                if (!batch) return;
                for (const AgentEvent& event : batch->events) {
                    if (std::int64_t(event.seq) != t->lastSeq.load() + 1) t->outOfOrder.fetch_add(1);
                    t->lastSeq.store(std::int64_t(event.seq));
                }
            };
        }
        clients.push_back(&client);
        tallies.push_back(std::move(tally));
    }
    // Subscribed like the others, then silent: it neither reads nor writes again.
    testing::HostServingRawClient stalled(rig, {.scope = DeviceScope::view, .kind = PeerKind::iphone()});
    stalled.send(ClientMsg::subscribe(Subscribe{loadTestSession, std::nullopt, Verbosity::full}));
    ASSERT_TRUE(rig.waitRegistered(stalled.deviceID));

    const int seconds = loadTestSeconds();
    const int batches = seconds * loadTestBatchesPerSecond;
    std::atomic<std::int64_t> emitted{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread emitter([&] {
        for (int b = 0; b < batches; ++b) {
            std::this_thread::sleep_until(start + b * (1000ms / loadTestBatchesPerSecond));
            rig.bridge->push(HostBroadcast::events(loadTestSession, loadTestBatch(emitted.load() + 1)));
            emitted.fetch_add(loadTestEventsPerBatch);
        }
    });

    std::int64_t worstLag = 0;
    std::optional<std::chrono::steady_clock::duration> cutAfter;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(100ms);
        const std::int64_t sent = emitted.load();
        for (const auto& tally : tallies)
            worstLag = std::max(worstLag, sent - tally->lastSeq.load());
        if (!cutAfter && !rig.run(rig.host->connectedDeviceIDs()).contains(stalled.deviceID))
            cutAfter = std::chrono::steady_clock::now() - start;
    }
    emitter.join();

    const std::int64_t total = emitted.load();
    const auto drainDeadline = std::chrono::steady_clock::now() + 10s;
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        while (tallies[i]->lastSeq.load() < total && std::chrono::steady_clock::now() < drainDeadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(tallies[i]->lastSeq.load(), total) << "client " << i;
        EXPECT_EQ(tallies[i]->outOfOrder.load(), 0) << "client " << i;
    }
    EXPECT_LE(worstLag, loadTestLagBound);
    if (!cutAfter && rig.waitRegistered(stalled.deviceID, false, 3s))
        cutAfter = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(cutAfter) << "the stalled client was never cut";
    // The liveness deadline plus a watch tick or two.
    EXPECT_LT(*cutAfter, 4s);
    std::cout << "[ load     ] " << loadTestClients << " clients, " << total << " events in " << seconds
              << " s; worst backlog " << worstLag << " events; stalled client cut after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*cutAfter).count() << " ms\n";
}

} // namespace
} // namespace morvane
