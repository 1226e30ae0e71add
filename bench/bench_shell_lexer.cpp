// The shell lexer on the command lines agents run most, read the way every caller reads them:
// here-documents stripped, segments split, each segment tokenized and its prefixes dropped.
// Plus one large line, to keep the cost per byte in view.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneCore/Commands/ShellLexer.h"

namespace SL = morvane::ShellLexer;

namespace {

const std::vector<std::string>& typicalCommands() {
    // Built once, on the first call. A hex escape takes in every hex digit after it, so \xAF may
    // be followed by v, but a letter from a to f there would need the literal split.
    static const std::vector<std::string> commands = {
        "ls -la",
        "git status --porcelain",
        "cd /home/user/project && npm test -- --watch=false 2>&1 | tail -n 50",
        "git add -A && git commit -m 'fix: handle empty transcript rows' && git push -u origin feature/x",
        "sudo LANG=C DEBIAN_FRONTEND=noninteractive apt-get install -y libicu-dev",
        "for f in src/*.ts; do npx prettier --write \"$f\"; done",
        "git commit -F - <<'EOF'\nRework the stall monitor\n\nIt now samples the whole process tree.\nEOF",
        "rg -n \"TODO|FIXME\" --glob '!vendor/**' . | head -100",
        "python3 -c 'import json,sys; print(json.load(sys.stdin)[\"name\"])' < package.json",
        "echo 'caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve' | tr a-z A-Z",
    };
    return commands;
}

// Here-documents go first, so that splitSegments works on the flattened line and not on the raw
// one. The summed word count gives the caller a result that depends on each stage, which keeps the
// work from being optimized away.
std::size_t readLine(const std::string& line) {
    std::size_t words = 0;
    const SL::HeredocStrip strip = SL::stripHeredocs(line);
    for (const std::string& segment : SL::splitSegments(strip.flattened))
        words += SL::stripLeadingPrefixes(SL::stripBodyIntroducers(SL::tokenize(segment))).size();
    return words;
}

void BM_ReadTypicalCommands(benchmark::State& state) {
    const auto& commands = typicalCommands();
    std::int64_t bytes = 0;
    for (const auto& c : commands)
        bytes += static_cast<std::int64_t>(c.size());
    for (auto _ : state)
        for (const auto& c : commands)
            benchmark::DoNotOptimize(readLine(c));
    state.SetBytesProcessed(state.iterations() * bytes);
    // An item is one command, so ten commands read in 1,000 iterations count as 10,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands.size()));
}
BENCHMARK(BM_ReadTypicalCommands);

void BM_ReadLargeLine(benchmark::State& state) {
    std::string line;
    const bool ascii = state.range(0) == 0;
    // Whole pieces are appended until the line reaches 1 MiB, before timing starts. The ASCII
    // piece has 36 bytes, so 29,128 of them give 1,048,608 bytes; the other has 16 and lands on
    // 1,048,576 exactly.
    while (line.size() < (1u << 20))
        line += ascii ? "git log --oneline | grep 'fix x' && " : "echo 'caf\xC3\xA9' && ";
    for (auto _ : state)
        benchmark::DoNotOptimize(readLine(line));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReadLargeLine)->Arg(0)->Arg(1)->ArgNames({"nonASCII"});

} // namespace
