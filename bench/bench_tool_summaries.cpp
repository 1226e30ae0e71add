// The refresh of the open chat's tool-call summaries over 10,000 shell commands whose gists and
// block lines are all cached (2,500 blocks of four commands, none of them history), against
// finding the summarizable units of that transcript alone, which the refresh cannot avoid.
// Counters: both timings (the best of 20 runs each) and the refresh against the units (goal at
// most 2).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "BenchStoreSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "TranscriptBenchCorpus.h"

using namespace morvane;
using namespace morvane::bench;
namespace asio = boost::asio;

namespace {

constexpr int blockCount = 2500;
constexpr int commandsPerBlock = 4;
constexpr int refreshRuns = 20;

std::vector<SharedAgentEvent> transcript() {
    std::vector<AgentEvent> events;
    auto add = [&](AgentEvent::Kind kind) { benchcorpus::appendEvent(events, std::move(kind)); };
    add(kind::UserText{{"user-1", "Build it and run the tests.", false}});
    for (int block = 0; block < blockCount; ++block) {
        add(kind::AssistantText{{"msg-" + std::to_string(block), "Running the next step.", false}});
        for (int c = 0; c < commandsPerBlock; ++c) {
            const std::string id = "toolu-" + std::to_string(block) + "-" + std::to_string(c);
            const std::string command =
                "cd /work/project && make -j8 target-" + std::to_string(block * commandsPerBlock + c);
            add(kind::ToolCallCompleted{{id, "Bash", JSONValue::object({{"command", command}})}});
            add(kind::ToolResult{{id, JSONValue("ok\nall good\n"), false}});
        }
    }
    return shareEvents(std::move(events));
}

void BM_ToolSummaryRefresh(benchmark::State& state) {
    asio::io_context io;
    InMemorySettingsStore settings;
    AppStore::Arguments arguments;
    arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
    arguments.now = [] { return Date::fromUnixSeconds(1800000000); };
    auto store = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
    const std::vector<SharedAgentEvent> events = transcript();

    double units = std::numeric_limits<double>::max();
    double refresh = std::numeric_limits<double>::max();
    std::size_t cachedBlocks = 0;
    // The store is confined to its loop's thread: the measurement runs as one turn of it.
    asio::post(io, [&] {
        // Every gist and block line as a reopened chat restores them: the first refresh records
        // each block's gists as current, the measured ones find everything current.
        std::map<std::int64_t, std::string> gists;
        std::map<std::string, std::string> lines, cursors;
        for (const SummarizableUnit& unit : TranscriptProjection::summarizableUnits(events)) {
            std::string cursor;
            for (const auto& call : unit.calls) {
                gists[TranscriptProjection::toolGroupSignature(std::span(&call, 1))] = "ran make";
                if (!cursor.empty()) cursor += '\n';
                cursor += call->toolCallID;
            }
            lines[unit.calls.front()->toolCallID] = "Built the targets";
            cursors[unit.calls.front()->toolCallID] = cursor;
        }
        store->openChat().stateForTesting().setOpenTranscript(events);
        store->openChat().stateForTesting().setBashCallSummaries(std::move(gists));
        store->openChat().stateForTesting().setBashBlockLines(std::move(lines));
        store->openChat().stateForTesting().setPersistedBlockInputs(std::move(cursors));
        store->openChat().refreshToolGroupSummaries();

        for (auto _ : state) {
            for (int r = 0; r < refreshRuns; ++r) {
                const auto unitsStart = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(TranscriptProjection::summarizableUnits(events));
                units = std::min(units, secondsOf(std::chrono::steady_clock::now() - unitsStart));

                const auto refreshStart = std::chrono::steady_clock::now();
                store->openChat().refreshToolGroupSummaries();
                refresh = std::min(refresh, secondsOf(std::chrono::steady_clock::now() - refreshStart));
            }
        }
        cachedBlocks = store->openChat().bashBlockInputs().size();
        if (!store->openChat().bashBlocksInFlight().empty())
            state.SkipWithError("a block was sent to the model");
    });
    io.run();
    if (cachedBlocks != static_cast<std::size_t>(blockCount))
        state.SkipWithError("not every block was current");
    state.counters["refresh_ms"] = refresh * 1000;
    state.counters["summarizable_units_ms"] = units * 1000;
    state.counters["refresh_over_units"] = refresh / units;
    store.reset();
}
BENCHMARK(BM_ToolSummaryRefresh)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
