#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

namespace morvane {

// The reading end of a stream of values, in the order they were produced. `next` gives nothing
// once the stream has ended normally and raises the producer's error when it failed; one
// consumer reads it.
template <class T> class EventStream {
public:
    virtual ~EventStream() = default;
    virtual boost::asio::awaitable<std::optional<T>> next() = 0;
};

} // namespace morvane
