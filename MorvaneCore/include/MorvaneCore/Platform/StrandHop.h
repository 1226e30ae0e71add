#pragma once

// The one way onto an actor's strand: `co_await onStrand(strand_, &Bodies::start, self, input)`
// runs the body on the strand and resumes the caller on its own executor. Bodies are static (or
// free) coroutines taking their state as parameters by value: g++ 12 destroys the captures of a
// capturing lambda that is itself a coroutine handed to co_spawn twice, so no body captures.
// This header pulls in co_spawn; include it from .cpp files only.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

// Not itself a coroutine: the body's frame is made here, holding its arguments, and the returned
// operation starts it on the strand when awaited.
template <class Strand, class R, class... Params, class... Args>
boost::asio::awaitable<R> onStrand(const Strand& strand, boost::asio::awaitable<R> (*body)(Params...),
                                   Args&&... args) {
    return boost::asio::co_spawn(strand, body(std::forward<Args>(args)...), boost::asio::use_awaitable);
}

// The strand of an actor that keeps it as an `any_io_executor` (so that its header stays light),
// for `MORVANE_CHECK_ON_STRAND(HeldStrand{strand_})`: the check fails unless the executor is a
// strand made from an `any_io_executor` (`asio::make_strand(executor)`, as every actor makes its
// own) that the caller is running on.
struct HeldStrand {
    const boost::asio::any_io_executor& executor;

    bool running_in_this_thread() const {
        const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>();
        return strand && strand->running_in_this_thread();
    }
};

} // namespace morvane
