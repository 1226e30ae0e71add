// The model-free texts of a long chat: the heuristic title of every user message and the tool-family
// lines of every run of tool calls, over 100,000 events (5,000 turns of a message, a reply and
// nine calls with their results, paths inside a real worktree folder), against a plain pass over
// the same events that shows each of them as a plain line (a message's first line, a call's name
// and inputs). Counters: the heuristics against the plain pass (goal at most 2), the median of
// seven rounds' ratios, beside the median of each pass's timings.
//
// The benchmark runs pinned to the core it starts on, and gives the thread its mask back after:
// unpinned, the scheduler moved a pass between cores of different speeds and caches mid-run, and
// the ratio of one run swung between 1.2 and 3.1. Each round times the plain pass, then the
// heuristics, the best of ten runs each, so that a machine busy for part of the run weighs on both
// sides of the rounds it touched rather than on one pass alone.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "BenchStoreSupport.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "Support/TempDir.h"
#include "TranscriptBenchCorpus.h"

using namespace morvane;
using namespace morvane::bench;

namespace {

constexpr int heuristicTurnCount = 5000;
constexpr int heuristicRuns = 10;
constexpr int heuristicRounds = 7;

// The calling thread held to the one core it runs on for its life, its own mask given back at
// the end. Without a mask to read, a core in it to keep or the right to set it, the thread runs
// as it was.
class PinnedToOneCore {
public:
    PinnedToOneCore() {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        const int core = ::sched_getcpu();
        if (core < 0 || core >= CPU_SETSIZE || !CPU_ISSET(core, &saved_)) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
        core_ = core;
    }
    ~PinnedToOneCore() {
        if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    PinnedToOneCore(const PinnedToOneCore&) = delete;
    PinnedToOneCore& operator=(const PinnedToOneCore&) = delete;

    bool pinned() const { return pinned_; }
    int core() const { return core_; }

private:
    cpu_set_t saved_;
    bool pinned_ = false;
    int core_ = -1;
};

double heuristicMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<AgentEvent> heuristicCorpus(const std::string& root) {
    std::vector<AgentEvent> events;
    events.reserve(heuristicTurnCount * 20);
    auto add = [&](AgentEvent::Kind kind) { benchcorpus::appendEvent(events, std::move(kind)); };
    auto call = [&](int turn, int n, std::string name, std::string key, std::string value) {
        const std::string id = "toolu-" + std::to_string(turn) + "-" + std::to_string(n);
        add(kind::ToolCallCompleted{
            {id, std::move(name), JSONValue::object({{std::move(key), std::move(value)}})}});
        add(kind::ToolResult{{id, JSONValue("ok\n"), false}});
    };
    for (int t = 0; t < heuristicTurnCount; ++t) {
        const std::string n = std::to_string(t);
        add(kind::UserText{{"user-" + n,
                            "please fix the flaky parser test number " + n +
                                " in the settings page and run the whole suite again\nthanks",
                            false}});
        add(kind::AssistantText{{"msg-" + n, "Looking at the parser first.", false}});
        const std::string file = root + "/Sources/Parser/Parser" + n + ".swift";
        call(t, 0, "Read", "file_path", file);
        call(t, 1, "Edit", "file_path", file);
        call(t, 2, "Read", "file_path", root + "/Sources/Parser/Lexer.swift");
        call(t, 3, "Bash", "command", "cd " + root + " && swift build --target Parser" + n);
        call(t, 4, "Bash", "command", "swift test --filter ParserTests/test" + n);
        call(t, 5, "Grep", "pattern", "parse(Int|Double)|lex" + n + "|tokenize");
        call(t, 6, "Glob", "pattern", root + "/Sources/**/*.{swift,h}");
        call(t, 7, "Write", "file_path", root + "/Tests/ParserTests/Case" + n + ".swift");
        call(t, 8, "WebSearch", "query", "swift parser combinator " + n);
    }
    return events;
}

// The same events shown plainly, one line for each that the heuristics read: a message's first
// line, a call's name followed by its string inputs.
//
// Both passes are functions of their own that start a 64-byte line. Inlined into the benchmark,
// their loops sat wherever the benchmark's code fell, and on a Zen machine the same instructions
// of this pass ran in 5.5 ms or 11.5 ms by that placement alone, waiting on the first read of each
// call in the slow case: the ratio then measured the link, not the heuristics.
[[gnu::noinline, gnu::aligned(64)]] std::size_t plainHeuristicPass(const std::vector<AgentEvent>& events) {
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    for (const AgentEvent& e : events) {
        if (auto* user = e.kind.payloadIf<kind::UserText>()) {
            bytes += lines.size();
            lines.clear();
            const std::string_view text = user->text;
            lines.emplace_back(text.substr(0, text.find('\n')));
        } else if (auto* done = e.kind.payloadIf<kind::ToolCallCompleted>()) {
            std::string line = done->name;
            if (const auto* members = done->input.objectValue())
                for (const auto& member : *members)
                    if (const std::string* s = member.second.stringValue()) line.append(" ").append(*s);
            lines.push_back(std::move(line));
        } else {
            continue;
        }
        bytes += lines.back().size();
    }
    return bytes;
}

// The titles of the user messages and the family lines of each turn's calls.
[[gnu::noinline, gnu::aligned(64)]] std::size_t heuristicTextPass(const std::vector<AgentEvent>& events,
                                                                  const std::optional<std::string>& root) {
    std::size_t bytes = 0;
    std::vector<const ToolCall*> calls;
    auto flush = [&] {
        for (const HeuristicSummary::ToolFamily& family : HeuristicSummary::families(calls))
            bytes += HeuristicSummary::line(family, root).size();
        calls.clear();
    };
    for (const AgentEvent& e : events) {
        if (auto* user = e.kind.payloadIf<kind::UserText>()) {
            flush();
            bytes += HeuristicTitle::fromMessage(user->text).size();
        } else if (auto* done = e.kind.payloadIf<kind::ToolCallCompleted>()) {
            calls.push_back(done);
        }
    }
    flush();
    return bytes;
}

void BM_HeuristicTitlesAndToolLines(benchmark::State& state) {
    testing::TempDir dir("morvane-bench-heuristics");
    const std::string root = (dir.path / "wt").string();
    std::filesystem::create_directories(root);
    const std::vector<AgentEvent> events = heuristicCorpus(root);

    // A machine that refuses the pin still gets its figure, with the core counter saying so.
    const PinnedToOneCore pin;
    std::vector<double> plains, heuristics, ratios;
    for (auto _ : state) {
        for (int round = 0; round < heuristicRounds; ++round) {
            // Within a round, one pass's runs follow one another: run after a heuristic pass, the
            // plain pass's first read of each call waited in some links of the program (11.5-13 ms
            // rather than 5.5-7.5), though its code and its alignment were the same, so that what
            // one pass leaves in the core decided the other's time. Each is timed in the state its
            // own runs leave.
            double plain = std::numeric_limits<double>::max();
            double heuristic = std::numeric_limits<double>::max();
            for (int r = 0; r < heuristicRuns; ++r) {
                const auto plainStart = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(plainHeuristicPass(events));
                plain = std::min(plain, secondsOf(std::chrono::steady_clock::now() - plainStart));
            }
            for (int r = 0; r < heuristicRuns; ++r) {
                const auto heuristicStart = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(heuristicTextPass(events, root));
                heuristic = std::min(heuristic, secondsOf(std::chrono::steady_clock::now() - heuristicStart));
            }
            plains.push_back(plain);
            heuristics.push_back(heuristic);
            ratios.push_back(heuristic / plain);
        }
    }
    state.counters["events"] = static_cast<double>(events.size());
    state.counters["pinned_core"] = pin.pinned() ? pin.core() : -1;
    state.counters["rounds"] = static_cast<double>(ratios.size());
    state.counters["plain_pass_ms"] = heuristicMedian(plains) * 1000;
    state.counters["heuristics_ms"] = heuristicMedian(heuristics) * 1000;
    state.counters["heuristics_over_plain"] = heuristicMedian(ratios);
}
BENCHMARK(BM_HeuristicTitlesAndToolLines)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
