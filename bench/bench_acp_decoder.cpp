// An ACP agent's session updates through our decoder, beside Boost.JSON parsing the same lines
// and nothing more. Each line is read as the connection reads it (our JSON parse, then method
// and params), then decoded; lines that are not notifications (answers, the agent's requests)
// are parsed and skipped. The corpus is every recorded ACP session
// (tests/Backends/ACP/fixtures/acp-*.jsonl: acp-scripted-turns is the scripted SDK agent's stdout
// for the turns hello, write, command, fs, hello), repeated up to about 100 MB
// (MORVANE_BENCH_ACP_DECODER_BYTES sets another size for a quick run); each repeat of a session
// gets a fresh decoder, as each run does. Goal: the decoder within 2× of the bare parse;
// "vsBoostParse" is that ratio, timed in the same iterations.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DecoderBenchSupport.h"
#include "MorvaneCore/Backends/ACP/GrokACPDecoder.h"
#include "Support/SourceTree.h"

namespace {

using namespace morvane;

bench::BenchSessions acpFixtureSessions() {
    const auto folder =
        morvane::testing::sourceTree() / "MorvaneCore" / "tests" / "Backends" / "ACP" / "fixtures";
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("acp-") && entry.path().extension() == ".jsonl") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return bench::readSessions(files, bench::EmptyLines::skip);
}

const bench::RepeatedSessions& acpCorpus() {
    static const bench::RepeatedSessions c(acpFixtureSessions(),
                                           bench::targetBytesFrom("MORVANE_BENCH_ACP_DECODER_BYTES"));
    return c;
}

const JSONValue acpNullParams;

std::size_t decodeACPSessions() {
    std::size_t values = 0;
    for (const auto& session : acpCorpus().sessions) {
        GrokACPDecoder decoder;
        for (const std::string& line : session) {
            const JSONValue message = JSONValue::parse(line);
            const JSONValue* method = message["method"];
            if (!method || !method->stringValue() || message["id"]) continue;
            const JSONValue* params = message["params"];
            auto decoded = decoder.decode(*method->stringValue(), params ? *params : acpNullParams);
            values += decoded.size();
            benchmark::DoNotOptimize(decoded);
        }
    }
    return values;
}

[[maybe_unused]] const bool acpRegistered =
    bench::registerDecoderBenchmarks("BM_BoostJSONParse_ACPSession", "BM_ACPSessionDecode", acpCorpus,
                                     "no recorded ACP sessions found", decodeACPSessions);

} // namespace
