// JSONValue on the shapes the engine sees most: small tool-input objects, one per agent event,
// and a large tool result.
#include <benchmark/benchmark.h>

#include <string>

#include "MorvaneProtocol/JSONValue.h"

using morvane::JSONValue;

namespace {

// The two raw literals join into one object, so the comma that ends the first is what separates
// `timeout` from `cwd`.
const std::string toolInput =
    R"({"command":"git status --porcelain","description":"Show working tree status","timeout":120000,)"
    R"("cwd":"/home/user/project","env":{"LANG":"C.UTF-8","TERM":"xterm-256color"},"sandbox":true})";

std::string largeResult() {
    std::string text = "[";
    for (int i = 0; i < 2000; ++i) {
        // The comma goes before each element but the first, as JSON allows none after the last.
        if (i) text += ',';
        // Raw literals keep their backslashes, so the parser meets the escapes `\"` and `\n` in
        // `match`. `score` gets six decimals (i = 3 gives 1.110000), and `size` has 23 digits,
        // more than a 64-bit integer can hold.
        text += R"({"path":"src/module/file)" + std::to_string(i) +
                R"(.cpp","lines":[1,2,3,40,500],"score":)" + std::to_string(i * 0.37) +
                R"(,"match":"auto value = parse(\"x\");\n","binary":false,"size":12345678901234567890123})";
    }
    text += ']';
    return text;
}

void BM_ParseToolInput(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(JSONValue::parse(toolInput));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(toolInput.size()));
}
BENCHMARK(BM_ParseToolInput);

void BM_CanonicalToolInput(benchmark::State& state) {
    // Parsed outside the loop, so only the serialising is timed.
    JSONValue value = JSONValue::parse(toolInput);
    for (auto _ : state)
        benchmark::DoNotOptimize(value.canonicalString());
}
BENCHMARK(BM_CanonicalToolInput);

void BM_EqualToolInputs(benchmark::State& state) {
    // Two separate parses of the same text: the operands are equal, so the comparison finds no
    // difference to stop at.
    JSONValue a = JSONValue::parse(toolInput);
    JSONValue b = JSONValue::parse(toolInput);
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_EqualToolInputs);

void BM_ParseLargeResult(benchmark::State& state) {
    const std::string text = largeResult();
    for (auto _ : state)
        benchmark::DoNotOptimize(JSONValue::parse(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseLargeResult);

void BM_CanonicalLargeResult(benchmark::State& state) {
    JSONValue value = JSONValue::parse(largeResult());
    // One run before the timing measures the output, so the rate below counts bytes written, not
    // bytes of the parsed text.
    std::size_t bytes = value.canonicalString().size();
    for (auto _ : state)
        benchmark::DoNotOptimize(value.canonicalString());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CanonicalLargeResult);

void BM_PrettyLargeResult(benchmark::State& state) {
    JSONValue value = JSONValue::parse(largeResult());
    for (auto _ : state)
        benchmark::DoNotOptimize(value.prettyString());
}
BENCHMARK(BM_PrettyLargeResult);

} // namespace
