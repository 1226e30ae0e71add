// Each report goes to the store's queue unchanged: the queue is read from the state before its own
// hop, and nothing of the store is held across it.

#include "MorvaneCore/AppStore/IntelligenceWorkers/IntelligenceWorkers.h"

#include <memory>
#include <utility>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"

namespace morvane {

namespace asio = boost::asio;

// Keeps a reference, so the state must outlive this object and the start of its coroutines.
IntelligenceWorkers::IntelligenceWorkers(AppStoreState& state) : state_(state) {}

asio::awaitable<void> IntelligenceWorkers::intelligenceWorkerConnected(
    std::string deviceID, std::string connectionID, IntelligenceWorkerProfile profile,
    std::function<asio::awaitable<void>(WireIntelligenceRequest)> send) {
    // The shared pointer stays in this frame until the hop is over, so the queue lives on even if
    // the store lets go of it.
    std::shared_ptr<MeshIntelligenceQueue> queue = state_.meshIntelligence();
    auto registering = queue->registerWorker(std::move(deviceID), std::move(connectionID), std::move(profile),
                                             std::move(send));
    // An asio awaitable does nothing until it is awaited and can be awaited once, hence the move.
    // The state is not touched from here on.
    co_await std::move(registering);
}

// Passes the connection's ID along with the device's, so the queue learns which connection ended
// and not just whose.
asio::awaitable<void> IntelligenceWorkers::intelligenceWorkerDisconnected(std::string deviceID,
                                                                          std::string connectionID) {
    std::shared_ptr<MeshIntelligenceQueue> queue = state_.meshIntelligence();
    auto unregistering = queue->unregisterWorker(std::move(deviceID), std::move(connectionID));
    co_await std::move(unregistering);
}

asio::awaitable<void> IntelligenceWorkers::receiveIntelligenceResult(WireIntelligenceResult result,
                                                                     std::string from) {
    std::shared_ptr<MeshIntelligenceQueue> queue = state_.meshIntelligence();
    // The sender's ID travels beside the result as the caller gave it; nothing here checks it
    // against the result.
    auto routing = queue->receiveResult(std::move(result), std::move(from));
    co_await std::move(routing);
}

} // namespace morvane
