#pragma once

// Two FrameChannels joined in memory: what one end sends arrives whole at the other, in order,
// at once. Closing either end ends both inbound streams, as a dropped connection would. For
// tests that need a primary path without a transport under it.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "MorvaneProtocol/FrameChannel.h"

namespace morvane::testing {

class DirectMemoryChannel final : public FrameChannel {
public:
    // The two ends, each describing itself by `description`.
    static std::pair<std::shared_ptr<DirectMemoryChannel>, std::shared_ptr<DirectMemoryChannel>>
    pair(std::optional<SyncTransportHint> hint = SyncTransportHint::relay);

    explicit DirectMemoryChannel(std::optional<SyncTransportHint> hint) : hint_(hint) {}
    std::string peerDescription() const override { return "memory"; }
    std::optional<SyncTransportHint> transport() const override { return hint_; }
    std::shared_ptr<FrameStream> frames() override { return stream_; }
    void send(std::span<const std::uint8_t> payload) override;
    void close() override;

private:
    std::optional<SyncTransportHint> hint_;
    std::shared_ptr<FrameStream> stream_ = std::make_shared<FrameStream>();
    std::mutex mutex_;
    std::weak_ptr<DirectMemoryChannel> peer_;
    bool closed_ = false;
};

inline std::pair<std::shared_ptr<DirectMemoryChannel>, std::shared_ptr<DirectMemoryChannel>>
DirectMemoryChannel::pair(std::optional<SyncTransportHint> hint) {
    auto a = std::make_shared<DirectMemoryChannel>(hint);
    auto b = std::make_shared<DirectMemoryChannel>(hint);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
}

inline void DirectMemoryChannel::send(std::span<const std::uint8_t> payload) {
    std::shared_ptr<DirectMemoryChannel> peer;
    {
        std::lock_guard guard(mutex_);
        if (closed_) return;
        peer = peer_.lock();
    }
    if (peer) peer->stream_->push({payload.begin(), payload.end()});
}

inline void DirectMemoryChannel::close() {
    std::shared_ptr<DirectMemoryChannel> peer;
    {
        std::lock_guard guard(mutex_);
        if (closed_) return;
        closed_ = true;
        peer = peer_.lock();
    }
    stream_->finish();
    if (peer) peer->close();
}

} // namespace morvane::testing
