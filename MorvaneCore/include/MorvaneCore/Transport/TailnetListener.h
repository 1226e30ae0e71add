#pragma once

// Accepts the TCP connections that peers open to this computer's tailnet address and hands each
// one on as a frame channel over its descriptor (transport `tailnet`, 4-byte length prefixes).
// Only the tailnet node makes listeners. The listener keeps no list of its channels: once handed
// on, a channel lives and ends on its own.
//
// A started listener has one thread of its own for its accept loop, because the backend's accept
// blocks; the thread holds the listener until the loop ends. `stop()` may be called from any
// thread; the accept thread notices it within one poll period (1 second) and closes the listening
// descriptor then.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Transport/SyncListener.h"

namespace morvane {

class TailnetBackend;

// One of the sync host's listeners: the host starts it with its others and stops it with them.
class TailnetListener final : public SyncListener, public std::enable_shared_from_this<TailnetListener> {
public:
    // The port the sync host listens on and the peer client dials.
    static constexpr std::uint16_t syncPort = 43753;
    static constexpr std::chrono::milliseconds pollPeriod{1000};

    using ChannelStream = FrameChannelStream;

    // Opens nothing until `start()`. `channelExecutor` runs the channels' I/O.
    TailnetListener(std::shared_ptr<TailnetBackend> backend, boost::asio::any_io_executor channelExecutor,
                    std::uint16_t port, std::optional<std::string> ip4, std::optional<std::string> ip6,
                    std::int32_t handle);
    ~TailnetListener() override;
    TailnetListener(const TailnetListener&) = delete;
    TailnetListener& operator=(const TailnetListener&) = delete;

    std::uint16_t port() const { return port_; }
    const std::optional<std::string>& ip4() const { return ip4_; }
    const std::optional<std::string>& ip6() const { return ip6_; }

    // Listens and starts the accept thread; the stream yields each accepted connection, buffered
    // without bound, and ends on `stop()` or when the listening descriptor fails. Called once.
    // Throws TailnetError (listenFailed) when the backend cannot listen; nothing is started then.
    std::unique_ptr<ChannelStream> start() override;
    // Ends the stream; the accept thread closes the listening descriptor. Never fails.
    void stop() override;

private:
    using Continuation = EventChannel<std::shared_ptr<FrameChannel>>;

    std::shared_ptr<TailnetBackend> backend_;
    boost::asio::any_io_executor channelExecutor_;
    const std::uint16_t port_;
    const std::optional<std::string> ip4_;
    const std::optional<std::string> ip6_;
    const std::int32_t handle_;

    std::mutex state_;
    bool stopped_ = false;
    bool started_ = false;
    int listenerFD_ = -1;
    // Written once by `start()` before the accept thread begins, only read afterwards.
    std::shared_ptr<Continuation> continuation_;

    bool isStopped();
    void acceptLoop();
    void acceptOne(int listenFD);
    std::string peerDescription(int listenFD, int connectionFD);
};

} // namespace morvane
