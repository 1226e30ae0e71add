#pragma once

// The request client of one connection to a guest's agent (or to a Linux guest's accessibility
// agent, which speaks the same protocol): one request line out, one reply line back, each
// exchange bounded by one deadline. An actor: its state is touched only on its own strand, and
// requests on one client wait their turn, in order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Platform/FifoGate.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// The bounds of a handshake and of the wait for a booting guest's agent.
struct MacVMAgentHandshakeLimits {
    double connectSeconds = 5;
    double pingSeconds = 5;
    // How long a booting guest's agent is waited for, and the pause after each failed attempt.
    double readySeconds = 300;
    double retryPauseSeconds = 2;
};

class MacVMAgentClient : public std::enable_shared_from_this<MacVMAgentClient> {
public:
    // Takes the connection and switches it to non-blocking mode; the client's strand is made
    // from the connection's executor.
    static std::shared_ptr<MacVMAgentClient> make(MacVMGuestChannel::Stream connection);
    ~MacVMAgentClient();
    MacVMAgentClient(const MacVMAgentClient&) = delete;
    MacVMAgentClient& operator=(const MacVMAgentClient&) = delete;

    // Sends `fields` with "op" set to `op` and returns the whole reply object ("ok" included)
    // once "ok" is true. `timeoutSeconds` bounds the write and the read together. Throws
    // MacVMAgentError:
    // - ioFailed "connection closed" on a closed client, before anything is written;
    // - timeout when the deadline passes (the client stays open; a reply that comes late is
    //   passed over by the next request, which reads its own);
    // - ioFailed on end of file or a socket error, protocolError past 32 MiB without a line
    //   feed (both close the client);
    // - protocolError for a reply that is no JSON object, agentError when "ok" is not true
    //   (both leave it open).
    boost::asio::awaitable<JSONValue> request(std::string op, JSONObject fields, double timeoutSeconds);
    // Marks the client closed and closes the connection; a request waiting on it fails with
    // "connection closed". Nothing when already closed.
    boost::asio::awaitable<void> close();

    // One handshake on `port`: connect (bounded), "ping", and the protocol version. The client
    // when the agent answers version 2; nothing on any failure, never an error.
    static boost::asio::awaitable<std::shared_ptr<MacVMAgentClient>>
    handshake(std::shared_ptr<const MacVMGuestChannel> channel, std::uint32_t port,
              MacVMAgentHandshakeLimits limits = {});
    // Handshakes with the guest agent (port 2035) until one succeeds, pausing after each failed
    // attempt, until `limits.readySeconds` have passed; the deadline is checked before each
    // attempt. Throws MacVMError::agentUnavailable naming `guestName` when none succeeded.
    // `machineGone`, asked before each attempt, ends the wait at once with MacVMError::startFailed
    // when the guest's machine has stopped: no agent can answer then.
    static boost::asio::awaitable<std::shared_ptr<MacVMAgentClient>>
    awaitReady(std::shared_ptr<const MacVMGuestChannel> channel, std::string guestName,
               MacVMAgentHandshakeLimits limits = {}, std::function<bool()> machineGone = {});

private:
    struct Bodies;
    using Clock = std::chrono::steady_clock;

    explicit MacVMAgentClient(MacVMGuestChannel::Stream connection);

    boost::asio::awaitable<JSONValue> exchange(std::string line, Clock::time_point deadline);
    boost::asio::awaitable<void> writeAll(const std::string& bytes, Clock::time_point deadline);
    boost::asio::awaitable<std::string> readLine(Clock::time_point deadline);
    // Waits until the socket is ready for `wait` (a socket_base::wait_type); throws timeout at the
    // deadline, "connection closed" when the client was closed meanwhile.
    boost::asio::awaitable<void> waitReady(int wait, Clock::time_point deadline);
    void markClosed();

    boost::asio::any_io_executor strand_;
    MacVMGuestChannel::Stream connection_;
    // Bytes read that do not yet form a line, and how far they have been searched for one.
    std::string buffer_;
    std::size_t searched_ = 0;
    bool closed_ = false;
    // Replies still to come for requests sent: more than one after a request timed out.
    std::size_t owedReplies_ = 0;
    FifoGate turn_;
};

// What the engine knows of a live guest's agent (and of its accessibility agent).
struct MacVMAgentState {
    enum class Kind { available, unprobed, unavailable };
    Kind kind = Kind::unprobed;
    // Set when available.
    std::shared_ptr<MacVMAgentClient> client;

    static MacVMAgentState available(std::shared_ptr<MacVMAgentClient> client) {
        return {Kind::available, std::move(client)};
    }
    static MacVMAgentState unprobed() { return {}; }
    static MacVMAgentState unavailable() { return {Kind::unavailable, nullptr}; }
    // Available with this very client.
    bool holds(const std::shared_ptr<MacVMAgentClient>& other) const {
        return kind == Kind::available && client && client == other;
    }
};

} // namespace morvane
