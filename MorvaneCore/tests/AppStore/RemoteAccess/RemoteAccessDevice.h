#pragma once

// One paired device as a phone would be, over loopback: a real client connection and every event
// it saw, and the dial that reaches a host's local-network listener.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane::testing {

// One paired device as a phone would be: a real client connection and every event it saw.
struct RemoteAccessDevice {
    DeviceIdentity identity = DeviceIdentity::generate();
    std::shared_ptr<SyncClientConnection> connection;
    std::shared_ptr<std::vector<SyncClientConnection::Event>> events =
        std::make_shared<std::vector<SyncClientConnection::Event>>();

    bool ready() const {
        for (const auto& event : *events)
            if (std::holds_alternative<SyncClientConnection::Ready>(event)) return true;
        return false;
    }
    bool closed() const {
        for (const auto& event : *events)
            if (std::holds_alternative<SyncClientConnection::Closed>(event) ||
                std::holds_alternative<SyncClientConnection::Failed>(event))
                return true;
        return false;
    }
    // The last host message of the case `C` so far.
    template <class C> std::optional<decltype(C::payload)> last() const {
        std::optional<decltype(C::payload)> found;
        for (const auto& event : *events)
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&event))
                if (const auto* payload = host->message.template payloadIf<C>()) found = *payload;
        return found;
    }
    std::optional<WireError> lastError() const {
        std::optional<WireError> found;
        for (const auto& event : *events) {
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&event))
                if (const auto* error = host->message.template payloadIf<HostMsg::Error>()) found = *error;
            if (const auto* error = std::get_if<SyncClientConnection::WireErrorEvent>(&event))
                found = error->error;
        }
        return found;
    }
};

inline boost::asio::awaitable<void>
remoteAccessCollect(std::shared_ptr<SyncClientConnection::EventStream> stream,
                    std::shared_ptr<std::vector<SyncClientConnection::Event>> into) {
    for (;;) {
        auto next = stream->next();
        std::optional<SyncClientConnection::Event> event = co_await std::move(next);
        if (!event) co_return;
        into->push_back(std::move(*event));
    }
}

inline boost::asio::awaitable<std::shared_ptr<FrameChannel>>
remoteAccessDial(boost::asio::any_io_executor executor, std::uint16_t port) {
    auto dialling =
        LANDialChannel::dial(std::move(executor), std::string("127.0.0.1"), port, std::chrono::seconds(4));
    std::shared_ptr<LANDialChannel> channel = co_await std::move(dialling);
    co_return channel;
}

} // namespace morvane::testing
