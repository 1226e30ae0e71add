#include "OperationGate.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> OperationGate::acquire(Kind kind) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    {
        std::lock_guard lock(mutex_);
        if (!busy_) {
            busy_ = true;
            holder_ = kind;
            co_return;
        }
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this, kind](auto handler) {
            // The type-erased handler keeps a cancellation state of its own; ours goes on the slot
            // it offers, which lives as long as the handler does.
            Handler erased(std::move(handler));
            auto slot = erased.get_cancellation_slot();
            std::unique_lock lock(mutex_);
            // Given back off the strand since the look above: it is the caller's at once.
            if (!busy_) {
                busy_ = true;
                holder_ = kind;
                lock.unlock();
                asio::post(strand_, [handler = std::move(erased)]() mutable {
                    std::move(handler)(boost::system::error_code{});
                });
                return;
            }
            const std::uint64_t id = nextID_++;
            waiters_.push_back({id, kind, std::move(erased)});
            lock.unlock();
            // A release elsewhere may hand this waiter the gate from here on; its handler still
            // runs only on the strand, after this.
            if (!slot.is_connected()) return;
            slot.assign([this, id](asio::cancellation_type type) {
                if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total)) == asio::cancellation_type::none)
                    return;
                withdraw(id);
            });
        },
        asio::use_awaitable);
}

void OperationGate::withdraw(std::uint64_t id) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    // Moved out by construction only: Boost 1.81's move assignment of an any_completion_handler
    // wraps the handler in itself without end.
    std::optional<Handler> handler;
    {
        std::lock_guard lock(mutex_);
        // A waiter already handed the gate is no longer queued: it owns the gate and gives it
        // back as any holder does.
        const auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                        [id](const Waiter& waiter) { return waiter.id == id; });
        if (found == waiters_.end()) return;
        handler.emplace(std::move(found->handler));
        waiters_.erase(found);
    }
    asio::post(strand_, [handler = std::move(*handler)]() mutable {
        std::move(handler)(asio::error::operation_aborted);
    });
}

void OperationGate::release() {
    std::optional<Handler> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            busy_ = false;
            holder_ = Kind::other;
            return;
        }
        next.emplace(std::move(waiters_.front().handler));
        holder_ = waiters_.front().kind;
        waiters_.pop_front();
    }
    // Posted outside the lock: what the post does with the handler (its frame's end, at shutdown)
    // may give back a gate too.
    asio::post(strand_,
               [handler = std::move(*next)]() mutable { std::move(handler)(boost::system::error_code{}); });
}

bool OperationGate::signInAhead() const {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    std::lock_guard lock(mutex_);
    if (busy_ && holder_ == Kind::signIn) return true;
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [](const Waiter& waiter) { return waiter.kind == Kind::signIn; });
}

} // namespace morvane
