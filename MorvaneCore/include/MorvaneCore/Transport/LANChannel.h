#pragma once

// One TCP connection of the local-network mesh service as a frame channel: every message is a
// 4-byte big-endian length and that many payload bytes, at most 16 MiB; a header announcing
// more ends the channel. There is no TLS here: the mesh session encrypts above this layer.
//
// The socket runs on a strand of the executor given at construction; the listener gives its own
// strand, so that it and all its channels run as one. `send` and `close` may be called from any
// thread.
//
// Outbound frames wait in a queue while the socket cannot take them. The queue is bounded
// (`maxQueuedBytes`): a peer that stops reading, or a path that died without a reset, ends the
// channel once the queue is full rather than letting it grow without end.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneProtocol/FrameChannel.h"

namespace morvane {

class LANChannel final : public FrameChannel {
public:
    // Bytes of framed payloads waiting for the socket beyond which the channel ends. A single
    // frame of the largest size always fits an empty queue.
    static constexpr std::size_t maxQueuedBytes = std::size_t{64} << 20;
    // The most bytes one read takes from the socket.
    static constexpr std::size_t readSize = 65'536;

    // Adopts a connected TCP socket: the channel owns `fd` from here on and starts reading at
    // once. A descriptor that is not a connected socket gives a channel that has ended already.
    LANChannel(boost::asio::any_io_executor executor, int fd);
    ~LANChannel() override;
    LANChannel(const LANChannel&) = delete;
    LANChannel& operator=(const LANChannel&) = delete;

    // The remote address and port ("10.0.0.2:51234"), fixed at construction.
    std::string peerDescription() const override { return peerDescription_; }
    std::optional<SyncTransportHint> transport() const override { return SyncTransportHint::lan; }
    std::shared_ptr<FrameStream> frames() override { return stream_; }
    void send(std::span<const std::uint8_t> payload) override;
    void close() override;

private:
    struct IO;
    std::string peerDescription_;
    std::shared_ptr<FrameStream> stream_;
    std::shared_ptr<IO> io_;
};

} // namespace morvane
