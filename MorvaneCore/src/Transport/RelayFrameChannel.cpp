#include "MorvaneCore/Transport/RelayFrameChannel.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayPresence.h"

namespace morvane {

namespace asio = boost::asio;

RelayFrameChannel::RelayFrameChannel(Token, std::shared_ptr<RelayWebSocket> socket, std::string host)
    : peerDescription_("relay:" + (host.empty() ? std::string("relay") : host)), socket_(std::move(socket)),
      stream_(std::make_shared<FrameStream>()) {}

RelayFrameChannel::~RelayFrameChannel() {
    socket_->close();
    stream_->finish();
}

std::shared_ptr<RelayFrameChannel> RelayFrameChannel::make(asio::any_io_executor executor,
                                                           std::shared_ptr<RelayWebSocket> socket,
                                                           std::string host) {
    auto channel = std::make_shared<RelayFrameChannel>(Token{}, socket, std::move(host));
    asio::co_spawn(executor, pump(std::move(socket), channel), asio::detached);
    return channel;
}

asio::awaitable<std::shared_ptr<RelayFrameChannel>> RelayFrameChannel::dial(asio::any_io_executor executor,
                                                                            std::string base,
                                                                            std::string connectionToken,
                                                                            RelayWebSocket::Options options) {
    auto socket = co_await RelayWebSocket::connect(executor, RelayAPI::webSocketURL(base, connectionToken),
                                                   connectTimeout, options);
    const std::string host = socket->host();
    co_return make(std::move(executor), std::move(socket), host);
}

asio::awaitable<std::shared_ptr<RelayFrameChannel>>
RelayFrameChannel::dial(asio::any_io_executor executor, std::shared_ptr<HTTPSClient> session,
                        std::string base, std::string membershipToken, RelayWebSocket::Options options) {
    std::string token =
        co_await RelayAPI::connectionToken(std::move(session), base, std::move(membershipToken));
    co_return co_await dial(std::move(executor), std::move(base), std::move(token), options);
}

// Holds the socket, not the channel: a channel let go of without close() stops the pump at the
// next message, and its destructor closes the socket, which ends the wait.
asio::awaitable<void> RelayFrameChannel::pump(std::shared_ptr<RelayWebSocket> socket,
                                              std::weak_ptr<RelayFrameChannel> weak) {
    const auto messages = socket->messages();
    for (;;) {
        std::optional<RelayMessage> message;
        try {
            message = co_await messages->next();
        } catch (const boost::system::system_error&) {
            break;
        }
        if (!message) break;
        const auto channel = weak.lock();
        if (!channel) co_return;
        if (!channel->handle(*message)) co_return;
    }
    if (const auto channel = weak.lock()) channel->stream_->finish();
}

bool RelayFrameChannel::handle(const RelayMessage& message) {
    if (message.kind == RelayMessage::Kind::text) {
        const auto presence = RelayPresence::parse(message.text());
        if (!presence || presence->hasHost()) return true;
        // The room's host has left: nothing more can come.
        close();
        return false;
    }
    try {
        for (auto& frame : accumulator_.push(message.bytes))
            stream_->push(std::move(frame));
    } catch (const FrameAccumulator::FramingError&) {
        close();
        return false;
    }
    return true;
}

void RelayFrameChannel::send(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> framed;
    try {
        framed = WireFraming::frame(payload);
    } catch (const std::length_error&) {
        // A payload the length prefix cannot describe never leaves; like a failed write it ends
        // the channel.
        close();
        return;
    }
    socket_->send(std::move(framed));
}

void RelayFrameChannel::close() {
    socket_->close();
    stream_->finish();
}

} // namespace morvane
