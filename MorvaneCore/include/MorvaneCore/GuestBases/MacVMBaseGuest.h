#pragma once

// The small services around a base guest that the engine holds as a bare machine (booted for
// maintenance, never registered among the running guests): waiting until its agent answers,
// making it power itself off, and collecting a guest command's output within a bound.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"

namespace morvane {

class MacVMInstance;
struct MacVMMachine;

// What every caller keeps of one guest output stream.
inline constexpr std::size_t baseGuestOutputCapBytes = 65'536;

// Returns once the guest agent behind `channel` answered a "ping" with protocol version 2.
// Each attempt connects within `limits.connectSeconds` and pings within `limits.pingSeconds`;
// a failed attempt is followed by a pause of `limits.retryPauseSeconds` and the deadline
// (`timeoutSeconds` from now) is tested before every attempt, so a time-out of 0 or less fails
// at once without connecting. `limits.readySeconds` is not used. Throws MacVMError
// agentUnavailable ("the in-guest agent never answered a vsock ping during \"<label>\" within
// <whole seconds>s. …") when the deadline passes. The clients made are closed.
boost::asio::awaitable<void> awaitAgentReady(std::shared_ptr<const MacVMGuestChannel> channel,
                                             std::string label, double timeoutSeconds,
                                             MacVMAgentHandshakeLimits limits = {});

// The stream's lines, decoded as UTF-8 (invalid bytes replaced), joined with "\n". A line is
// kept while the bytes kept so far (each line counted with one more for its line feed) are
// below `cap`, so the text may pass the cap by one line; later lines are read and dropped, so
// the producer is never held up. A failing stream ends the collection with what was kept.
boost::asio::awaitable<std::string> drainLines(MacVMExecChannel::Lines& lines, std::size_t cap);

// True once the channel's command exited within `nanos`, false when the time passed first. It
// neither signals nor ends the command.
boost::asio::awaitable<bool> waitForExit(std::shared_ptr<MacVMExecChannel> channel, std::uint64_t nanos);

// A guest command's failure detail: its standard error, or "guest exit <status>" when that is
// empty.
std::string guestFailureDetail(std::string_view stderrText, std::int32_t status);

// The command that powers the guest off from its agent's account. macOS: `sudoProgram` with
// "-S -k /sbin/shutdown -h now"; the password goes to it on the command's standard input, so it
// never stands in a command line, not even the shell's. Linux: the agent's account cannot power
// the machine off, so the command ends the agent, and with it the session (the guest's start-up
// program powers off once the session ends).
std::string baseGuestShutdownCommand(GuestOS os, std::string_view sudoProgram = "/usr/bin/sudo");

// How the shutdown learns the agent account's password and waits for the machine to stop.
struct MacVMBaseGuestShutdown {
    // The agent account's password (macOS only); throws when there is none to be had. Empty or
    // throwing: the shutdown command is skipped.
    std::function<std::string()> resolveAgentPassword;
    // Returns once the instance has stopped, stopping it by force after `seconds`. Empty: the
    // machine's process is polled every quarter second and `stop()` called at the end.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<MacVMInstance>, double seconds)> awaitStopped;
    // The bound on the connection for the command, and the wait for the power-off.
    double connectSeconds = 10;
    double stopSeconds = 120;
    // The guest's sudo (macOS).
    std::string sudoProgram = "/usr/bin/sudo";
};

// Sends the shutdown command through the guest agent (macOS: the password and a line feed as
// its standard input, written within `connectSeconds`; then its input is closed, its output and
// exit not awaited), then waits for the machine to stop, forcing it at the end.
// Never throws: a password that cannot be read or an agent that cannot be reached only skips
// the command.
boost::asio::awaitable<void> shutdownBaseGuest(MacVMMachine machine, GuestOS os,
                                               MacVMBaseGuestShutdown how = {});

// Polls the machine's process until it is gone, then returns; after `seconds` stops the
// machine by force. Never throws.
boost::asio::awaitable<void> awaitBaseGuestStopped(std::shared_ptr<MacVMInstance> instance, double seconds);

} // namespace morvane
