#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"

namespace morvane {

boost::asio::awaitable<bool> MeshIntelligenceQueue::hasEligibleWorker(std::optional<IntelligencePriority>) {
    co_return false;
}

boost::asio::awaitable<std::optional<WireIntelligenceResult>>
MeshIntelligenceQueue::submit(WireIntelligenceRequest, double) {
    co_return std::nullopt;
}

} // namespace morvane
