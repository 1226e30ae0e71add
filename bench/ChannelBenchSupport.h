#pragma once

// The figures of a frame channel set beside its raw counterpart's, both measured in one run:
// throughput in MB/s or the round trip in microseconds per frame, and their ratio.

#include <benchmark/benchmark.h>

#include <string>

namespace morvane::bench {

inline void reportAgainstRaw(benchmark::State& state, const std::string& channel, bool throughput,
                             double bytesPerRun, double framesPerRun, double channelSeconds,
                             double rawSeconds) {
    const double runs = static_cast<double>(state.iterations());
    if (runs == 0) return;
    if (throughput) {
        const double channelMBps = bytesPerRun * runs / channelSeconds / 1e6;
        const double rawMBps = bytesPerRun * runs / rawSeconds / 1e6;
        state.counters[channel + "_MBps"] = channelMBps;
        state.counters["raw_MBps"] = rawMBps;
        state.counters["ratio"] = channelMBps / rawMBps;
    } else {
        const double channelMicros = channelSeconds / runs / framesPerRun * 1e6;
        const double rawMicros = rawSeconds / runs / framesPerRun * 1e6;
        state.counters[channel + "_us"] = channelMicros;
        state.counters["raw_us"] = rawMicros;
        state.counters["ratio"] = channelMicros / rawMicros;
    }
}

} // namespace morvane::bench
