#pragma once

// The one way onto an actor's strand: `co_await onStrand(strand_, &Bodies::start, self, input)`
// runs the body on the strand and resumes the caller on its own executor. Bodies are static (or
// free) coroutines taking their state as parameters by value: g++ 12 destroys the captures of a
// capturing lambda that is itself a coroutine handed to co_spawn twice, so no body captures.
// This header pulls in co_spawn; include it from .cpp files only.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

// Not itself a coroutine: the body's frame is made here, holding its arguments, and the returned
// operation starts it on the strand when awaited.
template <class Strand, class R, class... Params, class... Args>
boost::asio::awaitable<R> onStrand(const Strand& strand, boost::asio::awaitable<R> (*body)(Params...),
                                   Args&&... args) {
    return boost::asio::co_spawn(strand, body(std::forward<Args>(args)...), boost::asio::use_awaitable);
}

} // namespace morvane
