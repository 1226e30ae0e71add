#pragma once

// The credential brokers' shape around their operation gate: the gate on the broker's strand, a
// sign-in that holds it until the test lets the sign-in end, and the queue every other operation
// goes through (told first when a sign-in is ahead; only the wait may be cut short, and once the
// gate is the caller's the operation runs to its end).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "OperationGate.h"

namespace morvane::testing::races {

class GatedBroker : public std::enable_shared_from_this<GatedBroker> {
public:
    using Ptr = std::shared_ptr<GatedBroker>;
    using SignInWait = std::function<void()>;

    static Ptr create(boost::asio::any_io_executor executor) {
        return Ptr(new GatedBroker(std::move(executor)));
    }

    // Holds the gate as a sign-in from when it is its turn until `finishSignIn`.
    boost::asio::awaitable<void> signIn() { return onStrand(strand_, &Bodies::signIn, shared_from_this()); }
    // Ends the sign-in under way, or the next one at once; from any thread.
    void finishSignIn() {
        boost::asio::post(strand_, [self = shared_from_this()] {
            self->signInFinished_ = true;
            self->signInEnd_.cancel();
        });
    }

    // A token, once the gate is the caller's: the shape of the brokers' every other operation.
    boost::asio::awaitable<std::optional<std::string>> freshToken(SignInWait waiting) {
        return onStrand(strand_, &Bodies::token, shared_from_this(), std::move(waiting));
    }

    // Whether the gate is free and nobody waits for it: an acquire returns at once and nothing
    // is queued (it hangs otherwise, which the caller's bounded wait reports).
    boost::asio::awaitable<bool> idle() { return onStrand(strand_, &Bodies::idle, shared_from_this()); }

private:
    explicit GatedBroker(boost::asio::any_io_executor executor)
        : strand_(boost::asio::make_strand(executor)), gate_(strand_),
          signInEnd_(strand_, boost::asio::steady_timer::time_point::max()) {}

    struct Bodies {
        static GatedBroker& st(const Ptr& self) {
            MORVANE_CHECK_ON_STRAND(HeldStrand{self->strand_});
            return *self;
        }
        static boost::asio::awaitable<void> queue(OperationGate& gate, const SignInWait& waiting) {
            if (waiting && gate.signInAhead()) waiting();
            co_await gate.acquire(OperationGate::Kind::other);
            co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
        }
        static boost::asio::awaitable<void> signIn(Ptr self) {
            namespace asio = boost::asio;
            co_await st(self).gate_.acquire(OperationGate::Kind::signIn);
            OperationGate::Hold hold(st(self).gate_);
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            while (!st(self).signInFinished_) {
                auto [ended] = co_await st(self).signInEnd_.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)ended;
            }
            st(self).signInFinished_ = false;
        }
        static boost::asio::awaitable<std::optional<std::string>> token(Ptr self, SignInWait waiting) {
            namespace asio = boost::asio;
            co_await queue(st(self).gate_, waiting);
            OperationGate::Hold hold(st(self).gate_);
            // The refresh's round trip, during which the gate stays the caller's.
            co_await asio::post(self->strand_, asio::use_awaitable);
            co_return std::optional<std::string>("T1");
        }
        static boost::asio::awaitable<bool> idle(Ptr self) {
            if (st(self).gate_.signInAhead()) co_return false;
            co_await st(self).gate_.acquire(OperationGate::Kind::other);
            st(self).gate_.release();
            co_return true;
        }
    };

    boost::asio::any_io_executor strand_;
    OperationGate gate_;
    boost::asio::steady_timer signInEnd_;
    bool signInFinished_ = false;
};

} // namespace morvane::testing::races
