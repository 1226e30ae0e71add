// Two hundred devices linked to one host take a stream of 1,000 agent events a second. One of
// them reads at a fifth of the stream's pace, one has stopped reading and writing altogether, and
// the other 198 read as fast as the host sends: every reading client keeps up (its backlog
// stays bounded and it gets every event in order), the slow one is cut once the host holds its
// bound of messages for it, the stalled one is cut by the host's liveness watch, and neither
// holds anyone else up. What the host holds for any one client never passes that bound.
//
// The stream runs for 60 seconds (MORVANE_SYNC_LOAD_SECONDS sets another length), and
// the host's liveness deadline is shortened to one second so that the stalled one's cut shows
// within that. The reading clients run on threads of their own, as on their own devices: on
// the host's four, their reading alone would take the time the host has for the fan-out.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/SyncHost/ConnectionHandler.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "SyncSupport/HostServingRig.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::HostServingClient;
using testing::HostServingRig;

const SessionID loadTestSession("S-load");
constexpr int loadTestDevices = 200;
// Besides them, one slow reader and one stalled client.
constexpr int loadTestReaders = loadTestDevices - 2;
constexpr int loadTestEventsPerSecond = 1000;
constexpr int loadTestBatchesPerSecond = 100;
constexpr int loadTestEventsPerBatch = loadTestEventsPerSecond / loadTestBatchesPerSecond;
// The slow reader takes one message, then waits this long: at most a fifth of the stream.
constexpr auto loadTestSlowReaderPause = 50ms;
// The backlog a reading client may have at any moment: ten seconds of the stream. A client held
// up by the slow or stalled one falls behind without end (a minute's worth by the stream's end),
// while a loaded machine that runs this beside other suites falls a few seconds behind at worst;
// how far behind an idle machine falls is the fan-out benchmark's to measure.
constexpr std::int64_t loadTestLagBound = 10 * loadTestEventsPerSecond;
// A paragraph of an answer rather than a word, so that the slow reader's backlog reaches the
// host's bound well inside the stream's minute.
const std::string loadTestText =
    "A paragraph of the agent's answer, as long as the ones it writes when it explains a change: "
    "what it read, what it found, which files it means to edit and why, and what it will run to "
    "check the result once the edit is in.";

int loadTestSeconds() {
    const char* text = std::getenv("MORVANE_SYNC_LOAD_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 60;
}

// What one reading client has taken of the stream, written by its pump.
struct LoadTestTally {
    std::atomic<std::int64_t> lastSeq{0};
    std::atomic<int> outOfOrder{0};

    void take(const HostMsg& message) {
        const auto* batch = message.payloadIf<HostMsg::Events>();
        if (!batch) return;
        for (const AgentEvent& event : batch->events) {
            if (std::int64_t(event.seq) != lastSeq.load() + 1) outOfOrder.fetch_add(1);
            lastSeq.store(std::int64_t(event.seq));
        }
    }
};

HostServingRig::Options loadTestOptions() {
    HostServingRig::Options options;
    options.threads = 4;
    options.clientThreads = 4;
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
        event.kind = AgentEvent::Kind(kind::AssistantText{TextChunk{"m-1", loadTestText, true}});
        events.push_back(std::move(event));
    }
    return events;
}

// A batch as the host queues it: its encoding, the authentication tag and the length prefix.
std::size_t loadTestBatchBytes() {
    return CBOREncoder()
               .encode(HostMsg::events(EventBatch{.sessionID = loadTestSession, .events = loadTestBatch(1)}))
               .size() +
           16 + 4;
}

// A client that takes one message at a time with a pause after each, and pings between them so
// that only its backlog, never its silence, can get it cut.
class LoadTestSlowReader {
public:
    explicit LoadTestSlowReader(HostServingRig& rig)
        : client_(rig, {.scope = DeviceScope::view, .kind = PeerKind::iphone()}) {}
    ~LoadTestSlowReader() { stop(); }

    const std::string& deviceID() const { return client_.deviceID; }

    void subscribe() {
        client_.send(ClientMsg::subscribe(Subscribe{loadTestSession, std::nullopt, Verbosity::full}));
        while (!client_.receive().is<HostMsg::Snapshot>()) {
        }
        thread_ = std::thread([this] { read(); });
    }

