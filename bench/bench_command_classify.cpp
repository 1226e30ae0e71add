// The classification of traced command lines against the lexer passes it makes on them: the
// here-documents stripped, the segments split, the first segment tokenized, its prefixes dropped
// and its positional words picked out. The difference is the table lookup and the label. Both
// are timed in the same run, interleaved, over the same 100,000 lines, and reported as
// nanoseconds per line with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "MorvaneCore/Commands/CommandSummary.h"
#include "MorvaneCore/Commands/ShellLexer.h"

namespace SL = morvane::ShellLexer;

namespace {

constexpr std::size_t lineCount = 100'000;

// What the tracer reports from agents' shells, each line varied by a number so that no two
// neighbours are the same text.
const std::vector<std::string>& tracedLines() {
    static const std::vector<std::string> lines = [] {
        const std::vector<std::string> shapes = {
            "ls -la src/module",
            "cat src/app/file.ts",
            "rg -n \"TODO|FIXME\" --glob '!vendor/**' . | head -100",
            "grep -rn needle src/dir",
            "find . -name '*.json' -not -path './node_modules/*'",
            "sudo LANG=C DEBIAN_FRONTEND=noninteractive apt-get install -y libicu-dev",
            "rm -rf build/out",
            "npm test -- --watch=false 2>&1 | tail -n 50",
            "python3 -m pytest tests/test_case.py -q",
            "curl -s https://example.invalid/api/v1/items/ | jq '.items[]'",
            "mkdir -p out/reports",
            "sed -i 's/old/new/g' src/file.c",
            "cd /home/user/project && make -j4",
            "frobnicate --all input.txt",
            "cat <<'EOF' > notes.md\nline one\nline two\nEOF",
            "echo 'caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve' | tr a-z A-Z",
        };
        std::vector<std::string> out;
        out.reserve(lineCount);
        for (std::size_t i = 0; i < lineCount; ++i)
            out.push_back(shapes[i % shapes.size()] + std::to_string(i));
        return out;
    }();
    return lines;
}

std::size_t lexerPasses(const std::string& line) {
    const SL::HeredocStrip strip = SL::stripHeredocs(line);
    const std::vector<std::string> segments = SL::splitSegments(strip.flattened);
    if (segments.empty()) return 0;
    const std::vector<std::string> words = SL::stripLeadingPrefixes(SL::tokenize(segments.front()));
    if (words.empty()) return 0;
    return SL::positionals(std::span<const std::string>(words).subspan(1)).size() + words[0].size();
}

std::size_t classified(const std::string& line) {
    const auto c = morvane::CommandSummary::classify(std::string_view(line));
    return c ? c->label.size() : 0;
}

void BM_ClassifyTracedLines(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto& lines = tracedLines();
    double lexerNanos = 0;
    double classifyNanos = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto& l : lines)
            benchmark::DoNotOptimize(lexerPasses(l));
        const auto t1 = Clock::now();
        for (const auto& l : lines)
            benchmark::DoNotOptimize(classified(l));
        const auto t2 = Clock::now();
        lexerNanos += std::chrono::duration<double, std::nano>(t1 - t0).count();
        classifyNanos += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double perIteration = static_cast<double>(state.iterations()) * static_cast<double>(lines.size());
    state.counters["lexerNanosPerLine"] = lexerNanos / perIteration;
    state.counters["classifyNanosPerLine"] = classifyNanos / perIteration;
    state.counters["ratio"] = lexerNanos > 0 ? classifyNanos / lexerNanos : 0;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_ClassifyTracedLines)->Unit(benchmark::kMillisecond);

} // namespace
