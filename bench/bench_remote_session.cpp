// Merging a batch of 100 events from the owning Mac into another Mac's open chat when it shows
// 100,000 events against when it shows 1,000 (goal at most 1.25): the merge costs what the batch
// holds, not what the chat holds. Both chats are seeded from a real mirror file and followed
// through a scripted peer client; both timings come from one run, interleaved, and are printed
// with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../MorvaneCore/tests/AppStore/RemoteSessionPeer.h"
#include "BenchStoreSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

using namespace morvane;
using namespace morvane::bench;
namespace asio = boost::asio;

namespace {

AgentEvent textAt(const SessionID& id, std::uint64_t seq) {
    AgentEvent e;
    e.sessionID = id;
    e.seq = seq;
    e.at = Date::fromUnixSeconds(1700000000);
    e.kind = kind::AssistantText{{"m-" + std::to_string(seq), "A line of the reply " + std::to_string(seq)}};
    return e;
}

std::vector<AgentEvent> textsAt(const SessionID& id, std::uint64_t from, std::uint64_t through) {
    std::vector<AgentEvent> events;
    events.reserve(through - from + 1);
    for (std::uint64_t seq = from; seq <= through; ++seq)
        events.push_back(textAt(id, seq));
    return events;
}

// A store on `io` showing another Mac's chat of `count` events, seeded from its mirror.
struct RemoteChat {
    RemoteChat(asio::io_context& io, InMemorySettingsStore& settings, const std::filesystem::path& dir,
               std::uint64_t count)
        : io(io) {
        std::filesystem::create_directories(dir / "sessions");
        AppStore::Arguments arguments;
        arguments.transcriptsDir = dir / "sessions";
        arguments.now = [] { return Date::fromUnixSeconds(1700000000); };
        store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
        peer->live = {"mac-2"};
        SessionHeader header;
        header.sessionID = id;
        TranscriptMirrorStore(dir / "mirrors").writeFull(id, "mac-2", header, textsAt(id, 1, count));
        wire::SessionSummary listed;
        listed.sessionID = id;
        listed.title = "Parser";
        auto open = [&]() -> asio::awaitable<void> {
            store->setPeerClient(peer);
            store->setMeshPeers({PeerPresence{"mac-2", true, {listed}}});
            store->setOpenSessionID(id);
            while (!peer->current)
                co_await asio::post(io, asio::use_awaitable);
        };
        runOnLoop(io, open());
        shown = count;
    }

    // The next 100 events from the owner, until the open chat shows them; the time they took.
    double mergeNextBatch() {
        std::vector<AgentEvent> batch = textsAt(id, shown + 1, shown + 100);
        shown += 100;
        auto merge = [&]() -> asio::awaitable<double> {
            const auto start = std::chrono::steady_clock::now();
            peer->send(PeerClient::RemoteSessionUpdate::events(std::move(batch)));
            while (store->openChat().openTranscript().size() < shown)
                co_await asio::post(io, asio::use_awaitable);
            co_return secondsOf(std::chrono::steady_clock::now() - start);
        };
        return runOnLoop(io, merge());
    }

    asio::io_context& io;
    SessionID id{"remote-chat"};
    std::shared_ptr<testing::RemoteSessionPeer> peer = std::make_shared<testing::RemoteSessionPeer>();
    std::shared_ptr<AppStore> store;
    std::uint64_t shown = 0;
};

void BM_MergeARemoteBatchInto100000Events(benchmark::State& state) {
    BenchFolder folder("morvane-bench-remote");
    asio::io_context io;
    InMemorySettingsStore settings;
    RemoteChat large(io, settings, folder.dir / "large", 100000);
    RemoteChat small(io, settings, folder.dir / "small", 1000);

    double largeTime = 0, smallTime = 0;
    int n = 0;
    for (auto _ : state) {
        smallTime += small.mergeNextBatch();
        largeTime += large.mergeNextBatch();
        ++n;
    }
    state.counters["at_1000_us"] = smallTime / n * 1e6;
    state.counters["at_100000_us"] = largeTime / n * 1e6;
    state.counters["100000_over_1000"] = largeTime / smallTime;
}
BENCHMARK(BM_MergeARemoteBatchInto100000Events)->Iterations(500)->Unit(benchmark::kMicrosecond);

} // namespace
