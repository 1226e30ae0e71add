// The receiving side of a device stream: FrameAccumulator.push fed 256 MiB of 100-byte frames
// in 64 KiB chunks, against the least any receiver must do, copying each payload once into a
// buffer of its own (held per chunk, as push hands them back; and, as a floor, each freed at
// once). Goal: push at most 2x the copies. All timings come from one run, interleaved, and are
// printed with their ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "CodingBenchSupport.h"
#include "MorvaneProtocol/Frames.h"

using namespace morvane;

namespace {

constexpr std::size_t streamBytes = 256u << 20;
constexpr std::size_t payloadBytes = 100;
constexpr std::size_t chunkBytes = 64u << 10;

const std::vector<std::uint8_t>& stream() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> payload(payloadBytes);
        for (std::size_t i = 0; i < payloadBytes; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 31);
        const std::vector<std::uint8_t> frame = WireFraming::frame(payload);
        std::vector<std::uint8_t> out;
        out.reserve(streamBytes);
        while (out.size() + frame.size() <= streamBytes)
            out.insert(out.end(), frame.begin(), frame.end());
        return out;
    }();
    return bytes;
}

void BM_FrameAccumulatorPush(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = stream();
    const std::span<const std::uint8_t> all(bytes);
    const std::size_t frameBytes = payloadBytes + 4;
    double pushSeconds = 0, copySeconds = 0, bareSeconds = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        // The copies of one chunk are held together until the next, as push's result holds
        // them: freeing each copy at once would let the allocator hand the same block back
        // every time, which no receiver that passes payloads on gets.
        const auto copyStart = std::chrono::steady_clock::now();
        std::size_t copyPos = 0;
        for (std::size_t chunk = 0; chunk < bytes.size(); chunk += chunkBytes) {
            const std::size_t chunkEnd = std::min(chunk + chunkBytes, bytes.size());
            std::vector<std::vector<std::uint8_t>> copies;
            copies.reserve(chunkBytes / frameBytes + 1);
            for (; copyPos + frameBytes <= chunkEnd; copyPos += frameBytes)
                copies.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(copyPos + 4),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(copyPos + frameBytes));
            benchmark::DoNotOptimize(copies.data());
        }
        copySeconds += bench::secondsSince(copyStart);

        // The bare floor: each copy freed at once.
        const auto bareStart = std::chrono::steady_clock::now();
        for (std::size_t pos = 0; pos + frameBytes <= bytes.size(); pos += frameBytes) {
            std::vector<std::uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(pos + frameBytes));
            benchmark::DoNotOptimize(payload.data());
        }
        bareSeconds += bench::secondsSince(bareStart);

        const auto pushStart = std::chrono::steady_clock::now();
        FrameAccumulator acc(WireFraming::maxFrameSize);
        std::size_t frames = 0;
        for (std::size_t pos = 0; pos < bytes.size(); pos += chunkBytes) {
            const auto payloads = acc.push(all.subspan(pos, std::min(chunkBytes, bytes.size() - pos)));
            frames += payloads.size();
            benchmark::DoNotOptimize(payloads.data());
        }
        pushSeconds += bench::secondsSince(pushStart);
        if (frames != bytes.size() / frameBytes) state.SkipWithError("the accumulator lost frames");
        ++runs;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.counters["push_ms"] = pushSeconds / static_cast<double>(runs) * 1e3;
    state.counters["copy_ms"] = copySeconds / static_cast<double>(runs) * 1e3;
    state.counters["push_over_copy"] = pushSeconds / copySeconds;
    state.counters["bare_copy_ms"] = bareSeconds / static_cast<double>(runs) * 1e3;
    state.counters["push_over_bare_copy"] = pushSeconds / bareSeconds;
}
BENCHMARK(BM_FrameAccumulatorPush)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
