#pragma once

#include <cstdint>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// One CPU and memory sample of a running guest; equal when every field is.
struct MacVMResourceSample {
    double cpuPercent = 0;
    std::uint64_t memoryUsedBytes = 0;
    std::uint64_t memoryTotalBytes = 0;

    // The CPU figure held to 0…100 (a value that is no number reads as 0); the byte counts as given.
    static MacVMResourceSample make(double cpuPercent, std::uint64_t memoryUsedBytes,
                                    std::uint64_t memoryTotalBytes) {
        const double cpu = !(cpuPercent > 0) ? 0 : cpuPercent > 100 ? 100 : cpuPercent;
        return MacVMResourceSample{cpu, memoryUsedBytes, memoryTotalBytes};
    }
    // Used of total memory, 0…100; 0 when the total is unknown.
    double memoryPercent() const {
        if (memoryTotalBytes == 0) return 0;
        const double percent =
            static_cast<double>(memoryUsedBytes) / static_cast<double>(memoryTotalBytes) * 100;
        return percent > 100 ? 100 : percent;
    }
};
BOOST_DESCRIBE_STRUCT(MacVMResourceSample, (), (cpuPercent, memoryUsedBytes, memoryTotalBytes))

} // namespace morvane
