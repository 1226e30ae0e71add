#pragma once

// The holds of a model-service stand-in: places in its script where a request waits unanswered
// until the test releases it with a turn, so that the test can act while the CLI waits on the
// model. The stand-in keeps the place in its script; this keeps what each hold waits for.
// Waiting happens on the server's own thread; release and the queries come from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::testing {

template <class Turn> class StandInHolds {
public:
    // `io` is the server's: waits run on it and releases are posted to it.
    explicit StandInHolds(boost::asio::io_context& io) : io_(io) {}
    StandInHolds(const StandInHolds&) = delete;
    StandInHolds& operator=(const StandInHolds&) = delete;

    // A new hold; with `heldTurn`, the turn that `release(hold)` answers with.
    std::uint64_t add(std::optional<Turn> heldTurn = std::nullopt) {
        std::lock_guard lock(mutex_);
        const std::uint64_t hold = nextHold_++;
        holds_[hold];
        if (heldTurn) heldTurns_[hold] = std::move(*heldTurn);
        return hold;
    }

    // Whether a request has reached the hold and waits there.
    bool waitingAt(std::uint64_t hold) const {
        std::lock_guard lock(mutex_);
        auto it = holds_.find(hold);
        return it != holds_.end() && it->second.waiting;
    }

    // Answers the request at the hold (or the one that reaches it later, at once) with `turn`.
    // A hold is released once; later releases are ignored.
    void release(std::uint64_t hold, Turn turn) {
        std::shared_ptr<boost::asio::steady_timer> timer;
        {
            std::lock_guard lock(mutex_);
            auto it = holds_.find(hold);
            if (it == holds_.end() || it->second.turn) return;
            it->second.turn = std::move(turn);
            timer = it->second.timer;
        }
        if (timer) boost::asio::post(io_, [timer] { timer->cancel(); });
    }

    // The same with the turn the hold was added with; nothing when it had none.
    void release(std::uint64_t hold) {
        std::optional<Turn> turn;
        {
            std::lock_guard lock(mutex_);
            auto it = heldTurns_.find(hold);
            if (it == heldTurns_.end()) return;
            turn = std::move(it->second);
            heldTurns_.erase(it);
        }
        release(hold, std::move(*turn));
    }

    // Waits (on the server's thread) until the hold is released; answers its turn.
    static boost::asio::awaitable<Turn> awaitRelease(StandInHolds* self, std::uint64_t hold) {
        auto timer = std::make_shared<boost::asio::steady_timer>(
            self->io_, boost::asio::steady_timer::time_point::max());
        {
            std::lock_guard lock(self->mutex_);
            Hold& held = self->holds_[hold];
            held.waiting = true;
            held.timer = timer;
        }
        // The release cancels the timer (posted to this thread, so never before the wait began);
        // it never expires on its own.
        for (;;) {
            {
                std::lock_guard lock(self->mutex_);
                Hold& held = self->holds_[hold];
                if (held.turn) {
                    held.waiting = false;
                    co_return *held.turn;
                }
            }
            auto [error] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)error;
        }
    }

private:
    struct Hold {
        std::optional<Turn> turn; // set on release
        bool waiting = false;
        // Only touched on the server's thread; cancelled by the release.
        std::shared_ptr<boost::asio::steady_timer> timer;
    };

    boost::asio::io_context& io_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Hold> holds_;
    std::map<std::uint64_t, Turn> heldTurns_; // what a hold was added with
    std::uint64_t nextHold_ = 1;
};

} // namespace morvane::testing
