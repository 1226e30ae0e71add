#include "MorvaneProtocol/FrameChannel.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

// The one waiting consumer. The engine's waiter list lives above this library, and a stream has
// exactly one consumer, so a single slot is all it needs.
struct FrameStream::Waiter {
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::any_io_executor executor;

    // Never inline: the consumer resumes on its own executor, after the lock is released.
    void complete(boost::system::error_code ec) && {
        boost::asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    }
    // Inline when the calling thread already runs the consumer's executor; called with no lock
    // of the stream's held.
    void resume() && {
        boost::asio::dispatch(executor, [handler = std::move(handler)]() mutable {
            std::move(handler)(boost::system::error_code{});
        });
    }
};

FrameStream::FrameStream() = default;
FrameStream::~FrameStream() = default;

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> FrameStream::next() {
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (!frames_.empty()) {
                std::vector<std::uint8_t> frame = std::move(frames_.front());
                frames_.pop_front();
                co_return frame;
            }
            if (finished_) co_return std::nullopt;
        }
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(boost::system::error_code)>(
            [this](auto handler) {
                std::unique_lock guard(mutex_);
                auto executor = boost::asio::get_associated_executor(handler);
                Waiter waiter{std::move(handler), std::move(executor)};
                if (!frames_.empty() || finished_) {
                    // Woken after the lock is let go: on another thread the consumer may resume
                    // at once and free the stream, whose mutex must not be unlocked after that.
                    guard.unlock();
                    std::move(waiter).complete({});
                    return;
                }
                auto slot = waiter.handler.get_cancellation_slot();
                waiter_ = std::make_unique<Waiter>(std::move(waiter));
                if (!slot.is_connected()) return;
                slot.assign([this](boost::asio::cancellation_type type) {
                    if ((type &
                         (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                          boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
                        return;
                    std::unique_ptr<Waiter> cancelled;
                    {
                        std::lock_guard guard(mutex_);
                        cancelled = std::move(waiter_);
                    }
                    if (cancelled) std::move(*cancelled).complete(boost::asio::error::operation_aborted);
                });
            },
            boost::asio::use_awaitable);
    }
}

void FrameStream::wake() {
    if (std::unique_ptr<Waiter> waiter = std::move(waiter_)) std::move(*waiter).complete({});
}

void FrameStream::push(std::vector<std::uint8_t> frame) {
    std::lock_guard guard(mutex_);
    if (finished_) return;
    frames_.push_back(std::move(frame));
    wake();
}

void FrameStream::pushAndResume(std::vector<std::vector<std::uint8_t>> frames) {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard guard(mutex_);
        if (finished_ || frames.empty()) return;
        for (auto& frame : frames)
            frames_.push_back(std::move(frame));
        waiter = std::move(waiter_);
    }
    // The consumer may free the stream once it has run: nothing here touches it afterwards.
    if (waiter) std::move(*waiter).resume();
}

void FrameStream::finish() {
    std::lock_guard guard(mutex_);
    if (finished_) return;
    finished_ = true;
    wake();
}

bool FrameStream::isFinished() const {
    std::lock_guard guard(mutex_);
    return finished_;
}

} // namespace morvane
