#include "MorvaneCore/Platform/FifoGate.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Platform/OneShotEvent.h"

namespace morvane {

boost::asio::awaitable<void> FifoGate::acquire() {
    if (!busy_) {
        busy_ = true;
        co_return;
    }
    auto turn = std::make_shared<OneShotEvent>();
    waiters_.push_back(turn);
    co_await turn->waitUnlessCancelled();
    // A turn handed over holds the gate even when a cancellation came too; a cancelled wait
    // that was not handed it leaves the line, so no later release hands the gate to a caller
    // that has gone.
    if (turn->isSet()) co_return;
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == turn) {
            waiters_.erase(it);
            break;
        }
    }
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void FifoGate::release() {
    if (waiters_.empty()) {
        busy_ = false;
        return;
    }
    // `busy_` stays set: the gate passes straight to the oldest waiter.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->set();
}

} // namespace morvane
