#pragma once

// A monotonic clock whose time moves only when the test says so. Sleepers wake on the executor
// given at construction once `advance` reaches their deadline, or early when their wait is
// cancelled; a test drains that executor after each step.

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/MonotonicClock.h"

namespace morvane::testing {

class ManualClock final : public MonotonicClock {
public:
    explicit ManualClock(boost::asio::any_io_executor executor, std::uint64_t startNanos = 1'000'000'000)
        : executor_(std::move(executor)), now_(startNanos) {}

    std::uint64_t nowNanos() const override { return now_; }
    boost::asio::awaitable<void> sleepUntil(std::uint64_t deadline) override {
        if (deadline <= now_) co_return;
        // The wait owns its timer, so that a wait its loop abandons takes the timer with it rather
        // than leaving the clock one to destroy after the loop.
        auto timer = std::make_shared<boost::asio::steady_timer>(executor_);
        timer->expires_at(boost::asio::steady_timer::time_point::max());
        auto entry = sleepers_.insert(sleepers_.end(), {deadline, timer});
        co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        sleepers_.erase(entry);
    }
    void advance(std::uint64_t nanos) {
        now_ += nanos;
        for (auto& [deadline, timer] : sleepers_)
            if (auto waiting = timer.lock(); waiting && deadline <= now_) waiting->cancel();
    }
    // Waits that have not ended yet, cancelled or woken ones that have not resumed included.
    std::size_t sleeperCount() const { return sleepers_.size(); }

private:
    boost::asio::any_io_executor executor_;
    std::uint64_t now_;
    std::list<std::pair<std::uint64_t, std::weak_ptr<boost::asio::steady_timer>>> sleepers_;
};

} // namespace morvane::testing
