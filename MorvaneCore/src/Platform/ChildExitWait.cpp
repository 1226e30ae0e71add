#include "MorvaneCore/Platform/ChildExitWait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

boost::asio::awaitable<boost::system::error_code>
awaitChildExit(boost::asio::posix::stream_descriptor& pidfd) {
    for (;;) {
        auto waiting = pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        const auto [error] = co_await std::move(waiting);
        if (error) co_return error;
        pollfd ended{pidfd.native_handle(), POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&ended, 1, 0);
        } while (ready < 0 && errno == EINTR);
        // A pidfd that cannot be polled any more watches nothing: the wait is over either way.
        if (ready != 0) co_return boost::system::error_code();
        // Registered afresh, the pidfd is asked its state at once, so that an exit between the
        // poll and the next wait still wakes it.
        const int descriptor = pidfd.release();
        boost::system::error_code failed;
        pidfd.assign(descriptor, failed);
        if (failed) {
            ::close(descriptor);
            co_return failed;
        }
    }
}

} // namespace morvane
