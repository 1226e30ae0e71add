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
#include <filesystem>
#include <string>
#include <vector>

#include "DecoderBenchSupport.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerDecoder.h"
#include "Support/SourceTree.h"

namespace {

using namespace morvane;

bench::BenchSessions codexFixtureSessions() {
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
    return bench::readSessions(files, bench::EmptyLines::skip);
}

const bench::RepeatedSessions& codexCorpus() {
    static const bench::RepeatedSessions c(codexFixtureSessions(),
                                           bench::targetBytesFrom("MORVANE_BENCH_CODEX_DECODER_BYTES"));
    return c;
}

const JSONValue nullParams;

std::size_t decodeCodexSessions() {
    std::size_t values = 0;
    const Date now = Date::now();
    for (const auto& session : codexCorpus().sessions) {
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

[[maybe_unused]] const bool codexRegistered = bench::registerDecoderBenchmarks(
    "BM_BoostJSONParse_CodexAppServer", "BM_CodexAppServerDecode", codexCorpus,
    "no recorded app-server sessions found", decodeCodexSessions);

} // namespace
