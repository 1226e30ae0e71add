#include "Shell/PairingLockWatch.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/StoreOwned.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SessionLockMonitor.h"
#include "MorvaneCore/SyncHost/SyncHost.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// A code left open on a locked screen would let whoever walks by pair a device with this
// computer: the host stops taking it, and the code shown (and a request waiting) goes too.
asio::awaitable<void> pairingLockStoreClose(AppStoreState&, RemoteAccess& remoteAccess) {
    if (std::shared_ptr<SyncHost> host = remoteAccess.syncHost()) {
        auto closing = host->sessionLocked();
        co_await std::move(closing);
    }
    co_await remoteAccess.endPairing();
}

} // namespace

std::unique_ptr<SessionLockMonitor>
watchLockForPairing(const std::shared_ptr<AppStoreState>& store,
                    const std::shared_ptr<RemoteAccess>& remoteAccess, std::optional<std::string> busAddress,
                    std::optional<std::string> sessionID,
                    std::function<asio::awaitable<void>(AppStoreState&, RemoteAccess&)> close) {
    if (!close) close = pairingLockStoreClose;
    SessionLockMonitor::Handlers handlers;
    // From the monitor's thread onto the store's main thread.
    handlers.locked = [main = store->mainExecutor()->asioExecutor(),
                       weakStore = std::weak_ptr<AppStoreState>(store),
                       weakRemote = std::weak_ptr<RemoteAccess>(remoteAccess), close = std::move(close)] {
        asio::co_spawn(main, whileBothAlive(weakStore, weakRemote, close), [](std::exception_ptr error) {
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
