#include "MorvaneCore/Transport/DirectReplyBox.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

struct DirectReplyBox::Waiter {
    std::uint64_t id;
    boost::asio::any_completion_handler<void(std::optional<HostReply>)> handler;
    boost::asio::any_io_executor executor;
    std::shared_ptr<BootTimer> timer;

    // Never inline: the reader resumes on its own executor, after the box's lock is released.
    void complete(std::optional<HostReply> reply) && {
        // The timer's last operation is its wait, started on this executor; stopping it there
        // lets a test's context run out without sitting out the whole time-out.
        boost::asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
        boost::asio::post(executor, [handler = std::move(handler), reply = std::move(reply)]() mutable {
            std::move(handler)(std::move(reply));
        });
    }
};

std::shared_ptr<DirectReplyBox> DirectReplyBox::make() {
    return std::shared_ptr<DirectReplyBox>(new DirectReplyBox);
}

// A waiting reader holds the box, so no waiter is left when it goes.
DirectReplyBox::~DirectReplyBox() = default;

void DirectReplyBox::deliver(HostReply reply) {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard guard(lock_);
        if (!waiter_) {
            buffer_.push_back(std::move(reply));
            return;
        }
        waiter = std::move(waiter_);
    }
    std::move(*waiter).complete(std::move(reply));
}

void DirectReplyBox::finish() {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard guard(lock_);
        finished_ = true;
        waiter = std::move(waiter_);
    }
    if (waiter) std::move(*waiter).complete(std::nullopt);
}

void DirectReplyBox::timeoutWaiter(std::uint64_t waitID) {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard guard(lock_);
        if (!waiter_ || waiter_->id != waitID) return;
        waiter = std::move(waiter_);
    }
    std::move(*waiter).complete(std::nullopt);
}

boost::asio::awaitable<std::optional<DirectReplyBox::HostReply>>
DirectReplyBox::next(BootClock::duration timeout) {
    return waitFor(shared_from_this(), timeout);
}

boost::asio::awaitable<std::optional<DirectReplyBox::HostReply>>
DirectReplyBox::waitFor(std::shared_ptr<DirectReplyBox> self, BootClock::duration timeout) {
    // The parameter keeps the box alive across the wait, and the initiation captures only plain
    // values: g++ 12 destroys the non-trivial captures of a temporary inside a co_await twice.
    DirectReplyBox* const box = self.get();
    auto reply = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                      void(std::optional<HostReply>)>(
        [box, timeout](auto handler) {
            auto executor = boost::asio::get_associated_executor(handler);
            std::unique_lock guard(box->lock_);
            std::optional<HostReply> ready;
            if (!box->buffer_.empty()) {
                ready = std::move(box->buffer_.front());
                box->buffer_.pop_front();
            } else if (!box->finished_) {
                auto timer = std::make_shared<BootTimer>(executor, timeout);
                const std::uint64_t id = ++box->lastWaitID_;
                // Started before the waiter is visible, so that no cancel can reach the timer
                // ahead of its wait.
                timer->async_wait([weak = box->weak_from_this(), id](boost::system::error_code) {
                    if (const auto box = weak.lock()) box->timeoutWaiter(id);
                });
                box->waiter_ =
                    std::make_unique<Waiter>(Waiter{id, std::move(handler), executor, std::move(timer)});
                return;
            }
            guard.unlock();
            boost::asio::post(executor, [handler = std::move(handler), ready = std::move(ready)]() mutable {
                std::move(handler)(std::move(ready));
            });
        },
        boost::asio::use_awaitable);
    co_return reply;
}

} // namespace morvane
