#include "MorvaneCore/Process/ProcessHandle.h"

#include <signal.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ActivityClock.h"
#include "MorvaneCore/Process/DescendantProcesses.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Durations beyond a century are a century: the timer's clock counts in signed nanoseconds.
std::chrono::nanoseconds clampedNanos(std::uint64_t nanos) {
    constexpr std::uint64_t century = 100ull * 365 * 24 * 3600 * 1'000'000'000ull;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(nanos, century)));
}

asio::awaitable<void> sleepFor(std::uint64_t nanos) {
    asio::steady_timer timer(co_await asio::this_coro::executor, clampedNanos(nanos));
    // A cancelled sleep counts as elapsed.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> raceExitAgainstDeadline(std::shared_ptr<ProcessHandle> handle, std::uint64_t nanos) {
    using namespace asio::experimental::awaitable_operators;
    const auto winner = co_await (handle->termination() || sleepFor(nanos));
    co_return winner.index() == 0;
}

} // namespace

asio::awaitable<std::int32_t> ProcessHandle::wait() {
    co_return (co_await termination()).status;
}

std::uint64_t ProcessHandle::lastActivityNanos() const {
    return uptimeNanos();
}

asio::awaitable<bool> ProcessHandle::waitForExit(std::uint64_t withinNanos) {
    // The race runs on a strand of its own, so the loser's cancellation never crosses its
    // completion on another thread, whatever executor the caller is on.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await onStrand(strand, &raceExitAgainstDeadline, shared_from_this(), withinNanos);
}

// The results of co_await are taken into variables before they are tested: g++ 12 miscompiles
// a co_await inside an if condition that is followed by co_return.

asio::awaitable<void> ProcessHandle::terminate(std::uint64_t graceNanos) {
    // The group is signalled again once the process has ended, when its owner may have let go.
    const auto self = shared_from_this();
    signalGroup(SIGTERM);
    co_await killAfterGrace(graceNanos);
}

asio::awaitable<void> ProcessHandle::killAfterGrace(std::uint64_t graceNanos) {
    const bool ended = co_await waitForExit(graceNanos);
    // Either way the group gets SIGKILL: all of it, or what outlived the process.
    signalGroup(SIGKILL);
    if (ended) co_return;
    const bool killed = co_await waitForExit(graceNanos);
    if (!killed) forceCloseStreams();
}

void ProcessHandle::interruptThenKill(std::uint64_t graceNanos) {
    signalGroup(SIGINT);
    killGroupAfter(graceNanos);
}

void ProcessHandle::killGroupAfter(std::uint64_t graceNanos) {
    // The task holds the handle until its sequence is over; the caller is not told the outcome.
    auto self = shared_from_this();
    asio::co_spawn(
        executor(), [self, graceNanos]() { return self->killAfterGrace(graceNanos); }, asio::detached);
}

asio::awaitable<void> ProcessHandle::terminateTree(std::uint64_t graceNanos) {
    const std::int32_t pid = processID();
    if (pid < 1 || !supportsHostCPUSampling()) {
        co_await terminate(graceNanos);
        co_return;
    }
    const auto self = shared_from_this();
    // Collected once: what starts after this is not signalled.
    const DescendantProcesses descendants = DescendantProcesses::of(pid);
    signalGroup(SIGTERM);
    descendants.signal(SIGTERM);
    const bool ended = co_await waitForExit(graceNanos);
    // Either way: everything left, or the orphans that outlived it.
    signalGroup(SIGKILL);
    descendants.signal(SIGKILL);
    if (ended) co_return;
    const bool killed = co_await waitForExit(graceNanos);
    if (killed)
        descendants.signal(SIGKILL);
    else
        forceCloseStreams();
}

} // namespace morvane
