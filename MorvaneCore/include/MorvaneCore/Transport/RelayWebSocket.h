#pragma once

// The one WebSocket to the relay service that both sides of a relay room use: a joining client
// wraps it in a RelayFrameChannel, a room's host hands it to its room listener as a
// RelayRoomSocket. `connect` returns it only once the relay has proved the connection alive
// (it answered a ping or sent a message); from then on a watchdog pings every 25 seconds and
// closes the socket when the relay answered neither the last ping nor sent anything since, so a
// dead relay is noticed between 25 and 50 seconds after its last sign of life.
//
// wss goes over TLS with the chain and host name checked against the system's trust store (or
// the file SSL_CERT_FILE names); plain ws only to a loopback address. The URL carries the
// connection token, so it is never logged and no error text contains more of it than its host.
//
// Queues are bounded. Outbound: `send` never waits, and a socket whose unsent bytes would pass
// `outboundLimitBytes` (a relay that stopped reading) is closed instead of growing. Inbound:
// the socket stops reading from the network while `inboundLimitBytes` of received messages wait
// for the consumer, which holds the relay back over TCP; nothing is dropped, and the watchdog
// does not count that pause against the relay.
//
// Everything runs on a strand of the executor given to `connect`; `send`, `sendText` and `close`
// may be called from any thread while the consumer reads `messages()`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane {

// One received WebSocket message.
struct RelayMessage {
    enum class Kind { binary, text };
    Kind kind = Kind::binary;
    // The binary payload, or the text's UTF-8 bytes.
    std::vector<std::uint8_t> bytes;

    std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
    static RelayMessage binary(std::vector<std::uint8_t> bytes) { return {Kind::binary, std::move(bytes)}; }
    static RelayMessage textMessage(std::string_view text) {
        return {Kind::text, std::vector<std::uint8_t>(text.begin(), text.end())};
    }
    friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

// The inbound messages of one socket, in arrival order, for one consumer. It ends when the
// socket is closed or the connection is lost; messages received before that are still handed
// out first.
class RelayMessageStream {
public:
    virtual ~RelayMessageStream() = default;
    // The next message, or nothing once the stream has ended and is drained. Cancelling the
    // waiting coroutine raises operation_aborted in it and loses no message.
    virtual boost::asio::awaitable<std::optional<RelayMessage>> next() = 0;
};

// A connected relay room socket as a room listener holds it.
class RelayRoomSocket {
public:
    virtual ~RelayRoomSocket() = default;
    // The same stream on every call.
    virtual std::shared_ptr<RelayMessageStream> messages() = 0;
    // Queues one binary message; returns at once, reports nothing.
    virtual void send(std::vector<std::uint8_t> bytes) = 0;
    // Stops the watchdog, the reader and the writer, ends both queues (unsent messages are
    // dropped) and closes the WebSocket with code 1001. Later calls do nothing.
    virtual void close() = 0;
};

class RelayWebSocket final : public RelayRoomSocket {
public:
    using Message = RelayMessage;

    // 16 MiB and 64 bytes: a 16 MiB frame with its length prefix and routing envelope fits.
    static constexpr std::size_t maxMessageBytes = 16'777'280;
    static constexpr std::chrono::seconds watchdogInterval{25};
    static constexpr std::uint16_t closeCode = 1001;
    static constexpr std::size_t outboundLimitBytes = std::size_t(64) << 20;
    static constexpr std::size_t inboundLimitBytes = std::size_t(32) << 20;

    struct Options {
        // Tests shorten it to see the watchdog act.
        std::chrono::milliseconds watchdogInterval = RelayWebSocket::watchdogInterval;
    };

    // Opens the socket. Raises RelayAPI::Error::connectTimedOut when the relay neither answered
    // the first ping nor sent a message within `timeout`, and std::runtime_error with a sentence
    // when the URL is unusable (not ws/wss, ws to a host that is not loopback) or the
    // connection, the TLS or the WebSocket handshake, or the first ping fails. The half-open
    // socket is closed before either is raised.
    static boost::asio::awaitable<std::shared_ptr<RelayWebSocket>>
    connect(boost::asio::any_io_executor executor, std::string url, std::chrono::milliseconds timeout,
            Options options);
    static boost::asio::awaitable<std::shared_ptr<RelayWebSocket>>
    connect(boost::asio::any_io_executor executor, std::string url, std::chrono::milliseconds timeout) {
        return connect(std::move(executor), std::move(url), timeout, Options{});
    }

    // Closes the socket.
    ~RelayWebSocket() override;
    RelayWebSocket(const RelayWebSocket&) = delete;
    RelayWebSocket& operator=(const RelayWebSocket&) = delete;

    std::shared_ptr<RelayMessageStream> messages() override;
    void send(std::vector<std::uint8_t> bytes) override;
    void send(std::span<const std::uint8_t> bytes) {
        send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    // One text message, not ordered with the binary ones; errors are ignored.
    void sendText(std::string text);
    void close() override;

    // The host of the URL the socket was opened with.
    const std::string& host() const;

    struct Impl;

private:
    explicit RelayWebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace morvane
