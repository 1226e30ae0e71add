// A 100,000-event transcript read from its JSON lines, alone and then projected into display
// rows. The goal: reading and projecting costs no more than three times reading alone. Both
// benchmarks report the bytes of the lines, so their rates read directly as the ratio.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "TranscriptBenchCorpus.h"

namespace {

using namespace morvane;

const CodingOptions transcriptFileDates{DateCoding::iso8601}; // as transcripts write them

using benchcorpus::addTurn;

const std::vector<std::string>& corpusLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<AgentEvent> events;
        for (int turn = 0; events.size() < 100000; ++turn)
            addTurn(events, turn);
        events.resize(100000);
        std::vector<std::string> out;
        out.reserve(events.size());
        for (auto& e : events)
            out.push_back(e.jsonLine(transcriptFileDates));
        return out;
    }();
    return lines;
}

std::int64_t corpusBytes() {
    std::int64_t bytes = 0;
    for (auto& l : corpusLines())
        bytes += std::int64_t(l.size()) + 1;
    return bytes;
}

void BM_ReadTranscript(benchmark::State& state) {
    auto& lines = corpusLines();
    for (auto _ : state) {
        std::vector<AgentEvent> events;
        events.reserve(lines.size());
        for (auto& l : lines)
            events.push_back(AgentEvent::fromJSONLine(l, transcriptFileDates));
        benchmark::DoNotOptimize(events.data());
    }
    state.SetBytesProcessed(state.iterations() * corpusBytes());
}
BENCHMARK(BM_ReadTranscript)->Unit(benchmark::kMillisecond);

void BM_ReadAndProjectTranscript(benchmark::State& state) {
    auto& lines = corpusLines();
    for (auto _ : state) {
        std::vector<AgentEvent> events;
        events.reserve(lines.size());
        for (auto& l : lines)
            events.push_back(AgentEvent::fromJSONLine(l, transcriptFileDates));
        auto shared = shareEvents(std::move(events));
        auto projected = TranscriptProjection::items(shared, "/work/project");
        benchmark::DoNotOptimize(projected.items.data());
    }
    state.SetBytesProcessed(state.iterations() * corpusBytes());

    // Heap held by the loaded events and their rows, per byte of the lines: the goal is at most 3.
    auto before = mallinfo2().uordblks;
    {
        std::vector<AgentEvent> events;
        events.reserve(lines.size());
        for (auto& l : lines)
            events.push_back(AgentEvent::fromJSONLine(l, transcriptFileDates));
        auto shared = shareEvents(std::move(events));
        auto projected = TranscriptProjection::items(shared, "/work/project");
        state.counters["heap_per_disk_byte"] = double(mallinfo2().uordblks - before) / double(corpusBytes());
    }
}
BENCHMARK(BM_ReadAndProjectTranscript)->Unit(benchmark::kMillisecond);

} // namespace
