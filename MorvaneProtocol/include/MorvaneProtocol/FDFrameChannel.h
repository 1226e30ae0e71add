#pragma once

// A FrameChannel over one connected stream socket given as a file descriptor (a tailnet
// connection). The channel owns the descriptor from construction on and closes it when it ends
// or is destroyed. Reads and writes run on a strand of its own; `send` and `close` may be
// called from any thread, and frames leave in the order of the `send` calls.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneProtocol/FrameChannel.h"

namespace morvane {

class FDFrameChannel final : public FrameChannel {
public:
    // Never fails; starts reading at once. `fd` must not be used by its creator afterwards. A
    // descriptor that is not a socket gives a channel that has ended already.
    FDFrameChannel(boost::asio::any_io_executor executor, int fd, std::string peerDescription);
    ~FDFrameChannel() override;

    std::string peerDescription() const override { return peerDescription_; }
    std::optional<SyncTransportHint> transport() const override { return SyncTransportHint::tailnet; }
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
