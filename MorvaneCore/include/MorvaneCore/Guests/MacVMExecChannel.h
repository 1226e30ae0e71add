#pragma once

// One command in a guest, over a connection to the guest agent of its own: one "exec" request
// line, then the command's standard streams as frames both ways until the agent reports the
// exit and closes the connection. It has the shape of a supervised process (line streams,
// standard input, signals, an exit code to wait for, a time of last activity) so that callers
// treat a guest command like a local child; its `processID()` names no host process, and
// nothing may signal or sample it as one: signals go through `sendSignal`.
//
// Threads: every member may be called from any thread. The channel's socket work runs on a
// strand of the connection's executor; awaitables resume on the awaiting coroutine's executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Platform/EventStream.h"

namespace morvane {

extern template class EventChannel<std::string>;

class MacVMExecChannel : public std::enable_shared_from_this<MacVMExecChannel> {
public:
    using Lines = EventStream<std::string>;
    using Deadline = std::chrono::steady_clock::time_point;

    // The agent drops a connection whose line grows beyond this; nothing longer is ever sent.
    static constexpr std::size_t agentLineLimitBytes = 4 * 1024 * 1024;
    // Standard input goes out in "i" frames of at most this many bytes, so a signal need not
    // wait behind a large input and no frame comes near the agent's line limit.
    static constexpr std::size_t stdinFrameBytes = 256 * 1024;
    // Output of one stream without a line feed beyond this ends the channel (exit code -1).
    static constexpr std::size_t unterminatedLimitBytes = 64 * 1024 * 1024;
    // The exit code after the agent could not start the command ("err" frame).
    static constexpr std::int32_t spawnFailedCode = 127;
    // The connect bound of `open`.
    static constexpr double connectSeconds = 10;

    // Takes a fresh connection to the guest agent's port, queues the exec request for `command`
    // and starts reading frames; does not wait for the agent. Throws MacVMAgentError
    // (protocolError) when the request line would be longer than the agent accepts: the command
    // is refused whole, never cut, and nothing is sent.
    static std::shared_ptr<MacVMExecChannel> start(MacVMGuestChannel::Stream connection,
                                                   const std::string& command);
    // Connects to the agent's port (2035) of `channel` within `connectSeconds` on `executor`
    // and starts `command` there. Throws MacVMError::agentUnavailable ("could not open an exec
    // channel to \"<label>\": " and the error's description) when no connection is made, and
    // MacVMAgentError as `start` does.
    static boost::asio::awaitable<std::shared_ptr<MacVMExecChannel>>
    open(std::shared_ptr<const MacVMGuestChannel> channel, std::string label, std::string command,
         boost::asio::any_io_executor executor);

    ~MacVMExecChannel();
    MacVMExecChannel(const MacVMExecChannel&) = delete;
    MacVMExecChannel& operator=(const MacVMExecChannel&) = delete;

    // The command's standard output / standard error, one element per line without its line
    // feed (a carriage return before it stays); a last line without a line feed comes at the
    // end. Both buffer without bound, drop nothing and end without an error, once the channel
    // has finished. One reader each.
    Lines& stdoutLines();
    Lines& stderrLines();

    // The connection's descriptor number: no host process.
    std::int32_t processID() const;

    // The bytes and one line feed as standard input. Waits while the guest is not taking input
    // (nothing is ever dropped) and returns once every byte has gone to the connection.
    // Throws MacVMAgentError::ioFailed when the channel has ended or standard input was closed
    // before every byte went out, or the connection failed. Cancelled, it sends no more of the
    // bytes than had gone out (an "i" frame begun is finished).
    boost::asio::awaitable<void> writeLine(std::string bytes);
    // The bytes unchanged as standard input; true once every byte has gone out, false when the
    // deadline came first (what was sent stays sent, an "i" frame begun is finished, the rest is
    // not sent) or the channel ended.
    boost::asio::awaitable<bool> writeStdin(std::string bytes, Deadline deadline);
    // End of input, after every input already handed to the channel. Later input is refused.
    void closeStdin();
    // Asks the agent to deliver `signal` to the command's process group. It goes out ahead of
    // input that is still waiting to be sent. Nothing once the channel has ended.
    void sendSignal(std::int32_t signal);

    // The exit code once the channel has finished: the agent's "code" (0 when it sent none),
    // 127 when the command could not start (the agent's message is the last standard-error
    // line), -1 when the connection ended or failed before the exit, output overran
    // `unterminatedLimitBytes`, or `forceCloseStreams` came first. Any number of waiters;
    // cancellable.
    boost::asio::awaitable<std::int32_t> wait();
    // The exit code, or nothing when `limitNanos` passed first: the guest's process is then
    // killed and the channel ended, so that readers of both streams finish. No limit: `wait`.
    boost::asio::awaitable<std::optional<std::int32_t>> waitOrKill(std::optional<std::uint64_t> limitNanos);
    // The exit code when finished, else nothing.
    std::optional<std::int32_t> exitCode() const;
    // Ends the channel at once: both streams end, waiters get -1 unless the exit was known,
    // the connection closes (the agent then kills the command's process group).
    void forceCloseStreams();
    // Uptime nanoseconds (`uptimeNanos()`) of the last output; the start before any.
    std::uint64_t lastActivityNanos() const;
    // A guest command has no host process to sample.
    bool supportsHostCPUSampling() const { return false; }
    // The channel's strand.
    boost::asio::any_io_executor executor() const;

private:
    struct State;
    struct Bodies;
    explicit MacVMExecChannel(MacVMGuestChannel::Stream connection);

    std::shared_ptr<State> state_;
};

} // namespace morvane
