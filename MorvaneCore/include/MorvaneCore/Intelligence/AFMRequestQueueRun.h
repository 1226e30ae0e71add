#pragma once

// The typed halves of `AFMRequestQueue::run` and `runCoalescing`, over the queue's type-free
// acquire and release. Included by AFMRequestQueue.h only.

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace morvane {

namespace afm_queue_detail {

// Runs `body` on an admitted ticket and releases the ticket whatever the body does: a body that
// throws, or that never starts because its caller was cancelled, still frees its slot. Entered
// with the caller's awaits kept from throwing on cancellation (`throwing` is the caller's own
// setting, which the body gets): an await that threw before the release would lose the slot.
template <class T>
boost::asio::awaitable<T> runAdmitted(AFMRequestQueue& queue, std::uint64_t ticket, bool throwing,
                                      const std::function<std::optional<std::string>(const T&)>& resultText,
                                      const std::function<boost::asio::awaitable<T>()>& body) {
    std::optional<T> value;
    std::exception_ptr failure;
    co_await boost::asio::this_coro::throw_if_cancelled(throwing);
    try {
        value.emplace(co_await body());
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::optional<std::string> result;
    if (value && resultText) {
        try {
            result = resultText(*value);
        } catch (...) {
            // A result line is only for the monitor; without one the entry shows none.
        }
    }
    co_await queue.release(ticket, std::move(result));
    co_await boost::asio::this_coro::throw_if_cancelled(throwing);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
}

} // namespace afm_queue_detail

template <class T>
boost::asio::awaitable<T> AFMRequestQueue::run(Priority priority, std::string label, std::string detail,
                                               std::optional<AFMSessionRef> session,
                                               std::function<std::optional<std::string>(const T&)> resultText,
                                               std::function<boost::asio::awaitable<T>()> body) {
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const std::optional<std::uint64_t> ticket =
        co_await acquire(priority, std::move(label), std::move(detail), std::nullopt, std::move(session));
    if (!ticket) {
        co_await boost::asio::this_coro::throw_if_cancelled(throwing);
        // Cancelled while waiting: the body would run beside the admitted ones and break the
        // limit, and there is no value to give without it, so the call ends as the cancelled
        // wait it was.
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return co_await afm_queue_detail::runAdmitted<T>(*this, *ticket, throwing, resultText, body);
}

template <class T>
boost::asio::awaitable<std::optional<T>>
AFMRequestQueue::runCoalescing(Priority priority, std::string coalesceKey, std::string label,
                               std::string detail, std::optional<AFMSessionRef> session,
                               std::function<std::optional<std::string>(const T&)> resultText,
                               std::function<boost::asio::awaitable<T>()> body) {
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const std::optional<std::uint64_t> ticket = co_await acquire(
        priority, std::move(label), std::move(detail), std::move(coalesceKey), std::move(session));
    if (!ticket) {
        co_await boost::asio::this_coro::throw_if_cancelled(throwing);
        co_return std::nullopt;
    }
    co_return std::optional<T>(
        co_await afm_queue_detail::runAdmitted<T>(*this, *ticket, throwing, resultText, body));
}

} // namespace morvane
