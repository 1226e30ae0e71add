#pragma once

// An event that is set once and stays set: every coroutine waiting for it is woken, and a wait
// that starts later returns at once. Setting it again does nothing. Any thread may set it or
// wait for it; a waiter resumes on the executor of its own coroutine, never inline in the
// thread that set the event. Each wait is cancellable on its own through Asio's per-operation
// cancellation, and a cancelled wait leaves the others waiting. The event must outlive its
// waits (hold it in a shared_ptr the waiter keeps when the setter may drop it).
// This header pulls in Asio's handler machinery; include it from .cpp files only.

#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/WaiterList.h"

namespace morvane {

class OneShotEvent {
public:
    OneShotEvent() = default;
    OneShotEvent(const OneShotEvent&) = delete;
    OneShotEvent& operator=(const OneShotEvent&) = delete;

    void set();
    bool isSet() const;

    // Returns once the event is set. Throws boost::system::system_error (operation_aborted)
    // when this wait is cancelled.
    boost::asio::awaitable<void> wait();

    // Returns once the event is set or this wait is cancelled, whichever comes first; never
    // raises. For callers that go on the same way in both cases.
    boost::asio::awaitable<void> waitUnlessCancelled();

private:
    mutable std::mutex mutex_;
    bool set_ = false;
    WaiterList waiters_;
};

} // namespace morvane
