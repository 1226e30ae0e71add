/*
 * Sums steady-clock spans around each coding inside the benchmark loop and reports them as user
 * counters. The library's own time per iteration covers both codings together, so only the
 * counters tell them apart.
 */
#pragma once
// One record's CBOR coding timed against its JSON coding, each way: both timings of a pair come
// from one run, interleaved, and are printed with their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane::bench {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration encodes the same record once each way, so the ratio needs no division by the
// count.
template <class Record> void measureEncoding(benchmark::State& state, const Record& record) {
    double cbor = 0, json = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto jsonStart = std::chrono::steady_clock::now();
        // The temporary text is destroyed at the end of this statement, so freeing it is timed
        // too, as it is for CBOR below.
        benchmark::DoNotOptimize(toJSONText(record));
        json += secondsSince(jsonStart);

        const auto cborStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CBOREncoder().encode(record));
        cbor += secondsSince(cborStart);
        ++n;
    }
    // Total seconds to microseconds per record: 0.002 s over 1000 iterations gives 2.
    state.counters["cbor_encode_us"] = cbor / n * 1e6;
    state.counters["json_encode_us"] = json / n * 1e6;
    state.counters["cbor_over_json"] = cbor / json;
}

template <class Record> void measureDecoding(benchmark::State& state, const Record& record) {
    // Both inputs are encoded once, ahead of the loop, which keeps encoding out of the decode
    // times.
    const std::vector<std::uint8_t> bytes = CBOREncoder().encode(record);
    const std::string text = toJSONText(record);
    double cbor = 0, json = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto jsonStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fromJSONText<Record>(text));
        json += secondsSince(jsonStart);

        const auto cborStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CBORDecoder().decode<Record>(bytes));
        cbor += secondsSince(cborStart);
        ++n;
    }
    state.counters["cbor_decode_us"] = cbor / n * 1e6;
    state.counters["json_decode_us"] = json / n * 1e6;
    // Below 1 means CBOR took less time: 2 s against 4 s gives 0.5.
    state.counters["cbor_over_json"] = cbor / json;
    state.counters["cbor_bytes"] = static_cast<double>(bytes.size());
    state.counters["json_bytes"] = static_cast<double>(text.size());
}

} // namespace morvane::bench
