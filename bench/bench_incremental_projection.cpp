// The open chat's display rows kept current while its 100,000-event transcript grows. The goal:
// an update after one more event costs no more than 1% of projecting the whole list, since only
// the tail after the sealed prefix is projected again. Compare BM_OneMoreEvent with
// BM_FullProjection.

#include "MorvaneCore/Session/IncrementalTranscriptProjection.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneProtocol/AgentEvent.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace morvane;

constexpr std::size_t transcriptEvents = 100000;
constexpr std::size_t growthEvents = 50000; // appended one at a time, after the 100,000
constexpr std::string_view worktree = "/work/project";

std::string sourceText(std::size_t bytes) {
    static const std::string line = "    if (!entry.isValid()) continue; total += entry.size();\n";
    std::string out;
    while (out.size() < bytes)
        out += line;
    return out;
}

// One agent turn of about 25 events: streamed thinking and text, reads and edits with their
// results, diagnostics between them, a lock note and a sub-agent.
void addTurn(std::vector<AgentEvent>& events, int turn) {
    auto add = [&](AgentEvent::Kind kind) {
        AgentEvent e;
        e.sessionID = SessionID("0F3C2A8E-5B7D-4E19-A6C4-2D8B9E1F7A30");
        e.seq = events.size() + 1;
        e.at = Date::fromReferenceSeconds(760000000.125 + double(e.seq) * 0.375);
        e.kind = std::move(kind);
        events.push_back(std::move(e));
    };
    auto id = [&](const char* what) { return std::string(what) + std::to_string(turn); };
    add(kind::UserText{{id("user-"), "Fix the totals and add a test.", false}});
    for (int i = 0; i < 4; ++i)
        add(kind::Thinking{{id("think-"), "Looking at how totals are computed. ", true}});
    for (int i = 0; i < 4; ++i)
        add(kind::AssistantText{{id("msg-"), "I'll read the code first. ", true}});
    add(kind::AssistantText{{id("msg-"), "I'll read the code first. I'll read the code first.", false}});
    for (int call = 0; call < 3; ++call) {
        auto callID = id("toolu-") + "-" + std::to_string(call);
        auto input =
            JSONValue::object({{"file_path", "/work/project/src/File" + std::to_string(call) + ".cpp"}});
        const char* name = call == 2 ? "Edit" : "Read";
        add(kind::ToolCallStarted{{callID, name, JSONValue::object({})}});
        add(kind::ToolCallInputDelta{{callID, R"({"file_path":)"}});
        add(kind::ToolCallCompleted{{callID, name, input}});
        add(kind::ToolResult{{callID, JSONValue(sourceText(call == 2 ? 200 : 2000)), false}});
        add(kind::Usage{Usage{1200, 48000, 3100, 640, 128, 0.08413, 52300}});
    }
    NoteEvent lock;
    lock.text = "Lock acquired";
    lock.lockEvent = true;
    lock.lock = NoteLock{NoteLock::State::acquired, {"src/File2.cpp"}};
    add(kind::Note{lock});
    auto task = id("task-");
    add(kind::ToolCallStarted{{task, "Task", JSONValue::object({{"prompt", "Check the tests"}})}});
    add(kind::AssistantText{{id("sub-"), "Tests pass.", false, task}});
    add(kind::ToolResult{{task, JSONValue("done"), false}});
    add(kind::TurnCompleted{TurnCompleted{}});
}

const std::vector<SharedAgentEvent>& corpus() {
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
    return std::span<const SharedAgentEvent>(corpus()).first(n);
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
