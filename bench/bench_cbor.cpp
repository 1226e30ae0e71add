// The CBOR coding of one agent event (a tool call with a small tool input, the commonest event
// on the mesh) against the JSON coding of the same event: encoding to bytes (toJSONText) and
// decoding from them (fromJSONText). Goal: CBOR at most 2x the JSON figure, each way.
#include <benchmark/benchmark.h>

#include "CodingBenchSupport.h"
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

void BM_CBORVersusJSONEncode(benchmark::State& state) {
    bench::measureEncoding(state, sampleEvent());
}
BENCHMARK(BM_CBORVersusJSONEncode)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_CBORVersusJSONDecode(benchmark::State& state) {
    bench::measureDecoding(state, sampleEvent());
}
BENCHMARK(BM_CBORVersusJSONDecode)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace
