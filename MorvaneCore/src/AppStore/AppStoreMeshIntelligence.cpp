// The devices that run model jobs for this computer, as the sync host reports them: each report
// goes to the store's queue unchanged. The store holds nothing across the hop.

#include <memory>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void>
AppStore::intelligenceWorkerConnected(std::string deviceID, std::string connectionID,
                                      IntelligenceWorkerProfile profile,
                                      std::function<asio::awaitable<void>(WireIntelligenceRequest)> send) {
    std::shared_ptr<MeshIntelligenceQueue> queue = meshIntelligence();
    auto registering = queue->registerWorker(std::move(deviceID), std::move(connectionID), std::move(profile),
                                             std::move(send));
    co_await std::move(registering);
}

asio::awaitable<void> AppStore::intelligenceWorkerDisconnected(std::string deviceID,
                                                               std::string connectionID) {
    std::shared_ptr<MeshIntelligenceQueue> queue = meshIntelligence();
    auto unregistering = queue->unregisterWorker(std::move(deviceID), std::move(connectionID));
    co_await std::move(unregistering);
}

asio::awaitable<void> AppStore::receiveIntelligenceResult(WireIntelligenceResult result, std::string from) {
    std::shared_ptr<MeshIntelligenceQueue> queue = meshIntelligence();
    auto routing = queue->receiveResult(std::move(result), std::move(from));
    co_await std::move(routing);
}

} // namespace morvane
