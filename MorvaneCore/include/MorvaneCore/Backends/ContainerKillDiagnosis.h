#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace morvane {

// The container runtime's reading of a container's memory (and, when sampled over an interval,
// its CPU share, 0 to 100) at one moment.
struct ContainerResourceSample {
    std::uint64_t memoryUsedBytes = 0;
    std::uint64_t memoryTotalBytes = 0;
    double cpuPercent = 0;
    // 0 for an unknown total, never above 100.
    double memoryPercent() const {
        if (memoryTotalBytes == 0) return 0;
        const double p = double(memoryUsedBytes) / double(memoryTotalBytes) * 100.0;
        return p < 100.0 ? p : 100.0;
    }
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

// How a container's control plane answered a probe: the bridge could not be reached (with what
// the probe printed), the probe itself failed (with why), it answered, or it stayed silent.
struct ControlPlaneBridgeUnreachable {
    std::string detail;
    friend bool operator==(const ControlPlaneBridgeUnreachable&,
                           const ControlPlaneBridgeUnreachable&) = default;
};
struct ControlPlaneProbeFailed {
    std::string detail;
    friend bool operator==(const ControlPlaneProbeFailed&, const ControlPlaneProbeFailed&) = default;
};
struct ControlPlaneResponsive {
    friend bool operator==(const ControlPlaneResponsive&, const ControlPlaneResponsive&) = default;
};
struct ControlPlaneUnresponsive {
    friend bool operator==(const ControlPlaneUnresponsive&, const ControlPlaneUnresponsive&) = default;
};
using ControlPlaneProbe = std::variant<ControlPlaneBridgeUnreachable, ControlPlaneProbeFailed,
                                       ControlPlaneResponsive, ControlPlaneUnresponsive>;

} // namespace morvane
