#pragma once

// What the engine's loopback listeners (TCP and Unix sockets) share: the loop that accepts on a
// non-blocking acceptor, and the identity of the socket file a listener bound, so that it removes
// only its own. This header pulls in Asio's sockets and timers; include it from .cpp files only.

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane {

// Accepts every connection queued at each readiness event until the acceptor is closed, handing
// each descriptor to `adopt` (which owns it from then on); a false from `adopt` ends the loop.
// The reactor reports readiness once for all the connections that arrived while the loop was
// busy, and not at all for those that arrived while it was not waiting: a loop that took one per
// event left the rest queued, unanswered, until another client connected. Accepting with accept4
// makes the descriptor close-on-exec from the start, so a child launched meanwhile on another
// thread never inherits it. The acceptor must be non-blocking.
inline constexpr int acceptsBeforeYielding = 64;

template <class Acceptor, class Adopt>
boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Acceptor> acceptor, Adopt adopt) {
    namespace asio = boost::asio;
    for (;;) {
        auto [ec] = co_await acceptor->async_wait(Acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        for (int taken = 1;; ++taken) {
            // A flood that never lets the queue run dry still leaves the rest of the executor's
            // work (a stop among it) its turn.
            if (taken % acceptsBeforeYielding == 0) {
                auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                co_await std::move(yielding);
                if (!acceptor->is_open()) co_return;
            }
            const int fd = ec ? -1 : ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (!adopt(fd)) co_return;
                continue;
            }
            if (!ec && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (!ec && (errno == EINTR || errno == ECONNABORTED)) continue;
            // Out of descriptors or memory: the connections stay queued, so pause instead of
            // spinning on the same failure, then take them again.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (waited == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            ec = {};
        }
    }
}

// A file as the file system names it: the socket file a listener bound, told apart from one that
// another process put at the same path since.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The socket file at `path` when it is still the one identified (not followed through a link).
inline bool isSameSocket(const std::string& path, const FileIdentity& identity) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == identity.dev &&
           info.st_ino == identity.ino;
}

} // namespace morvane
