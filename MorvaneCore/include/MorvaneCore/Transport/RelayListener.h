#pragma once

// The host end of this computer's relay room. One room socket carries the traffic of every
// device in the room, each binary message in the routing envelope that names the device by its
// tag; the listener keeps that socket open (dialling and redialling it through the function its
// owner gives) and turns the traffic of each device into a `RelayRoomChannel`, which the sync
// host accepts like any other connection. The relay sees only envelopes.
//
// A channel lives while its device is in the room: a presence notice that no longer lists the
// device, the death of the room socket, its user's `close`, a framing error or `stop` ends it; a
// device that sends again later gets a new channel.
//
// The listener's state is guarded by one mutex, never held across a dial, a sleep, a socket
// operation, a yield or a status report. Its background work (the socket's reader, the redial
// loop, the watchdog) runs on the executor given at creation and holds the listener weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/RelayEnvelope.h"
#include "MorvaneCore/Transport/RelayPresence.h"
#include "MorvaneCore/Transport/RelayWebSocket.h"
#include "MorvaneCore/Transport/SyncListener.h"
#include "MorvaneProtocol/FrameChannel.h"
#include "MorvaneProtocol/Frames.h"

namespace morvane {

class OneShotEvent;
class RelayListener;

// The frames of one remote device in the room. Inbound, the payloads of the device's envelopes
// are reassembled into frames; outbound, each frame goes as one envelope with the device's tag
// on the listener's current socket, and is dropped while there is none.
class RelayRoomChannel final : public FrameChannel {
public:
    RelayRoomChannel(RelayEnvelope::Tag tag, std::weak_ptr<RelayListener> listener);

    // "relay:" and the tag in lower-case hexadecimal.
    std::string peerDescription() const override { return peerDescription_; }
    std::optional<SyncTransportHint> transport() const override { return SyncTransportHint::relay; }
    std::shared_ptr<FrameStream> frames() override { return stream_; }
    void send(std::span<const std::uint8_t> payload) override;
    // Ends the channel (its entry in the listener goes too); the room socket stays open.
    void close() override;

    const RelayEnvelope::Tag& tag() const { return tag_; }

    // The payload of one of the device's envelopes; called by the listener's reader only. A
    // header that announces more than 16 MiB closes the channel.
    void receive(std::span<const std::uint8_t> payload);
    // Ends the inbound stream without touching the listener.
    void finish() { stream_->finish(); }

private:
    RelayEnvelope::Tag tag_;
    std::string peerDescription_;
    std::weak_ptr<RelayListener> listener_;
    FrameAccumulator accumulator_{WireFraming::maxFrameSize};
    std::shared_ptr<FrameStream> stream_;
};

class RelayListener final : public SyncListener, public std::enable_shared_from_this<RelayListener> {
public:
    // Opens a fresh room socket; may be called from any thread, and throws what the dial met.
    using Dial = std::function<boost::asio::awaitable<std::shared_ptr<RelayRoomSocket>>()>;
    // The pause before redial attempt `attempt` (from 1).
    using RetryDelay = std::function<std::chrono::nanoseconds(int attempt)>;
    // Nothing: connected. A text: the problem just met; another attempt follows.
    using StatusChanged = std::function<void(const std::optional<std::string>&)>;

    // min(2 × attempt, 30) seconds.
    static std::chrono::nanoseconds defaultRetryDelay(int attempt);

    static std::shared_ptr<RelayListener> create(boost::asio::any_io_executor executor, Dial dial,
                                                 std::chrono::nanoseconds watchdogInterval,
                                                 RetryDelay retryDelay = defaultRetryDelay);
    ~RelayListener() override;
    RelayListener(const RelayListener&) = delete;
    RelayListener& operator=(const RelayListener&) = delete;

    // Dials once and keeps the socket for `start`; the dial's error is passed on unchanged. Once
    // started or stopped the listener dials for itself, and a socket this brings is closed.
    boost::asio::awaitable<void> connect();

    // Reads the socket `connect` installed, or begins redialling (the first dial one retry
    // delay later) when there is none, and starts the watchdog. Throws SyncTransportError
    // when called a second time or after `stop`.
    std::unique_ptr<FrameChannelStream> start() override;
    // Ends everything: the socket, every channel and the stream of new channels. Final.
    void stop() override;

    bool isConnected() const;
    // The owner calls this when the network path changes and after a wake from sleep: without
    // a socket, the redial loop is replaced by one that dials at once.
    void networkPathChanged();
    // Reported on background threads. Set before `start`.
    void setStatusChanged(StatusChanged statusChanged);

    // How many room channels are open; for tests and diagnostics.
    std::size_t channelCount() const;

private:
    friend class RelayRoomChannel;
    struct Loops;
    using Cancel = std::shared_ptr<OneShotEvent>;

    RelayListener(boost::asio::any_io_executor executor, Dial dial, std::chrono::nanoseconds watchdogInterval,
                  RetryDelay retryDelay);

    // With `mutex_` held.
    void redialLocked(bool immediate);
    void startWatchdogLocked();
    void pumpLocked(std::shared_ptr<RelayRoomSocket> socket);

    void route(std::span<const std::uint8_t> message);
    void reap(const RelayPresence& presence);
    void socketDied(const std::shared_ptr<RelayRoomSocket>& socket);
    void channelClosed(const RelayEnvelope::Tag& tag, const RelayRoomChannel* channel);
    void report(const std::optional<std::string>& status) const;
    std::shared_ptr<RelayRoomSocket> currentSocket() const;

    const boost::asio::any_io_executor executor_;
    const Dial dial_;
    const RetryDelay retryDelay_;
    const std::chrono::nanoseconds watchdogInterval_;

    mutable std::mutex mutex_;
    std::shared_ptr<RelayRoomSocket> socket_;
    std::map<RelayEnvelope::Tag, std::shared_ptr<RelayRoomChannel>> channels_;
    std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> continuation_;
    Cancel pumpTask_;
    Cancel redialTask_;
    Cancel watchdogTask_;
    bool started_ = false;
    bool redialing_ = false;
    std::uint64_t redialGeneration_ = 0;
    bool stopped_ = false;
    StatusChanged statusChanged_;
};

} // namespace morvane
