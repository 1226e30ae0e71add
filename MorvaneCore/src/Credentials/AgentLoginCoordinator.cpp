#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Both racers end normally: `||` waits for one to succeed, so a capture that threw would
// otherwise wait out the deadline.
asio::awaitable<std::optional<RemoteLoginCode>> runCapture(RemoteLoginCapture capture,
                                                           RemoteLoginChallenge challenge) {
    std::exception_ptr failure;
    try {
        auto operation = capture(std::move(challenge));
        RemoteLoginCode code = co_await std::move(operation);
        co_return code;
    } catch (...) {
        failure = std::current_exception();
    }
    logInfo(LogCategory::claudeauth, "The remote sign-in capture ended without a code: " + describe(failure));
    co_return std::nullopt;
}

asio::awaitable<std::optional<RemoteLoginCode>> race(RemoteLoginChallenge challenge,
                                                     RemoteLoginCapture capture, std::uint64_t timeoutNanos) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor);
    using Nanos = std::chrono::nanoseconds;
    constexpr auto longest = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max());
    deadline.expires_after(Nanos(static_cast<Nanos::rep>(std::min(timeoutNanos, longest))));

    auto captured = runCapture(std::move(capture), std::move(challenge));
    auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    // The loser is cancelled and awaited before this returns.
    auto first = co_await (std::move(captured) || std::move(expiry));
    // A capture that ignored the caller's cancellation and still came back with a code is not
    // taken: the caller has gone.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    if (first.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

} // namespace

asio::awaitable<std::optional<RemoteLoginCode>> remoteCaptureWithDeadline(RemoteLoginChallenge challenge,
                                                                          RemoteLoginCapture capture,
                                                                          std::uint64_t timeoutNanos) {
    if (!capture) co_return std::nullopt;
    try {
        // A strand of its own, so that cancelling the loser never crosses the winner's
        // completion on another thread of the caller's pool.
        auto executor = co_await asio::this_coro::executor;
        auto strand = asio::make_strand(executor);
        auto result =
            co_await onStrand(strand, &race, std::move(challenge), std::move(capture), timeoutNanos);
        co_return result;
    } catch (const std::exception& error) {
        // The caller's own cancellation, reported by the race it interrupted.
        logDebug(LogCategory::claudeauth,
                 std::string("The remote sign-in wait ended early: ") + error.what());
    }
    co_return std::nullopt;
}

} // namespace morvane
