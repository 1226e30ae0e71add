#pragma once

// One sign-in operation of a broker at a time: callers queue on the broker's strand and are let
// through in arrival order. This header pulls in Asio's handler machinery; include it from .cpp
// files only.

#include <deque>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane {

class OperationGate {
public:
    explicit OperationGate(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

    // On the strand. Returns once the caller owns the gate.
    boost::asio::awaitable<void> acquire();
    // The gate goes straight to the first waiter: it stays taken, so nobody arriving in between
    // can overtake. Not checked against the strand: an operation abandoned while the engine shuts
    // down gives the gate back from wherever its frame is destroyed.
    void release();

    // Holds the gate for one operation and gives it back on every way out of it.
    class Hold {
    public:
        explicit Hold(OperationGate& gate) : gate_(gate) {}
        ~Hold() { gate_.release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        OperationGate& gate_;
    };

private:
    boost::asio::any_io_executor strand_;
    bool busy_ = false;
    std::deque<boost::asio::any_completion_handler<void()>> waiters_;
};

} // namespace morvane
