/*
 * Passes a model request to the mesh queue if a worker is eligible for its priority, and gives an
 * empty optional if there is none or no queue.
 */
#include "MorvaneCore/Intelligence/MeshIntelligenceBackend.h"

#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"

namespace morvane {

MeshIntelligenceBackend::MeshIntelligenceBackend(std::shared_ptr<MeshIntelligenceQueue> queue)
    : queue_(std::move(queue)) {}

boost::asio::awaitable<std::optional<WireIntelligenceResult>>
MeshIntelligenceBackend::run(WireIntelligenceRequest request) {
    if (!queue_ || !co_await queue_->hasEligibleWorker(request.priority)) co_return std::nullopt;
    // The deadline is read before the request is moved into submit(); reading it within that call
    // could find a moved-from object.
    const double deadline = request.deadlineSeconds.value_or(defaultDeadlineSeconds);
    co_return co_await queue_->submit(std::move(request), deadline);
}

} // namespace morvane
