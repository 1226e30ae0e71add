#pragma once

// The mesh's refresh after the machine wakes: logind's wake signal, read by the engine's sleep
// monitor, becomes the store's reconciliation after wake on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class AppStoreState;
class RemoteAccess;
class SleepWakeMonitor;

// Watches logind on the system bus, or on `busAddress`; none when the bus cannot be reached (the
// mesh then simply is not refreshed after a wake, which is logged). Each wake runs `reconcile`
// (remote access's reconciliation after wake when empty) on the store's main thread, while the
// store lives: both are held weakly. The returned monitor must go before the store's main executor does.
std::unique_ptr<SleepWakeMonitor>
watchWakeForMesh(const std::shared_ptr<AppStoreState>& store,
                 const std::shared_ptr<RemoteAccess>& remoteAccess,
                 std::optional<std::string> busAddress = std::nullopt,
                 std::function<boost::asio::awaitable<void>(AppStoreState&, RemoteAccess&)> reconcile = {});

} // namespace morvane
