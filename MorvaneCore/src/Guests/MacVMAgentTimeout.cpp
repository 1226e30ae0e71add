#include "MorvaneCore/Guests/MacVMAgentTimeout.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane::agent_timeout {

namespace asio = boost::asio;

namespace {

// Owned by the waiter and by the work: the work may end long after the waiter gave up.
struct AgentTimeoutOutcome {
    OneShotEvent done;
    std::exception_ptr failure;
};

asio::awaitable<void> agentTimeoutRun(std::shared_ptr<AgentTimeoutOutcome> outcome,
                                      asio::awaitable<void> work) {
    try {
        co_await std::move(work);
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done.set();
}

std::chrono::steady_clock::duration agentTimeoutDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::steady_clock::duration::zero();
    // About thirty years: far past any wait, and still inside the clock's range.
    constexpr double longest = 1e9;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, longest)));
}

} // namespace

asio::awaitable<void> boundedWait(double seconds, asio::awaitable<void> work) {
    const auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<AgentTimeoutOutcome>();
    // Detached, with no cancellation slot: neither the limit nor the caller's cancellation
    // reaches the work.
    asio::co_spawn(executor, agentTimeoutRun(outcome, std::move(work)), asio::detached);
    asio::steady_timer limit(executor, agentTimeoutDuration(seconds));
    using namespace asio::experimental::awaitable_operators;
    auto finished = outcome->done.wait();
    auto expired = limit.async_wait(asio::use_awaitable);
    const auto first = co_await (std::move(finished) || std::move(expired));
    if (first.index() == 1) throw MacVMAgentError::timeout();
    if (outcome->failure) std::rethrow_exception(outcome->failure);
}

} // namespace morvane::agent_timeout
