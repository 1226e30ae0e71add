#pragma once

// Whether a host welcomes a connection under a given identity: one real client connection over
// the local network, as a computer's peer client opens it, that ends at the welcome or at the
// host's refusal.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/SyncClientConnection.h"

namespace morvane::testing {

// Run on the machine the connection leaves from. False when the host closes the connection
// before its welcome; raises when nothing listens at `address`.
inline boost::asio::awaitable<bool> welcomedBy(std::string address, std::uint16_t port,
                                               DeviceIdentity identity, std::vector<std::uint8_t> hostKey,
                                               std::string label) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<LANDialChannel> channel =
        co_await LANDialChannel::dial(executor, std::move(address), port, std::chrono::seconds(10));
    SyncClientConnection::Settings settings;
    settings.deviceID = identity.hostID();
    settings.deviceLabel = std::move(label);
    std::shared_ptr<SyncClientConnection> connection = SyncClientConnection::make(
        executor, channel, identity, std::move(hostKey), SyncClientConnection::Mode::reconnect(),
        std::move(settings), SyncClientConnection::Timing::standard());
    std::shared_ptr<SyncClientConnection::EventStream> events = connection->start();
    for (;;) {
        std::optional<SyncClientConnection::Event> event = co_await events->next();
        if (!event || std::holds_alternative<SyncClientConnection::Closed>(*event) ||
            std::holds_alternative<SyncClientConnection::Failed>(*event))
            co_return false;
        if (std::holds_alternative<SyncClientConnection::Ready>(*event)) {
            co_await connection->disconnect();
            co_return true;
        }
    }
}

} // namespace morvane::testing
