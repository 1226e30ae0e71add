#include "Shell/MeshWakeWatch.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SleepWakeMonitor.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> meshWakeStoreReconcile(AppStore& store) {
    co_await store.remoteAccess().reconcileMeshAfterWake();
}

asio::awaitable<void> meshWakeReconcile(std::weak_ptr<AppStore> weak,
                                        std::function<asio::awaitable<void>(AppStore&)> reconcile) {
    std::shared_ptr<AppStore> store = weak.lock();
    if (!store) co_return;
    co_await reconcile(*store);
}

} // namespace

std::unique_ptr<SleepWakeMonitor>
watchWakeForMesh(const std::shared_ptr<AppStore>& store, std::optional<std::string> busAddress,
                 std::function<asio::awaitable<void>(AppStore&)> reconcile) {
    if (!reconcile) reconcile = meshWakeStoreReconcile;
    SleepWakeMonitor::Handlers handlers;
    // From the monitor's thread onto the store's main thread.
    handlers.woke = [main = store->mainExecutor()->asioExecutor(), weak = std::weak_ptr<AppStore>(store),
                     reconcile = std::move(reconcile)] {
        asio::co_spawn(main, meshWakeReconcile(weak, reconcile), [](std::exception_ptr error) {
            if (error)
                logDroppedError(LogCategory::mesh, "The mesh's reconciliation after wake failed", error);
        });
    };
    try {
        return SleepWakeMonitor::start(std::move(busAddress), std::move(handlers));
    } catch (...) {
        logDroppedError(LogCategory::mesh, "The mesh is not refreshed after a wake");
        return nullptr;
    }
}

} // namespace morvane
