#pragma once

// A gate that one caller holds at a time, handed to waiters strictly in the order they came.
// It is confined to one serial executor (a strand, the main thread): every call on one gate
// runs there, so it keeps no lock of its own. A caller that holds it across awaits keeps every
// later caller out until it releases it.

#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class OneShotEvent;

class FifoGate {
public:
    FifoGate() = default;
    FifoGate(const FifoGate&) = delete;
    FifoGate& operator=(const FifoGate&) = delete;

    // Returns holding the gate. A wait that is cancelled before the gate was handed to it
    // leaves the line and throws boost::system::system_error (operation_aborted); one handed
    // the gate as the cancellation came returns holding it, so no turn is lost. The gate must
    // outlive the wait.
    boost::asio::awaitable<void> acquire();
    // Hands the gate to the oldest waiter, or frees it. Only the holder calls it.
    void release();

    // Someone holds the gate.
    bool busy() const { return busy_; }
    // Nobody holds it and nobody waits: an owner keeping gates per key may drop this one.
    bool idle() const { return !busy_ && waiters_.empty(); }
    std::size_t waiting() const { return waiters_.size(); }

private:
    bool busy_ = false;
    std::deque<std::shared_ptr<OneShotEvent>> waiters_;
};

} // namespace morvane
