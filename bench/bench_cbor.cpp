// The CBOR coding of one agent event (a tool call with a small tool input, the commonest event
// on the mesh) against the JSON coding of the same event: encoding to bytes (toJSONText) and
// decoding from them (fromJSONText). Goal: CBOR at most 2x the JSON figure, each way.
// Both timings of each pair come from one run, interleaved, and are printed with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONCoding.h"

using namespace morvane;

namespace {

AgentEvent sampleEvent() {
    const JSONValue input = JSONValue::parse(
        R"({"command":"git status --porcelain","description":"Show working tree status","timeout":120000,)"
        R"("cwd":"/home/user/project","env":{"LANG":"C.UTF-8","TERM":"xterm-256color"},"sandbox":true})");
    return AgentEvent{
        SessionID("8F2C7A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F"),
        4182,
        Date::fromReferenceSeconds(760000000.25),
        BackendID::claudeCode,
        "assistant",
        kind::ToolCallStarted{{.toolCallID = "toolu_01ABCDEF", .name = "Bash", .input = input}}};
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CBORVersusJSONEncode(benchmark::State& state) {
    const AgentEvent event = sampleEvent();
    double cbor = 0, json = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto jsonStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(toJSONText(event));
        json += secondsSince(jsonStart);

        const auto cborStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CBOREncoder().encode(event));
        cbor += secondsSince(cborStart);
        ++n;
    }
    state.counters["cbor_encode_us"] = cbor / n * 1e6;
    state.counters["json_encode_us"] = json / n * 1e6;
    state.counters["cbor_over_json"] = cbor / json;
}
BENCHMARK(BM_CBORVersusJSONEncode)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_CBORVersusJSONDecode(benchmark::State& state) {
    const AgentEvent event = sampleEvent();
    const std::vector<std::uint8_t> bytes = CBOREncoder().encode(event);
    const std::string text = toJSONText(event);
    double cbor = 0, json = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto jsonStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fromJSONText<AgentEvent>(text));
        json += secondsSince(jsonStart);

        const auto cborStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CBORDecoder().decode<AgentEvent>(bytes));
        cbor += secondsSince(cborStart);
        ++n;
    }
    state.counters["cbor_decode_us"] = cbor / n * 1e6;
    state.counters["json_decode_us"] = json / n * 1e6;
    state.counters["cbor_over_json"] = cbor / json;
    state.counters["cbor_bytes"] = static_cast<double>(bytes.size());
    state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CBORVersusJSONDecode)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace
