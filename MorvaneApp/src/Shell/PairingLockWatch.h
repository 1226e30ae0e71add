#pragma once

// The pairing window closes when the user's session locks: logind's lock of the session, read
// by the session lock monitor, becomes the sync host's session-locked close on the main thread,
// and what the window showed goes with it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class AppStoreState;
class RemoteAccess;
class SessionLockMonitor;

// Watches the session on the system bus, or on `busAddress` (the session `sessionID` there);
// none when the bus or the session cannot be reached (the window then stays open through a lock
// until it expires, which is logged). Each lock runs `close` (the host's session-locked close,
// then remote access's end of pairing, when empty) on the store's main thread, while the store
// lives: both are held weakly.
// The returned monitor must go before the store's main executor does.
std::unique_ptr<SessionLockMonitor> watchLockForPairing(
    const std::shared_ptr<AppStoreState>& store, const std::shared_ptr<RemoteAccess>& remoteAccess,
    std::optional<std::string> busAddress = std::nullopt, std::optional<std::string> sessionID = std::nullopt,
    std::function<boost::asio::awaitable<void>(AppStoreState&, RemoteAccess&)> close = {});

} // namespace morvane
