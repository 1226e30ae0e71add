#pragma once

// Hands model jobs to the devices of the mesh that offer model work, and waits for their
// answers. Until the mesh's workers are wired in no worker is ever registered, so this queue
// takes no job: a caller asks `hasEligibleWorker` first and falls back at once.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/WireIntelligence.h"

namespace morvane {

class MeshIntelligenceQueue {
public:
    MeshIntelligenceQueue(std::int64_t perWorkerCap, std::int64_t maxAttempts, double defaultDeadlineSeconds)
        : perWorkerCap_(perWorkerCap), maxAttempts_(maxAttempts), defaultDeadline_(defaultDeadlineSeconds) {}
    virtual ~MeshIntelligenceQueue() = default;

    std::int64_t perWorkerCap() const { return perWorkerCap_; }
    std::int64_t maxAttempts() const { return maxAttempts_; }
    double defaultDeadline() const { return defaultDeadline_; }

    // Whether a registered worker may take work of the priority (none counts as `background`).
    virtual boost::asio::awaitable<bool> hasEligibleWorker(std::optional<IntelligencePriority> priority);

    // Queues the job for a worker and waits for its result: none when the queue gives the job up
    // (the deadline passed, or no worker could be reached).
    virtual boost::asio::awaitable<std::optional<WireIntelligenceResult>>
    submit(WireIntelligenceRequest request, double deadlineSeconds);

private:
    std::int64_t perWorkerCap_;
    std::int64_t maxAttempts_;
    double defaultDeadline_;
};

} // namespace morvane