    // Ends the reads; true when the host had closed the link before.
    bool stop() {
        stopping_ = true;
        // Wakes a read that waits, whether or not the host has closed the link.
        ::shutdown(client_.fd, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        return cut_;
    }
    bool cut() const { return cut_; }
    const LoadTestTally& tally() const { return tally_; }

private:
    void read() {
        try {
            while (!stopping_) {
                tally_.take(client_.receive());
                client_.send(ClientMsg::ping());
                std::this_thread::sleep_for(loadTestSlowReaderPause);
            }
        } catch (const std::exception&) {
            if (!stopping_) cut_ = true;
        }
    }

    testing::HostServingRawClient client_;
    LoadTestTally tally_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

TEST(HostFanoutLoad, TwoHundredDevicesAreServedWhileTheHostHoldsABoundedBacklogForASlowAndAStalledOne) {
    HostServingRig rig(loadTestOptions());
    rig.bridge->update([](testing::RecordingBridge& b) {
        SessionSnapshot snapshot;
        snapshot.summary.sessionID = loadTestSession;
        b.snapshots[loadTestSession] = snapshot;
    });

    std::vector<std::string> devices;
    // Shared with the clients' taps, which may still run when the test body has ended.
    std::vector<std::shared_ptr<LoadTestTally>> tallies;
    for (int i = 0; i < loadTestReaders; ++i) {
        HostServingClient& client = rig.connect({.scope = DeviceScope::view, .kind = PeerKind::iphone()});
        client.send(ClientMsg::subscribe(Subscribe{loadTestSession, std::nullopt, Verbosity::full}));
        ASSERT_TRUE(client.until([](const HostMsg& m) { return m.is<HostMsg::Snapshot>(); }));
        auto tally = std::make_shared<LoadTestTally>();
        {
            std::lock_guard lock(client.inbox->mutex);
            client.inbox->tap = [tally](const HostMsg& message) { tally->take(message); };
        }
        devices.push_back(client.deviceID);
        tallies.push_back(std::move(tally));
    }
    LoadTestSlowReader slow(rig);
    slow.subscribe();
    ASSERT_TRUE(rig.waitRegistered(slow.deviceID()));
    devices.push_back(slow.deviceID());
    // Subscribed like the others, then silent: it neither reads nor writes again.
    testing::HostServingRawClient stalled(rig, {.scope = DeviceScope::view, .kind = PeerKind::iphone()});
    stalled.send(ClientMsg::subscribe(Subscribe{loadTestSession, std::nullopt, Verbosity::full}));
    ASSERT_TRUE(rig.waitRegistered(stalled.deviceID));
    devices.push_back(stalled.deviceID);
    ASSERT_EQ(devices.size(), std::size_t(loadTestDevices));
    ASSERT_EQ(rig.run(rig.host->connectedDeviceIDs()).size(), std::size_t(loadTestDevices));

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

    // What the host holds for each client is looked at between the lag checks; a link the
    // host has let go holds nothing.
    std::map<std::string, std::size_t> peakHeld;
    std::int64_t worstLag = 0;
    std::optional<std::chrono::steady_clock::duration> cutAfter;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(100ms);
        const std::int64_t sent = emitted.load();
        for (const auto& tally : tallies)
            worstLag = std::max(worstLag, sent - tally->lastSeq.load());
        for (const std::string& device : devices)
            if (const auto channel = rig.hostSide(device))
                peakHeld[device] = std::max(peakHeld[device], channel->queuedOutboundBytes());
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

    // The bound, and the one batch a broadcast that finds less than the bound waiting adds.
    const std::size_t batchBytes = loadTestBatchBytes();
    const std::size_t heldBound = ConnectionHandler::maxBroadcastBacklogBytes + batchBytes;
    const std::int64_t heldEventBound = std::int64_t(heldBound / batchBytes) * loadTestEventsPerBatch;
    std::size_t worstHeld = 0;
    for (const auto& [device, held] : peakHeld) {
        EXPECT_LE(held, heldBound) << "held for " << device;
        worstHeld = std::max(worstHeld, held);
    }
    const std::int64_t worstHeldEvents = std::int64_t(worstHeld / batchBytes) * loadTestEventsPerBatch;
    EXPECT_LE(worstHeldEvents, heldEventBound);

    // The slow reader falls behind by four fifths of the stream at least; once that is well past
    // the bound, the host must have cut it, having held close to its bound for it on the way.
    const std::size_t streamBytes = std::size_t(total / loadTestEventsPerBatch) * batchBytes;
    const bool slowReaderMustBeCut = streamBytes * 4 / 5 > 2 * ConnectionHandler::maxBroadcastBacklogBytes;
    const std::size_t slowHeld = peakHeld[slow.deviceID()];
    const bool slowCut = slow.stop();
    if (slowReaderMustBeCut) {
        EXPECT_TRUE(slowCut) << "the slow reader was never cut; the host held up to " << slowHeld << " bytes";
        EXPECT_GE(slowHeld, ConnectionHandler::maxBroadcastBacklogBytes / 2)
            << "the slow reader was cut before its backlog neared the bound";
    }
    if (slowCut) {
        EXPECT_TRUE(rig.waitRegistered(slow.deviceID(), false, 3s));
    }

    if (!cutAfter && rig.waitRegistered(stalled.deviceID, false, 3s))
        cutAfter = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(cutAfter) << "the stalled client was never cut";
    // The liveness deadline plus a watch tick or two.
    EXPECT_LT(*cutAfter, 4s);
    std::cout << "[ load     ] " << loadTestDevices << " devices, " << total << " events (" << streamBytes
              << " bytes a client) in " << seconds << " s; worst reader backlog " << worstLag
              << " events; most held for one client " << worstHeld << " bytes (" << worstHeldEvents
              << " events; bound " << heldBound << " bytes, " << heldEventBound << " events); slow reader "
              << (slowCut ? "cut" : "not cut") << " after " << slow.tally().lastSeq.load()
              << " events, holding up to " << slowHeld << " bytes; stalled client cut after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*cutAfter).count() << " ms\n";
}

} // namespace
} // namespace morvane
