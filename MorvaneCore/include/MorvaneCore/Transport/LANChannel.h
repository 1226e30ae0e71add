#pragma once

// One TCP connection of the local-network mesh service as a frame channel: every message is a
// 4-byte big-endian length and that many payload bytes, at most 16 MiB; a header announcing
// more ends the channel. There is no TLS here: the mesh session encrypts above this layer.
//
// The socket is driven by a descriptor channel (FDFrameChannel): its strand, its bounded
// outbound queue and its reads of at most 64 KiB. What is the local network's own is the
// transport it reports and how it names the peer. `send` and `close` may be called from any
// thread.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneProtocol/FDFrameChannel.h"

namespace morvane {

class LANChannel final : public FrameChannel {
public:
    static constexpr std::size_t maxQueuedBytes = FDFrameChannel::maxQueuedBytes;
    static constexpr std::size_t readSize = FDFrameChannel::readSize;

    // Adopts a connected TCP socket: the channel owns `fd` from here on and starts reading at
    // once, taking inbound frames of at most `inboundFrameLimit` bytes until the limit is
    // changed. A descriptor that is not a connected socket gives a channel that has ended already.
    LANChannel(boost::asio::any_io_executor executor, int fd,
               std::size_t inboundFrameLimit = FDFrameChannel::maxInboundFrameSize);
    LANChannel(const LANChannel&) = delete;
    LANChannel& operator=(const LANChannel&) = delete;

    // The remote address and port ("10.0.0.2:51234"), fixed at construction.
    std::string peerDescription() const override { return socket_.peerDescription(); }
    std::optional<SyncTransportHint> transport() const override { return SyncTransportHint::lan; }
    std::shared_ptr<FrameStream> frames() override { return socket_.frames(); }
    void send(std::span<const std::uint8_t> payload) override { socket_.send(payload); }
    void close() override { socket_.close(); }
    void setInboundFrameLimit(std::size_t maxBytes) override { socket_.setInboundFrameLimit(maxBytes); }
    std::size_t queuedOutboundBytes() const override { return socket_.queuedOutboundBytes(); }

private:
    FDFrameChannel socket_;
};

} // namespace morvane
