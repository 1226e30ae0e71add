/*
 * Waits for the in-guest agent of a base guest, reads a command's output, bounds its run time and
 * powers the guest off. awaitAgentReady repeats handshakes until one succeeds, and drainLines and
 * waitForExit serve a command already running on an exec channel. shutdownBaseGuest asks the guest
 * to power off through the agent, then hands over to a wait that forces a stop when the guest's
 * process is still there at the deadline. Deadlines are taken from the steady clock, so a change
 * of the wall clock does not move them.
 */
#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"

#include <chrono>
#include <cmath>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Guests/MacVMAgentTimeout.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMInstance.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// NaN, infinities, zero and negatives all become zero, since converting a non-finite value to
// integer ticks is undefined. An infinite timeout therefore means no wait at all, not an endless
// one; 0.25 gives 250 ms.
Clock::duration baseGuestSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

asio::awaitable<void> baseGuestPause(double seconds) {
    asio::steady_timer pause(co_await asio::this_coro::executor, baseGuestSeconds(seconds));
    // A cancelled pause ends at once; the attempts go on until the deadline all the same.
    auto pausing = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer's error code arrives in the tuple instead of being thrown, and is dropped here.
    co_await std::move(pausing);
}

// Cuts off the fraction rather than rounding, so 89.9 reads "89". The finite check has to come
// first because casting NaN or infinity to an integer is undefined.
std::string baseGuestWholeSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return "0";
    return std::to_string(static_cast<std::int64_t>(std::trunc(seconds)));
}

} // namespace

asio::awaitable<void> awaitAgentReady(std::shared_ptr<const MacVMGuestChannel> channel, std::string label,
                                      double timeoutSeconds, MacVMAgentHandshakeLimits limits) {
    // The deadline is tested only before an attempt, so one begun just in time may run past it by
    // its own bound. A timeout that maps to zero makes no attempt and throws at once.
    const auto deadline = Clock::now() + baseGuestSeconds(timeoutSeconds);
    while (Clock::now() < deadline) {
        // The handshake connects within its bound and pings; an agent of another protocol
        // version counts as none.
        auto attempt = MacVMAgentClient::handshake(channel, MacVMAgentWire::agentPort, limits);
        std::shared_ptr<MacVMAgentClient> client = co_await std::move(attempt);
        if (client) {
            // The client only proves that the agent answers; it is closed here, and callers open
            // their own connections afterwards.
            auto closing = client->close();
            co_await std::move(closing);
            co_return;
        }
        auto pausing = baseGuestPause(limits.retryPauseSeconds);
        co_await std::move(pausing);
    }
    throw MacVMError(MacVMError::Kind::agentUnavailable,
                     "the in-guest agent never answered a vsock ping during \"" + label + "\" within " +
                         baseGuestWholeSeconds(timeoutSeconds) +
                         "s. The agent runs as an Aqua LaunchAgent, so the usual cause is a "
                         "guest that did not auto-login into the agent account.");
}

// Joins the blocks with newlines and returns what it has when the stream ends or fails. The stream
// is still read to its end once the cap is reached, but later blocks are dropped.
asio::awaitable<std::string> drainLines(MacVMExecChannel::Lines& lines, std::size_t cap) {
    std::string collected;
    std::size_t total = 0;
    bool first = true;
    for (;;) {
        std::optional<std::string> block;
        try {
            auto reading = lines.next();
            block = co_await std::move(reading);
        } catch (const std::exception&) {
            // A failing stream ends the collection; what was kept is the result.
            break;
        }
        if (!block) break;
        // Tested before a block is added, so the block that crosses the cap is kept whole. With a
        // cap of 10 and blocks of 8 bytes, the total goes 0, 9, 18: two blocks are kept and the
        // third is dropped.
        if (total >= cap) continue;
        // A flag is used rather than a test for empty text, so that leading empty lines survive:
        // "" and "a" give "\na".
        if (!first) collected += '\n';
        first = false;
        collected += text::repairedUTF8(*block);
        total += block->size() + 1;
    }
    co_return collected;
}

