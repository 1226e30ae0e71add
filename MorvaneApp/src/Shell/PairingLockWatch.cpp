#include "Shell/PairingLockWatch.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SessionLockMonitor.h"
#include "MorvaneCore/SyncHost/SyncHost.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// A code left open on a locked screen would let whoever walks by pair a device with this
// computer: the host stops taking it, and the code shown (and a request waiting) goes too.
asio::awaitable<void> pairingLockStoreClose(AppStore& store) {
    if (std::shared_ptr<SyncHost> host = store.syncHost()) {
        auto closing = host->sessionLocked();
        co_await std::move(closing);
    }
    co_await store.remoteAccess().endPairing();
}

asio::awaitable<void> pairingLockClose(std::weak_ptr<AppStore> weak,
                                       std::function<asio::awaitable<void>(AppStore&)> close) {
    std::shared_ptr<AppStore> store = weak.lock();
    if (!store) co_return;
    co_await close(*store);
}

} // namespace

std::unique_ptr<SessionLockMonitor>
watchLockForPairing(const std::shared_ptr<AppStore>& store, std::optional<std::string> busAddress,
                    std::optional<std::string> sessionID,
                    std::function<asio::awaitable<void>(AppStore&)> close) {
    if (!close) close = pairingLockStoreClose;
    SessionLockMonitor::Handlers handlers;
    // From the monitor's thread onto the store's main thread.
    handlers.locked = [main = store->mainExecutor()->asioExecutor(), weak = std::weak_ptr<AppStore>(store),
                       close = std::move(close)] {
        asio::co_spawn(main, pairingLockClose(weak, close), [](std::exception_ptr error) {
            if (error)
                logDroppedError(LogCategory::mesh, "The pairing window did not close on the lock", error);
        });
    };
    try {
        return SessionLockMonitor::start(std::move(busAddress), std::move(sessionID), std::move(handlers));
    } catch (...) {
        logDroppedError(LogCategory::mesh, "The pairing window is not closed when the session locks");
        return nullptr;
    }
}

} // namespace morvane
