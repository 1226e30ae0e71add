#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace morvane {

// One accepted byte stream of an approval server (a loopback TCP connection or an accepted
// Unix-domain socket). Call it from one strand: at most one receive and one send are pending
// at a time.
class ByteConn {
public:
    virtual ~ByteConn() = default;

    // 1 to `maxLength` bytes, or nothing at the end of the stream (and after `close()`).
    // Throws `boost::system::system_error` when the stream fails; cancellable.
    virtual boost::asio::awaitable<std::optional<std::string>> receive(std::size_t maxLength) = 0;
    // Up to `maxLength` bytes that have already arrived, taken without waiting; none when nothing
    // has (or the stream cannot tell).
    virtual std::string takeArrived(std::size_t /*maxLength*/) { return {}; }
    // Writes all the bytes. Throws `boost::system::system_error` when the write fails (EPIPE
    // after `close()`); a peer that has gone never raises SIGPIPE.
    virtual boost::asio::awaitable<void> send(std::string bytes) = 0;
    // Shuts the stream down in both directions and ends the pending receive and send; later
    // calls do nothing. The descriptor stays open until the object is destroyed, so a pending
    // operation never meets a reused one.
    virtual void close() = 0;
};

} // namespace morvane
