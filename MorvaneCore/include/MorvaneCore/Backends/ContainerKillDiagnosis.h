#pragma once

#include <cstdint>
#include <optional>

namespace morvane {

// The container runtime's reading of a container's memory at one moment.
struct ContainerResourceSample {
    std::uint64_t memoryUsedBytes = 0;
    std::uint64_t memoryTotalBytes = 0;
    friend bool operator==(const ContainerResourceSample&, const ContainerResourceSample&) = default;
};

// What the container runtime found after an agent process in one of its containers was killed
// by signal 9.
struct ContainerKillDiagnosis {
    bool containerRunning = false;
    bool probeUnanswered = false; // registered, but its VM did not answer a status probe
    std::optional<int> oomKills;  // processes the container's kernel killed for lack of memory
    std::optional<ContainerResourceSample> sample; // memory as read after the kill
    friend bool operator==(const ContainerKillDiagnosis&, const ContainerKillDiagnosis&) = default;
};

} // namespace morvane
