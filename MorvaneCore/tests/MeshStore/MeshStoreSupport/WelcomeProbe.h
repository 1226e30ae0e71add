#pragma once

// Real client connections over the local network under a given identity, as a computer's peer
// client opens them: one that ends at the host's welcome or refusal, and one held open that sends
// what a test gives it and keeps every event the host causes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/SyncClientConnection.h"

namespace morvane::testing {

// Run on the machine the connection leaves from. False when the host closes the connection
// before its welcome; raises when nothing listens at `address`.
inline boost::asio::awaitable<std::shared_ptr<SyncClientConnection>>
welcomeProbeConnect(std::string address, std::uint16_t port, DeviceIdentity identity,
                    std::vector<std::uint8_t> hostKey, std::string label) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<LANDialChannel> channel =
        co_await LANDialChannel::dial(executor, std::move(address), port, std::chrono::seconds(10));
    SyncClientConnection::Settings settings;
    settings.deviceID = identity.hostID();
    settings.deviceLabel = std::move(label);
    co_return SyncClientConnection::make(executor, channel, identity, std::move(hostKey),
                                         SyncClientConnection::Mode::reconnect(), std::move(settings),
                                         SyncClientConnection::Timing::standard());
}

inline bool welcomeProbeEnds(const SyncClientConnection::Event& event) {
    return std::holds_alternative<SyncClientConnection::Closed>(event) ||
           std::holds_alternative<SyncClientConnection::Failed>(event);
}

// A link held open from its welcome on; its events are read from any thread.
class HeldLink {
public:
    // Run on the machine the link leaves from; none when the host does not welcome it.
    static boost::asio::awaitable<std::shared_ptr<HeldLink>> open(std::string address, std::uint16_t port,
                                                                  DeviceIdentity identity,
                                                                  std::vector<std::uint8_t> hostKey,
                                                                  std::string label) {
        auto link = std::make_shared<HeldLink>();
        link->connection_ = co_await welcomeProbeConnect(std::move(address), port, std::move(identity),
                                                         std::move(hostKey), std::move(label));
        std::shared_ptr<SyncClientConnection::EventStream> events = link->connection_->start();
        for (;;) {
            std::optional<SyncClientConnection::Event> event = co_await events->next();
            if (!event || welcomeProbeEnds(*event)) co_return nullptr;
            if (std::holds_alternative<SyncClientConnection::Removed>(*event)) {
                co_await link->connection_->disconnect();
                co_return nullptr;
            }
            if (std::holds_alternative<SyncClientConnection::Ready>(*event)) break;
        }
        const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, collect(link, events), boost::asio::detached);
        co_return link;
    }

    boost::asio::awaitable<void> send(ClientMsg message) { co_await connection_->send(std::move(message)); }
    boost::asio::awaitable<void> disconnect() { co_await connection_->disconnect(); }

    bool ended() const {
        std::lock_guard guard(mutex_);
        return ended_;
    }
    // How many of the host's messages of the case `C` arrived.
    template <class C> int count() const {
        std::lock_guard guard(mutex_);
        int found = 0;
        for (const HostMsg& message : messages_)
            if (message.template payloadIf<C>()) ++found;
        return found;
    }

private:
    static boost::asio::awaitable<void> collect(std::shared_ptr<HeldLink> link,
                                                std::shared_ptr<SyncClientConnection::EventStream> events) {
        for (;;) {
            std::optional<SyncClientConnection::Event> event = co_await events->next();
            std::lock_guard guard(link->mutex_);
            if (!event || welcomeProbeEnds(*event)) {
                link->ended_ = true;
                co_return;
            }
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&*event))
                link->messages_.push_back(host->message);
        }
    }

    std::shared_ptr<SyncClientConnection> connection_;
    mutable std::mutex mutex_;
    std::vector<HostMsg> messages_;
    bool ended_ = false;
};

inline boost::asio::awaitable<bool> welcomedBy(std::string address, std::uint16_t port,
                                               DeviceIdentity identity, std::vector<std::uint8_t> hostKey,
                                               std::string label) {
    std::shared_ptr<SyncClientConnection> connection = co_await welcomeProbeConnect(
        std::move(address), port, std::move(identity), std::move(hostKey), std::move(label));
    std::shared_ptr<SyncClientConnection::EventStream> events = connection->start();
    for (;;) {
        std::optional<SyncClientConnection::Event> event = co_await events->next();
        if (!event || welcomeProbeEnds(*event)) co_return false;
        // Told it was removed: refused, and nothing answers for it here.
        if (std::holds_alternative<SyncClientConnection::Removed>(*event)) {
            co_await connection->disconnect();
            co_return false;
        }
        if (std::holds_alternative<SyncClientConnection::Ready>(*event)) {
            co_await connection->disconnect();
            co_return true;
        }
    }
}

} // namespace morvane::testing
