#include "MorvaneCore/Intelligence/Timeout.h"

#include <cmath>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane::timeout_detail {

namespace asio = boost::asio;

namespace {

// Shared by the timer and the work of one call: the first to claim it resumes the caller, and
// only that one.
class TimeoutResumeGate {
public:
    bool claim() {
        std::lock_guard guard(lock_);
        if (done_) return false;
        done_ = true;
        return true;
    }

private:
    std::mutex lock_;
    bool done_ = false;
};

struct Race {
    explicit Race(asio::any_io_executor executor) : timerStrand(asio::make_strand(std::move(executor))) {}

    TimeoutResumeGate gate;
    OneShotEvent resumed;
    bool workWon = false; // written by the winner before `resumed` is set
    // The timer's wait is cancelled on its own strand only, never across a completion.
    asio::strand<asio::any_io_executor> timerStrand;
    asio::cancellation_signal timerCancel;
};

asio::awaitable<void> runTimer(std::shared_ptr<Race> race, std::shared_ptr<MonotonicClock> clock,
                               std::uint64_t nanos) {
    co_await sleepFor(*clock, nanos);
    if (!race->gate.claim()) co_return;
    race->workWon = false;
    race->resumed.set();
}

asio::awaitable<void> runWork(std::shared_ptr<Race> race, std::function<asio::awaitable<void>()> work) {
    co_await work();
    if (!race->gate.claim()) co_return;
    // Ends the timer's sleep now, so no sleeping task outlives a call that finished in time.
    asio::post(race->timerStrand, [race] { race->timerCancel.emit(asio::cancellation_type::terminal); });
    race->workWon = true;
    race->resumed.set();
}

asio::awaitable<bool> awaitWinner(std::shared_ptr<Race> race) {
    co_await race->resumed.wait();
    co_return race->workWon;
}

} // namespace

std::optional<std::uint64_t> limitNanos(double seconds) {
    if (!(seconds > 0)) return std::nullopt;
    const double nanos = seconds * 1e9;
    // 2^64 is exactly representable; every double below it converts without overflow.
    if (!(nanos < 18446744073709551616.0)) return std::nullopt;
    return static_cast<std::uint64_t>(nanos);
}

asio::awaitable<bool> raceAgainstLimit(asio::any_io_executor executor, std::shared_ptr<MonotonicClock> clock,
                                       std::uint64_t nanos, std::function<asio::awaitable<void>()> work) {
    auto race = std::make_shared<Race>(executor);
    asio::co_spawn(race->timerStrand, runTimer(race, std::move(clock), nanos),
                   asio::bind_cancellation_slot(race->timerCancel.slot(), asio::detached));
    asio::co_spawn(executor, runWork(race, std::move(work)), asio::detached);
    // The wait runs as a task of its own bound to no cancellation slot, so that cancelling the
    // caller neither ends it early nor reaches the work or the timer.
    const bool workWon =
        co_await asio::co_spawn(executor, awaitWinner(race),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return workWon;
}

} // namespace morvane::timeout_detail
