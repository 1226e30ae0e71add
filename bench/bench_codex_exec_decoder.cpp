// The Codex CLI's exec-mode lines (`codex exec --json`) through our decoder, beside Boost.JSON
// parsing the same lines and nothing more. The corpus is every recorded exec session
// (tests/Backends/Codex/fixtures/exec-*.jsonl, written by CodexExecCLITests with
// MORVANE_RECORD_CODEX_FIXTURES), repeated up to about 100 MB (MORVANE_BENCH_CODEX_EXEC_BYTES sets
// another size for a quick run); each repeat of a session gets a fresh decoder, as each run does.
// Goal: the decoder within 2× of the bare parse; "vsBoostParse" is that ratio, timed in the same
// iterations.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DecoderBenchSupport.h"
#include "MorvaneCore/Backends/Codex/CodexExecDecoder.h"
#include "Support/SourceTree.h"

namespace {

using namespace morvane;

bench::BenchSessions codexExecFixtureSessions() {
    const auto folder =
        morvane::testing::sourceTree() / "MorvaneCore" / "tests" / "Backends" / "Codex" / "fixtures";
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("exec-") && entry.path().extension() == ".jsonl") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return bench::readSessions(files, bench::EmptyLines::skip);
}

const bench::RepeatedSessions& codexExecCorpus() {
    static const bench::RepeatedSessions c(codexExecFixtureSessions(),
                                           bench::targetBytesFrom("MORVANE_BENCH_CODEX_EXEC_BYTES"));
    return c;
}

std::size_t decodeCodexExecSessions() {
    std::size_t values = 0;
    for (const auto& session : codexExecCorpus().sessions) {
        CodexExecDecoder decoder;
        for (const std::string& line : session) {
            auto decoded = decoder.decode(line);
            values += decoded.size();
            benchmark::DoNotOptimize(decoded);
        }
    }
    return values;
}

[[maybe_unused]] const bool codexExecRegistered =
    bench::registerDecoderBenchmarks("BM_BoostJSONParse_CodexExec", "BM_CodexExecDecode", codexExecCorpus,
                                     "no recorded exec sessions found", decodeCodexExecSessions);

} // namespace
