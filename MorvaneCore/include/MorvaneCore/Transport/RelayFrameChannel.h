#pragma once

// The frame channel of a device that joins another device's relay room as a client. Every
// binary WebSocket message it sends is one frame (4-byte big-endian length, then the payload);
// inbound binary messages are any run of bytes of the host's framed stream, cut back into
// frames with a 16 MiB limit. Text messages are the relay's notices: a presence notice that
// lists no host means the room's host has left, which ends the channel; any other text is
// ignored. Like every frame channel it reports no error after `dial`: a lost relay, a missed
// watchdog ping, a departed host or a framing failure all end `frames()`.
//
// The channel owns its socket and closes it when it is closed or destroyed.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/RelayWebSocket.h"
#include "MorvaneProtocol/FrameChannel.h"
#include "MorvaneProtocol/Frames.h"

namespace morvane {

class HTTPSClient;

class RelayFrameChannel final : public FrameChannel, public std::enable_shared_from_this<RelayFrameChannel> {
public:
    static constexpr std::chrono::seconds connectTimeout{15};

    // Opens RelayAPI::webSocketURL(base, connectionToken) within `connectTimeout`; raises what
    // RelayWebSocket::connect raises.
    static boost::asio::awaitable<std::shared_ptr<RelayFrameChannel>>
    dial(boost::asio::any_io_executor executor, std::string base, std::string connectionToken,
         RelayWebSocket::Options options = {});
    // Mints a connection token with the membership token first (raising RelayAPI's errors).
    static boost::asio::awaitable<std::shared_ptr<RelayFrameChannel>>
    dial(boost::asio::any_io_executor executor, std::shared_ptr<HTTPSClient> session, std::string base,
         std::string membershipToken, RelayWebSocket::Options options = {});

    // Over an open socket; `host` names the far end in the peer description ("relay:" + host,
    // "relay:relay" for none). Starts reading at once.
    static std::shared_ptr<RelayFrameChannel> make(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<RelayWebSocket> socket, std::string host);

    ~RelayFrameChannel() override;

    std::string peerDescription() const override { return peerDescription_; }
    std::shared_ptr<FrameStream> frames() override { return stream_; }
    void send(std::span<const std::uint8_t> payload) override;
    void close() override;

private:
    struct Token {};

public:
    RelayFrameChannel(Token, std::shared_ptr<RelayWebSocket> socket, std::string host);

private:
    static boost::asio::awaitable<void> pump(std::shared_ptr<RelayWebSocket> socket,
                                             std::weak_ptr<RelayFrameChannel> channel);
    // False once the channel has ended.
    bool handle(const RelayMessage& message);

    std::string peerDescription_;
    std::shared_ptr<RelayWebSocket> socket_;
    // Touched only by the pump.
    FrameAccumulator accumulator_{WireFraming::maxFrameSize};
    std::shared_ptr<FrameStream> stream_;
};

} // namespace morvane
