#pragma once
// A line decoder timed against Boost.JSON parsing the same lines and nothing more: recorded
// sessions repeated up to a size, the bare parse as a baseline, and both timings with their
// ratio ("vsBoostParse") from the same iterations.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace morvane::bench {

using BenchSessions = std::vector<std::vector<std::string>>;

enum class EmptyLines { keep, skip };

// One session a file, its lines in order; a file with no line left gives none.
inline BenchSessions readSessions(const std::vector<std::filesystem::path>& files, EmptyLines empty) {
    BenchSessions sessions;
    for (const auto& file : files) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (empty == EmptyLines::keep || !line.empty()) lines.push_back(std::move(line));
        if (!lines.empty()) sessions.push_back(std::move(lines));
    }
    return sessions;
}

// The corpus size in bytes: `variable` when set to a positive number, else about 100 MB.
inline std::int64_t targetBytesFrom(const char* variable) {
    if (const char* text = std::getenv(variable)) {
        const long long bytes = std::atoll(text);
        if (bytes > 0) return bytes;
    }
    return 100'000'000;
}

// The sessions repeated, in order, until they add up to at least `target` bytes (a newline
// counted for each line).
struct RepeatedSessions {
    BenchSessions sessions; // one decoder each
    std::int64_t bytes = 0;
    std::int64_t lines = 0;

    RepeatedSessions(const BenchSessions& fixtures, std::int64_t target) {
        if (fixtures.empty()) return;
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

inline void boostParseAll(const RepeatedSessions& corpus) {
    for (const auto& session : corpus.sessions)
        for (const std::string& line : session)
            benchmark::DoNotOptimize(boost::json::parse(line));
}

inline void reportCorpus(benchmark::State& state, const RepeatedSessions& corpus) {
    state.SetBytesProcessed(state.iterations() * corpus.bytes);
    state.counters["lines"] = static_cast<double>(corpus.lines);
}

// The baseline: the bare parse of every line.
inline void measureBoostParse(benchmark::State& state, const RepeatedSessions& corpus,
                              const char* noCorpusMessage) {
    if (corpus.sessions.empty()) state.SkipWithError(noCorpusMessage);
    for (auto _ : state)
        boostParseAll(corpus);
    reportCorpus(state, corpus);
}

// `decodeAll()` over the corpus, answering how many values it decoded, with the bare parse
// timed beside it.
template <class DecodeAll>
void measureDecodeAgainstParse(benchmark::State& state, const RepeatedSessions& corpus,
                               const char* noCorpusMessage, DecodeAll decodeAll) {
    if (corpus.sessions.empty()) state.SkipWithError(noCorpusMessage);
    double decodeSeconds = 0;
    double parseSeconds = 0;
    std::size_t values = 0;
    for (auto _ : state) {
        // The bare parse runs in the same iteration, outside the timed part, so that the ratio
        // compares the two under the same conditions (caches, frequency) on this machine.
        state.PauseTiming();
        const auto parseStart = std::chrono::steady_clock::now();
        boostParseAll(corpus);
        parseSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - parseStart).count();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        values += decodeAll();
        decodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportCorpus(state, corpus);
    state.counters["values"] = static_cast<double>(values) / static_cast<double>(state.iterations());
    state.counters["vsBoostParse"] = parseSeconds > 0 ? decodeSeconds / parseSeconds : 0;
}

// Registers the baseline as `parseName` and the decoder as `decodeName`, three iterations each
// in real time. `corpus` is called only once a benchmark runs.
template <class DecodeAll>
bool registerDecoderBenchmarks(const char* parseName, const char* decodeName,
                               const RepeatedSessions& (*corpus)(), const char* noCorpusMessage,
                               DecodeAll decodeAll) {
    benchmark::RegisterBenchmark(
        parseName, [=](benchmark::State& state) { measureBoostParse(state, corpus(), noCorpusMessage); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark(decodeName,
                                 [=](benchmark::State& state) {
                                     measureDecodeAgainstParse(state, corpus(), noCorpusMessage, decodeAll);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    return true;
}

} // namespace morvane::bench
