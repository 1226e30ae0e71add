#pragma once

// A one-shot wake-up for a coroutine parked on a strand: it waits on a timer that never
// expires, and whoever cancels the timer wakes it. A cancellation of the wait itself ends it
// too. Both sides must run on the same strand. Internal to the session area.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::detail {

using Wakeup = std::shared_ptr<boost::asio::steady_timer>;

inline Wakeup makeWakeup(const boost::asio::any_io_executor& executor) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    timer->expires_at(boost::asio::steady_timer::time_point::max());
    return timer;
}

// Never raises.
inline boost::asio::awaitable<void> waitFor(Wakeup wakeup) {
    co_await wakeup->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

} // namespace morvane::detail
