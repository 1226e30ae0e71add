#pragma once

// One sign-in operation of a broker at a time: callers queue on the broker's strand and are let
// through in arrival order. A caller may give up while it waits (its wait is cancelled), and one
// about to queue can learn whether a sign-in is ahead of it, which may keep it waiting for as long
// as the user takes. This header pulls in Asio's handler machinery; include it from .cpp files
// only.

#include <cstdint>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace morvane {

class OperationGate {
public:
    // What an operation is, as far as those behind it care: a sign-in waits for the user.
    enum class Kind { signIn, other };

    explicit OperationGate(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

    // On the strand. Returns once the caller owns the gate. A wait cancelled through Asio's
    // per-operation cancellation (delivered on the strand, as `onStrand` relays it) leaves the
    // queue and raises operation_aborted; the gate is not the caller's then.
    boost::asio::awaitable<void> acquire(Kind kind = Kind::other);
    // The gate goes straight to the first waiter: it stays taken, so nobody arriving in between
    // can overtake. From any thread: an operation abandoned while the engine shuts down gives the
    // gate back from wherever its frame is destroyed, beside the strand's queuing and withdrawing.
    void release();

    // On the strand. Whether a caller queuing now would wait for a sign-in: one holds the gate or
    // is queued for it (nobody queued later can get ahead of the caller).
    bool signInAhead() const;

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
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    struct Waiter {
        std::uint64_t id;
        Kind kind;
        Handler handler;
    };

    void withdraw(std::uint64_t id);

    boost::asio::any_io_executor strand_;
    // Guards what follows, which the strand and a release from elsewhere both change. Never held
    // while a handler runs or is posted.
    mutable std::mutex mutex_;
    bool busy_ = false;
    Kind holder_ = Kind::other;
    std::list<Waiter> waiters_;
    std::uint64_t nextID_ = 0;
};

} // namespace morvane
