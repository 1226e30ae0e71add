/*
 * Moves replies from a stream into a queue that a reader empties with timed waits. The pump
 * coroutine awaits the stream and hands each reply to deliver, which stores it and cancels the
 * timer that next sleeps on. The end of the stream, a read error and a stop all arrive as the same
 * closed state.
 */
#include "TransferReplyQueue.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

namespace asio = boost::asio;

TransferReplyQueue::TransferReplyQueue(asio::any_io_executor strand,
                                       std::shared_ptr<TransferReplyStream> stream)
    : strand_(std::move(strand)), stream_(std::move(stream)), wake_(strand_),
      stopSignal_(std::make_shared<asio::cancellation_signal>()) {}

TransferReplyQueue::~TransferReplyQueue() = default;

void TransferReplyQueue::start() {
    if (started_) return;
    started_ = true;
    // With no stream the queue closes at once, so next reports closed instead of waiting for its
    // timeout.
    if (!stream_) {
        closed_ = true;
        return;
    }
    // The signal is held by the completion too, so a stop racing the pump's end finds it alive.
    auto signal = stopSignal_;
    // The pump gets only a weak reference, so a running pump does not keep the queue alive. The
    // queue must be owned by a shared_ptr before start, or that reference is empty and replies are
    // lost.
    asio::co_spawn(strand_, pump(weak_from_this(), stream_),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void TransferReplyQueue::stop() {
    if (!started_ || closed_) return;
    stopSignal_->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TransferReplyQueue::pump(std::weak_ptr<TransferReplyQueue> weak,
                                               std::shared_ptr<TransferReplyStream> stream) {
    for (;;) {
        std::optional<TransferReply> reply;
        bool ended = false;
        try {
            auto read = stream->next();
            reply = co_await std::move(read);
            ended = !reply;
        } catch (...) {
            // A failed stream or a stop ends the replies as the end of the stream does.
            ended = true;
        }
        // Locked only after the read, so that a long wait does not hold the queue. Once the queue
        // is gone, replies are dropped until the stream ends.
        auto self = weak.lock();
        if (!self) {
            if (ended) co_return;
            continue;
        }
        self->deliver(ended ? std::nullopt : std::move(reply));
        if (ended) co_return;
    }
}

void TransferReplyQueue::deliver(std::optional<TransferReply> reply) {
    if (reply)
        pending_.push_back(std::move(*reply));
    else
        closed_ = true;
    // The state changes before the wake, so the reader finds the reply or the end when it loops.
    wake_.cancel();
}

asio::awaitable<TransferReplyQueue::Next> TransferReplyQueue::next(std::chrono::milliseconds timeout) {
    // Fixed once for the whole call, so an early wake does not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before closed_, so replies queued ahead of the end are still handed out: two
        // replies and an end give reply, reply, closed. A timeout of zero still returns a waiting
        // reply.
        if (!pending_.empty()) {
            Next out{Outcome::reply, std::move(pending_.front())};
            pending_.pop_front();
            co_return out;
        }
        if (closed_) co_return Next{Outcome::closed, std::nullopt};
        if (std::chrono::steady_clock::now() >= deadline) co_return Next{Outcome::timedOut, std::nullopt};
        wake_.expires_at(deadline);
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Woken early (a reply, the end) or at the deadline: the loop tells which.
    }
}

} // namespace morvane
