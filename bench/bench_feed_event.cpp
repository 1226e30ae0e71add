// The CBOR coding of one activity-feed event (a "responded" entry with its detail and approval,
// what every answered approval publishes to the mesh) against the JSON coding of the same event:
// encoding to bytes (toJSONText) and decoding from them (fromJSONText). Goal: CBOR at most 2x
// the JSON figure, each way.
#include <benchmark/benchmark.h>

#include "CodingBenchSupport.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/JSONCoding.h"

using namespace morvane;

namespace {

FeedEvent sampleFeedEvent() {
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

void BM_FeedEventCBORVersusJSONEncode(benchmark::State& state) {
    bench::measureEncoding(state, sampleFeedEvent());
}
BENCHMARK(BM_FeedEventCBORVersusJSONEncode)->Iterations(50000)->Unit(benchmark::kMicrosecond);

void BM_FeedEventCBORVersusJSONDecode(benchmark::State& state) {
    bench::measureDecoding(state, sampleFeedEvent());
}
BENCHMARK(BM_FeedEventCBORVersusJSONDecode)->Iterations(50000)->Unit(benchmark::kMicrosecond);

} // namespace
