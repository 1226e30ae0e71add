#include "Shell/MeshWakeWatch.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SleepWakeMonitor.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> meshWakeStoreReconcile(AppStoreState&, RemoteAccess& remoteAccess) {
    co_await remoteAccess.reconcileMeshAfterWake();
}

asio::awaitable<void>
meshWakeReconcile(std::weak_ptr<AppStoreState> weakStore, std::weak_ptr<RemoteAccess> weakRemote,
                  std::function<asio::awaitable<void>(AppStoreState&, RemoteAccess&)> reconcile) {
    std::shared_ptr<AppStoreState> store = weakStore.lock();
    std::shared_ptr<RemoteAccess> remoteAccess = weakRemote.lock();
    if (!store || !remoteAccess) co_return;
    co_await reconcile(*store, *remoteAccess);
}

} // namespace

std::unique_ptr<SleepWakeMonitor>
watchWakeForMesh(const std::shared_ptr<AppStoreState>& store,
                 const std::shared_ptr<RemoteAccess>& remoteAccess, std::optional<std::string> busAddress,
                 std::function<asio::awaitable<void>(AppStoreState&, RemoteAccess&)> reconcile) {
    if (!reconcile) reconcile = meshWakeStoreReconcile;
    SleepWakeMonitor::Handlers handlers;
    // From the monitor's thread onto the store's main thread.
    handlers.woke = [main = store->mainExecutor()->asioExecutor(),
                     weakStore = std::weak_ptr<AppStoreState>(store),
                     weakRemote = std::weak_ptr<RemoteAccess>(remoteAccess),
                     reconcile = std::move(reconcile)] {
        asio::co_spawn(
            main, meshWakeReconcile(weakStore, weakRemote, reconcile), [](std::exception_ptr error) {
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
