// The Codex app server's notifications through our decoder, beside Boost.JSON parsing the same
// lines and nothing more. Each decoded line is read as the connection reads it (our JSON
// parse, then method and params), then decoded; lines that are not notifications (requests,
// responses) are parsed and skipped. The corpus is every recorded app-server session
// (tests/Backends/Codex/fixtures/appserver-*.jsonl), repeated up to about 100 MB
// (MORVANE_BENCH_CODEX_DECODER_BYTES sets another size for a quick run); each repeat of a
// session gets a fresh decoder, as each run does. Goal: the decoder within 3× of the bare
// parse; "vsBoostParse" is that ratio, timed in the same iterations.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "MorvaneCore/Backends/Codex/CodexAppServerDecoder.h"
#include "Support/SourceTree.h"

namespace {

using namespace morvane;

std::int64_t targetBytes() {
    if (const char* text = std::getenv("MORVANE_BENCH_CODEX_DECODER_BYTES")) {
        const long long bytes = std::atoll(text);
        if (bytes > 0) return bytes;
    }
    return 100'000'000;
}

std::vector<std::vector<std::string>> fixtureSessions() {
    const auto folder =
        morvane::testing::sourceTree() / "MorvaneCore" / "tests" / "Backends" / "Codex" / "fixtures";
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("appserver-") && entry.path().extension() == ".jsonl")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    std::vector<std::vector<std::string>> sessions;
    for (const auto& file : files) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(std::move(line));
        if (!lines.empty()) sessions.push_back(std::move(lines));
    }
    return sessions;
}

struct Corpus {
    std::vector<std::vector<std::string>> sessions; // one decoder each
    std::int64_t bytes = 0;
    std::int64_t lines = 0;

    Corpus() {
        const auto fixtures = fixtureSessions();
        if (fixtures.empty()) return;
        const std::int64_t target = targetBytes();
        while (bytes < target) {
            for (const auto& session : fixtures) {
                sessions.push_back(session);
                for (const std::string& line : session)
                    bytes += static_cast<std::int64_t>(line.size()) + 1;
                lines += static_cast<std::int64_t>(session.size());
            }
        }
    }
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

void boostParseAll() {
    for (const auto& session : corpus().sessions)
        for (const std::string& line : session)
            benchmark::DoNotOptimize(boost::json::parse(line));
}

const JSONValue nullParams;

std::size_t decodeAll() {
    std::size_t values = 0;
    const Date now = Date::now();
    for (const auto& session : corpus().sessions) {
        CodexAppServerDecoder decoder;
        for (const std::string& line : session) {
            const JSONValue message = JSONValue::parse(line);
            const JSONValue* method = message["method"];
            if (!method || !method->stringValue() || message["id"]) continue;
            const JSONValue* params = message["params"];
            auto decoded = decoder.decode(*method->stringValue(), params ? *params : nullParams, now);
            values += decoded.size();
            benchmark::DoNotOptimize(decoded);
        }
    }
    return values;
}

double secondsOf(void (*work)()) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * corpus().bytes);
    state.counters["lines"] = static_cast<double>(corpus().lines);
}

void BM_BoostJSONParse(benchmark::State& state) {
    if (corpus().sessions.empty()) state.SkipWithError("no recorded app-server sessions found");
    for (auto _ : state)
        boostParseAll();
    report(state);
}
BENCHMARK(BM_BoostJSONParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CodexAppServerDecode(benchmark::State& state) {
    if (corpus().sessions.empty()) state.SkipWithError("no recorded app-server sessions found");
    double decodeSeconds = 0;
    double parseSeconds = 0;
    std::size_t values = 0;
    for (auto _ : state) {
        // The bare parse runs in the same iteration, outside the timed part, so that the ratio
        // compares the two under the same conditions (caches, frequency) on this machine.
        state.PauseTiming();
        parseSeconds += secondsOf(boostParseAll);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        values += decodeAll();
        decodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state);
    state.counters["values"] = static_cast<double>(values) / static_cast<double>(state.iterations());
    state.counters["vsBoostParse"] = parseSeconds > 0 ? decodeSeconds / parseSeconds : 0;
}
BENCHMARK(BM_CodexAppServerDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
