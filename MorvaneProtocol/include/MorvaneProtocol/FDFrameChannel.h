#pragma once

// A FrameChannel over one connected stream socket given as a file descriptor (a tailnet or
// local-network connection). The channel owns the descriptor from construction on and closes it
// when it ends or is destroyed. Reads and writes run on a strand of its own; `send` and `close`
// may be called from any thread, and frames leave in the order of the `send` calls.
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

class FDFrameChannel final : public FrameChannel {
public:
    // Bytes of framed payloads waiting for the socket beyond which the channel ends. A single
    // frame of the largest size always fits an empty queue.
    static constexpr std::size_t maxQueuedBytes = std::size_t{64} << 20;
    // The most bytes one read takes from the socket.
    static constexpr std::size_t readSize = 65'536;
    static constexpr std::size_t maxInboundFrameSize = 16'777'216;

    // Never fails; starts reading at once. `fd` must not be used by its creator afterwards. A
    // descriptor that is not a socket gives a channel that has ended already. Inbound frames
    // longer than `inboundFrameLimit` (at most 16 MiB) end the channel until the limit is changed.
    FDFrameChannel(boost::asio::any_io_executor executor, int fd, std::string peerDescription,
                   SyncTransportHint transport = SyncTransportHint::tailnet,
                   std::size_t inboundFrameLimit = maxInboundFrameSize);
    ~FDFrameChannel() override;
    FDFrameChannel(const FDFrameChannel&) = delete;
    FDFrameChannel& operator=(const FDFrameChannel&) = delete;

    std::string peerDescription() const override { return peerDescription_; }
    std::optional<SyncTransportHint> transport() const override { return transport_; }
    std::shared_ptr<FrameStream> frames() override { return stream_; }
    void send(std::span<const std::uint8_t> payload) override;
    void close() override;
    void setInboundFrameLimit(std::size_t maxBytes) override;
    std::size_t queuedOutboundBytes() const override;

private:
    struct IO;
    std::string peerDescription_;
    SyncTransportHint transport_;
    std::shared_ptr<FrameStream> stream_;
    std::shared_ptr<IO> io_;
};

} // namespace morvane
