/*
 * Turns each wake reported by the sleep monitor into one coroutine on the store's main executor.
 * The handler holds only weak references, so a pending watch does not prolong the life of the
 * store or of remote access.
 */
#include "Shell/MeshWakeWatch.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/StoreOwned.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SleepWakeMonitor.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The state goes unused; it is there to match the signature of `reconcile`.
asio::awaitable<void> meshWakeStoreReconcile(AppStoreState&, RemoteAccess& remoteAccess) {
    co_await remoteAccess.reconcileMeshAfterWake();
}

} // namespace

std::unique_ptr<SleepWakeMonitor>
watchWakeForMesh(const std::shared_ptr<AppStoreState>& store,
                 const std::shared_ptr<RemoteAccess>& remoteAccess, std::optional<std::string> busAddress,
                 std::function<asio::awaitable<void>(AppStoreState&, RemoteAccess&)> reconcile) {
    // Settled before the handler takes it over, since calling an empty std::function throws.
    if (!reconcile) reconcile = meshWakeStoreReconcile;
    SleepWakeMonitor::Handlers handlers;
    // From the monitor's thread onto the store's main thread.
    handlers.woke = [main = store->mainExecutor()->asioExecutor(),
                     weakStore = std::weak_ptr<AppStoreState>(store),
                     weakRemote = std::weak_ptr<RemoteAccess>(remoteAccess),
                     reconcile = std::move(reconcile)] {
        // The handler can run once per wake, so it passes its captures on without moving from
        // them. An exception from the coroutine ends up in the completion handler and is logged
        // there.
        asio::co_spawn(main, whileBothAlive(weakStore, weakRemote, reconcile), [](std::exception_ptr error) {
            if (error)
                logDroppedError(LogCategory::mesh, "The mesh's reconciliation after wake failed", error);
        });
    };
    try {
        return SleepWakeMonitor::start(std::move(busAddress), std::move(handlers));
    } catch (...) {
        // A failed start costs only the refresh: the caller gets null and carries on.
        logDroppedError(LogCategory::mesh, "The mesh is not refreshed after a wake");
        return nullptr;
    }
}

} // namespace morvane
