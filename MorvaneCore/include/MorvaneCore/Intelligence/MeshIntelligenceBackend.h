#pragma once

// Delegated model jobs carried to a worker device of the mesh through the mesh's intelligence
// queue.

#include <memory>

#include "MorvaneCore/Intelligence/DelegatedIntelligenceProvider.h"

namespace morvane {

class MeshIntelligenceQueue;

class MeshIntelligenceBackend final : public IntelligenceGenerationBackend {
public:
    explicit MeshIntelligenceBackend(std::shared_ptr<MeshIntelligenceQueue> queue);

    // None at once, queueing nothing, when no registered worker may take the job's priority;
    // else the worker's result, or none when the queue gives the job up.
    boost::asio::awaitable<std::optional<WireIntelligenceResult>>
    run(WireIntelligenceRequest request) override;

    static constexpr double defaultDeadlineSeconds = 60;

private:
    std::shared_ptr<MeshIntelligenceQueue> queue_;
};

} // namespace morvane
