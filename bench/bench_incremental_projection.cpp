// The open chat's display rows kept current while its 100,000-event transcript grows. The goal:
// an update after one more event costs no more than 1% of projecting the whole list, since only
// the tail after the sealed prefix is projected again. Compare BM_OneMoreEvent with
// BM_FullProjection.

#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "TranscriptBenchCorpus.h"

namespace {

using namespace morvane;

constexpr std::size_t transcriptEvents = 100000;
constexpr std::size_t growthEvents = 50000; // appended one at a time, after the 100,000
constexpr std::string_view worktree = "/work/project";

using benchcorpus::addTurn;

const std::vector<SharedAgentEvent>& transcriptCorpus() {
    static const std::vector<SharedAgentEvent> events = [] {
        std::vector<AgentEvent> plain;
        for (int turn = 0; plain.size() < transcriptEvents + growthEvents; ++turn)
            addTurn(plain, turn);
        plain.resize(transcriptEvents + growthEvents);
        return shareEvents(std::move(plain));
    }();
    return events;
}

std::span<const SharedAgentEvent> firstEvents(std::size_t n) {
    return std::span<const SharedAgentEvent>(transcriptCorpus()).first(n);
}

void BM_FullProjection(benchmark::State& state) {
    auto events = firstEvents(transcriptEvents);
    for (auto _ : state) {
        auto projected = TranscriptProjection::items(events, worktree);
        benchmark::DoNotOptimize(projected.items.data());
    }
}
BENCHMARK(BM_FullProjection)->Unit(benchmark::kMillisecond);

// The first update of a fresh projection: everything is projected once, the sealed prefix and
// the tail.
void BM_FirstUpdate(benchmark::State& state) {
    auto events = firstEvents(transcriptEvents);
    for (auto _ : state) {
        IncrementalTranscriptProjection projection;
        auto& result = projection.update(events, worktree);
        benchmark::DoNotOptimize(result.items.data());
    }
}
BENCHMARK(BM_FirstUpdate)->Unit(benchmark::kMillisecond);

// One more event on a list that was updated at its previous length; the list is handed over
// whole each time, as the view does.
void BM_OneMoreEvent(benchmark::State& state) {
    auto projection = std::make_unique<IncrementalTranscriptProjection>();
    projection->update(firstEvents(transcriptEvents), worktree);
    std::size_t n = transcriptEvents;
    std::size_t rows = 0;
    for (auto _ : state) {
        if (n == transcriptEvents + growthEvents) {
            state.PauseTiming();
            n = transcriptEvents;
            projection = std::make_unique<IncrementalTranscriptProjection>();
            projection->update(firstEvents(n), worktree);
            state.ResumeTiming();
        }
        auto& result = projection->update(firstEvents(++n), worktree);
        rows = result.items.size();
        benchmark::DoNotOptimize(result.items.data());
    }
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_OneMoreEvent)->Unit(benchmark::kMicrosecond);

// The same list again: one key comparison.
void BM_UnchangedList(benchmark::State& state) {
    IncrementalTranscriptProjection projection;
    auto events = firstEvents(transcriptEvents);
    projection.update(events, worktree);
    for (auto _ : state) {
        auto& result = projection.update(events, worktree);
        benchmark::DoNotOptimize(result.items.data());
    }
}
BENCHMARK(BM_UnchangedList)->Unit(benchmark::kNanosecond);

} // namespace
