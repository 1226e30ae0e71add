// The CBOR coding of one activity-feed event (a "responded" entry with its detail and approval,
// what every answered approval publishes to the mesh) against the JSON coding of the same event:
// encoding to bytes (toJSONText) and decoding from them (fromJSONText). Goal: CBOR at most 2x
// the JSON figure, each way. Both timings of each pair come from one run, interleaved, and are
// printed with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/JSONCoding.h"

using namespace morvane;

namespace {

FeedEvent sampleEvent() {
    return FeedEvent{.id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                     .kind = FeedEvent::Kind::responded(),
                     .sessionID = SessionID("8F2C7A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F"),
                     .sessionTitle = "Fix the flaky integration test in the sync client",
                     .projectName = "morvane",
                     .hostName = "Studio",
                     .detail = "Approved: Run npm test -- --runInBand",
                     .approvalID = ApprovalID("5B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D"),
                     .counterpartHostID = std::nullopt,
                     .counterpartHostName = std::nullopt,
                     .at = Date::fromReferenceSeconds(760000000.25)};
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FeedEventCBORVersusJSONEncode(benchmark::State& state) {
    const FeedEvent event = sampleEvent();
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
BENCHMARK(BM_FeedEventCBORVersusJSONEncode)->Iterations(50000)->Unit(benchmark::kMicrosecond);

void BM_FeedEventCBORVersusJSONDecode(benchmark::State& state) {
    const FeedEvent event = sampleEvent();
    const std::vector<std::uint8_t> bytes = CBOREncoder().encode(event);
    const std::string text = toJSONText(event);
    double cbor = 0, json = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto jsonStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fromJSONText<FeedEvent>(text));
        json += secondsSince(jsonStart);

        const auto cborStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CBORDecoder().decode<FeedEvent>(bytes));
        cbor += secondsSince(cborStart);
        ++n;
    }
    state.counters["cbor_decode_us"] = cbor / n * 1e6;
    state.counters["json_decode_us"] = json / n * 1e6;
    state.counters["cbor_over_json"] = cbor / json;
    state.counters["cbor_bytes"] = static_cast<double>(bytes.size());
    state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FeedEventCBORVersusJSONDecode)->Iterations(50000)->Unit(benchmark::kMicrosecond);

} // namespace
