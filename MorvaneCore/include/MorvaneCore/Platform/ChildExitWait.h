#pragma once

// The wait for a child process's exit through its pidfd, as a descriptor of the owner's executor.
// The reactor can call a pidfd ready while its child still runs (an event it held for a descriptor
// closed just before, handed to the one registered in its place), so every wake-up is checked
// against the pidfd itself before it counts as an exit.
// This header pulls in Asio's descriptor machinery; include it from .cpp files only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace morvane {

// Returns once the child has ended (no error), or when the wait itself fails (cancelled,
// closed), with that error.
boost::asio::awaitable<boost::system::error_code>
awaitChildExit(boost::asio::posix::stream_descriptor& pidfd);

} // namespace morvane