// Races the channel's exit against a timer; the operator cancels whichever loses. A false result
// leaves the guest process and the channel as they are, so the caller must end them, as
// readinessAwaitExit does.
asio::awaitable<bool> waitForExit(std::shared_ptr<MacVMExecChannel> channel, std::uint64_t nanos) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::nanoseconds(nanos));
    auto exited = channel->wait();
    auto racing = std::move(exited) || limit.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto outcome = co_await std::move(racing);
    // Index 0 is the left operand, the exit; index 1 is the timer. Swapping the operands above
    // would reverse the meaning.
    co_return outcome.index() == 0;
}

// With no stderr text the status stands in for it: status 3 gives "guest exit 3".
std::string guestFailureDetail(std::string_view stderrText, std::int32_t status) {
    if (!stderrText.empty()) return std::string(stderrText);
    return "guest exit " + std::to_string(status);
}

std::string baseGuestShutdownCommand(GuestOS os, std::string_view sudoProgram) {
    if (os == GuestOS::linux)
        // The agent's shell is a child of the agent, and the guest's session ends with the agent.
        return "kill -TERM \"$PPID\"";
    // With -S sudo reads the password from standard input, and -k makes it ignore cached
    // credentials, so the line that shutdownBaseGuest writes is the one sudo takes.
    return MacVMHostEngine::shellQuoted(sudoProgram) + " -S -k /sbin/shutdown -h now";
}

// An empty process id is the sign that the guest has stopped. It is polled every quarter second
// until the deadline.
asio::awaitable<void> awaitBaseGuestStopped(std::shared_ptr<MacVMInstance> instance, double seconds) {
    const auto deadline = Clock::now() + baseGuestSeconds(seconds);
    while (instance->processID() && Clock::now() < deadline) {
        auto pausing = baseGuestPause(0.25);
        co_await std::move(pausing);
    }
    // Looked at again because the process may have gone during the last pause; then nothing is
    // logged or stopped.
    if (!instance->processID()) co_return;
    logNotice(LogCategory::platform, "macvm: " + instance->label() + " did not power off; stopping it");
    auto stopping = instance->stop();
    co_await std::move(stopping);
}

asio::awaitable<void> shutdownBaseGuest(MacVMMachine machine, GuestOS os, MacVMBaseGuestShutdown how) {
    // What the command reads: the password, for sudo to take on its standard input.
    std::optional<std::string> input;
    if (os == GuestOS::linux) {
        // An engaged but empty string means "ask, with nothing to write"; an empty optional means
        // the guest is not asked at all. The two must stay distinct.
        input.emplace();
    } else if (how.resolveAgentPassword) {
        try {
            input = how.resolveAgentPassword() + "\n";
        } catch (const std::exception&) {
            // Without the password the guest cannot be asked; the wait below forces the stop.
            logDroppedError(LogCategory::platform, "macvm: reading the agent account's password");
        }
    }
    if (input && machine.channel) {
        // A failure to connect, start or write is logged and dropped, because the wait below runs
        // either way and can force the stop.
        try {
            const auto executor = co_await asio::this_coro::executor;
            auto opening = withAgentTimeout(how.connectSeconds,
                                            machine.channel->connect(MacVMAgentWire::agentPort, executor));
            MacVMGuestChannel::Stream connection = co_await std::move(opening);
            const std::string script = MacVMHostEngine::remoteScript(
                std::nullopt, {}, baseGuestShutdownCommand(os, how.sudoProgram));
            auto exec = MacVMExecChannel::start(std::move(connection), script);
            if (!input->empty()) {
                auto writing =
                    exec->writeStdin(std::move(*input), Clock::now() + baseGuestSeconds(how.connectSeconds));
                co_await std::move(writing);
            }
            // The channel is let go: the guest powering off ends it.
            exec->closeStdin();
        } catch (const std::exception&) {
            logDroppedError(LogCategory::platform,
                            "macvm: asking " + machine.instance->label() + " to power off");
        }
    }
    auto stopping = how.awaitStopped ? how.awaitStopped(machine.instance, how.stopSeconds)
                                     : awaitBaseGuestStopped(machine.instance, how.stopSeconds);
    co_await std::move(stopping);
}

} // namespace morvane
