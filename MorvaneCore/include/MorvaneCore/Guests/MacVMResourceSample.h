#pragma once

#include <cstdint>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// One CPU and memory sample of a running guest; equal when every field is.
struct MacVMResourceSample {
    double cpuPercent = 0;
    std::uint64_t memoryUsedBytes = 0;
    std::uint64_t memoryTotalBytes = 0;
};
BOOST_DESCRIBE_STRUCT(MacVMResourceSample, (), (cpuPercent, memoryUsedBytes, memoryTotalBytes))

} // namespace morvane
