// The Claude Code CLI's stream-JSON output through our stream decoder, beside Boost.JSON parsing
// the same lines and nothing more. The corpus is every fixture session, repeated up to about
// 100 MB (MORVANE_BENCH_CLAUDE_STREAM_BYTES sets another size for a quick run); each repeat of
// a session gets a fresh decoder, as each CLI process does. Goal: the decoder within 3× of the
// bare parse; "vsBoostParse" is that ratio, timed in the same iterations.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DecoderBenchSupport.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeStreamDecoder.h"
#include "Support/SourceTree.h"

namespace {

using namespace morvane;

bench::BenchSessions fixtureSessions() {
    const auto folder =
        morvane::testing::sourceTree() / "MorvaneCore" / "tests" / "Backends" / "ClaudeCode" / "fixtures";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return bench::readSessions(files, bench::EmptyLines::keep);
}

const bench::RepeatedSessions& claudeStreamCorpus() {
    static const bench::RepeatedSessions c(fixtureSessions(),
                                           bench::targetBytesFrom("MORVANE_BENCH_CLAUDE_STREAM_BYTES"));
    return c;
}

std::size_t decodeAll() {
    std::size_t values = 0;
    for (const auto& session : claudeStreamCorpus().sessions) {
        ClaudeStreamDecoder decoder;
        for (const std::string& line : session) {
            auto decoded = decoder.decode(line);
            values += decoded.size();
            benchmark::DoNotOptimize(decoded);
        }
    }
    return values;
}

[[maybe_unused]] const bool registered =
    bench::registerDecoderBenchmarks("BM_BoostJSONParse_ClaudeStream", "BM_ClaudeStreamDecode",
                                     claudeStreamCorpus, "no fixture sessions found", decodeAll);

} // namespace
