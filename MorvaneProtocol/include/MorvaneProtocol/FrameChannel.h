#pragma once

// The one interface through which everything above the transports sees a connection to
// another device: a bidirectional channel of whole frames. One `send` arrives as exactly one
// frame at the other end, in order, empty frames included, up to 16 MiB. No operation reports
// an error: every failure (end of stream, read or write error, an oversize frame, a dead path)
// shows only as the end of the inbound stream, and the owner decides on reconnecting.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/SyncTransportHint.h"

namespace morvane {

// The inbound frames of one channel, buffered without bound until its one consumer takes them.
// The producer (the channel) pushes and finishes from any thread; `next` resumes the consumer
// on its own executor. Frames pushed before the end are still handed out after it.
class FrameStream {
public:
    FrameStream();
    ~FrameStream();
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    // The next frame, or nothing once the stream has ended and is drained. Cancelling the
    // waiting coroutine raises operation_aborted in it and loses no frame.
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> next();

    // Producer side. Pushing after finish does nothing; finishing twice does nothing.
    void push(std::vector<std::uint8_t> frame);
    // Pushes the frames in order, then resumes a waiting consumer within this call if the calling
    // thread already runs the consumer's executor (a post otherwise, as `push` does). Only for a
    // producer that holds no lock of its own while it calls this: the consumer's code runs
    // before it returns.
    void pushAndResume(std::vector<std::vector<std::uint8_t>> frames);
    void finish();
    bool isFinished() const;

private:
    struct Waiter;
    mutable std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> frames_;
    bool finished_ = false;
    std::unique_ptr<Waiter> waiter_;
    void wake();
};

class FrameChannel {
public:
    virtual ~FrameChannel() = default;

    // Describes the remote end for logs; fixed at construction.
    virtual std::string peerDescription() const = 0;
    // The transport that carries the channel; none unless an implementation says otherwise.
    virtual std::optional<SyncTransportHint> transport() const { return std::nullopt; }
    // The inbound stream: the same one on every call, created with the channel, and filled from
    // construction on. It may outlive the channel.
    virtual std::shared_ptr<FrameStream> frames() = 0;
    // Frames the payload and hands it to the transport at once; never blocks, never raises.
    // After the channel has ended it does nothing.
    virtual void send(std::span<const std::uint8_t> payload) = 0;
    // Ends the channel and its inbound stream; later calls do nothing.
    virtual void close() = 0;
    // The longest inbound payload accepted from here on (at most 16 MiB); a longer one ends the
    // channel as an oversize frame does. Before a session exists its owner keeps this to the size
    // of the opening's messages, so that a stranger cannot make it hold a large frame. A
    // transport that frames nothing itself ignores it.
    virtual void setInboundFrameLimit(std::size_t maxBytes) { (void)maxBytes; }
    // Bytes handed to `send` that the transport still holds for the peer, as far as it counts
    // them; 0 for a transport that does not. Any thread; a snapshot that may be behind.
    virtual std::size_t queuedOutboundBytes() const { return 0; }
};

} // namespace morvane
