#include "MorvaneCore/Platform/OneShotEvent.h"

#include <boost/system/system_error.hpp>

namespace morvane {

void OneShotEvent::set() {
    std::lock_guard guard(mutex_);
    if (set_) return;
    set_ = true;
    waiters_.notifyAll();
}

bool OneShotEvent::isSet() const {
    std::lock_guard guard(mutex_);
    return set_;
}

boost::asio::awaitable<void> OneShotEvent::wait() {
    // The list's readiness check runs under the lock `set` takes, so a setting between the
    // check and the parking cannot be missed.
    co_await waiters_.wait(mutex_, [this] { return set_; });
}

boost::asio::awaitable<void> OneShotEvent::waitUnlessCancelled() {
    try {
        co_await wait();
    } catch (const boost::system::system_error& error) {
        // Only the cancellation of this wait ends it without the event; the caller goes on.
        if (error.code() != boost::asio::error::operation_aborted) throw;
    }
}

} // namespace morvane
