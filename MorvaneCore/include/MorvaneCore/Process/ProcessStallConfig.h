#pragma once

#include <cstdint>

namespace morvane {

// When a watched command counts as stalled. Durations in nanoseconds; see ProcessStallMonitor
// for how the fields combine.
struct ProcessStallConfig {
    // Time between samples.
    std::uint64_t sampleIntervalNanos = 5'000'000'000;
    // How long the output must have been silent, or, when silence is no evidence, how long the
    // quiet must last.
    std::uint64_t idleThresholdNanos = 300'000'000'000;
    // CPU time per wall-clock time at or above which a sample counts as busy.
    double cpuFractionThreshold = 0.02;
    // Disk bytes read plus written per sample at or above which a sample counts as busy.
    std::uint64_t ioByteThreshold = 65'536;
    // How long the quiet must have lasted.
    std::uint64_t lowCPUSustainNanos = 60'000'000'000;

    // What every host command is watched with.
    static constexpr ProcessStallConfig defaults() { return {}; }

    friend bool operator==(const ProcessStallConfig&, const ProcessStallConfig&) = default;
};

} // namespace morvane
