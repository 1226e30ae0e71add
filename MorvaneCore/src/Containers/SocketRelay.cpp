/*
 * Accepts connections on a Unix socket and joins each one to a fresh connection to the target
 * path, copying bytes both ways. The constructor prepares the socket file and spawns the accept
 * loop; the loop's callback wraps each descriptor and spawns `relayOne`, which connects and then
 * starts one `pump` per direction. They share a single `State` and run on its strand, so the
 * socket list and the closed flag need no lock. The destructor only posts the teardown there, so
 * connections may close shortly after the relay object is gone.
 */
#include "SocketRelay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "MorvaneCore/Platform/AcceptLoop.h"
#include "MorvaneCore/Platform/Log.h"
#include "UnixSocketAddress.h"

namespace morvane {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = Protocol::acceptor;

// Held by shared pointers in the accept callback, in `relayOne` and in the posted teardown, so it
// can outlive the `SocketRelay`.
struct SocketRelay::State {
    asio::any_io_executor strand;
    std::string listenPath;
    std::string targetPath;
    std::shared_ptr<Acceptor> acceptor;
    FileIdentity identity;
    // Touched on the strand only.
    std::vector<std::weak_ptr<Socket>> open;
    bool closed = false;

    // Weak pointers leave ownership with the coroutines: a socket goes away once its last
    // coroutine ends. Dead entries are dropped on each call, so the list does not grow with every
    // past connection.
    void track(const std::shared_ptr<Socket>& socket) {
        std::erase_if(open, [](const std::weak_ptr<Socket>& s) { return s.expired(); });
        open.push_back(socket);
    }
    // Closing a socket aborts its pending operations; the coroutines waiting on them resume with
    // an error and end.
    void closeAll() {
        closed = true;
        boost::system::error_code ignored;
        acceptor->close(ignored);
        for (auto& weak : open)
            if (auto socket = weak.lock()) socket->close(ignored);
        open.clear();
    }
};

namespace {

void closeBoth(Socket& a, Socket& b) {
    boost::system::error_code ignored;
    a.close(ignored);
    b.close(ignored);
}

// The two pumps of a connection each hold both sockets, so the pair lasts until both directions
// are done.
asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::array<char, 32768> buffer;
    for (;;) {
        auto [readError, n] =
            co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (readError) {
            // One side finished: pass the end on, so the other side sees end of file while
            // its answer may still flow back.
            boost::system::error_code ignored;
            if (readError == asio::error::eof) {
                to->shutdown(Socket::shutdown_send, ignored);
            } else {
                // An abort after `closeAll` lands here too. Closing both ends wakes the opposite
                // pump, which might otherwise wait forever.
                closeBoth(*from, *to);
            }
            co_return;
        }
        // Writes all `n` bytes before the next read, so a slow receiver holds the sender back and
        // at most one buffer is in flight per direction.
        auto [writeError, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                                                asio::as_tuple(asio::use_awaitable));
        if (writeError) {
            closeBoth(*from, *to);
            co_return;
        }
    }
}

asio::awaitable<void> relayOne(std::shared_ptr<SocketRelay::State> state, std::shared_ptr<Socket> guest) {
    auto host = std::make_shared<Socket>(state->strand);
    // Tracked before connecting, so that teardown can abort a connect that is still pending.
    state->track(host);
    // Declared outside the `try` because the address must outlive the connect: its path may run
    // through a descriptor it owns.
    std::optional<UnixSocketAddress> target;
    try {
        target.emplace(state->targetPath);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::containers, "A relayed socket's host end cannot be reached");
        closeBoth(*guest, *host);
        co_return;
    }
    auto [error] =
        co_await host->async_connect(Protocol::endpoint(target->path()), asio::as_tuple(asio::use_awaitable));
    // A connect can succeed just before teardown runs and be resumed just after it; the error is
    // then empty and only `closed` tells.
    if (error || state->closed) {
        closeBoth(*guest, *host);
        co_return;
    }
    asio::co_spawn(state->strand, pump(guest, host), asio::detached);
    asio::co_spawn(state->strand, pump(host, guest), asio::detached);
}

} // namespace

SocketRelay::SocketRelay(asio::any_io_executor executor, std::string listenPath, std::string targetPath,
                         uid_t owner, gid_t group, mode_t mode)
    : state_(std::make_shared<State>()) {
    state_->strand = asio::make_strand(executor);
    state_->listenPath = std::move(listenPath);
    state_->targetPath = std::move(targetPath);
    const std::string& path = state_->listenPath;
    const auto fail = [&](std::string_view what, int error) {
        throw std::runtime_error("cannot " + std::string(what) + " the socket " + path + ": " +
                                 std::generic_category().message(error));
    };
    // Built before the unlink, so a path that cannot be used throws while the old file still
    // stands. A leftover file would make the bind fail.
    const UnixSocketAddress address(path);
    ::unlink(path.c_str());
    state_->acceptor = std::make_shared<Acceptor>(state_->strand);
    boost::system::error_code ec;
    state_->acceptor->open(Protocol(), ec);
    if (!ec) state_->acceptor->bind(Protocol::endpoint(address.path()), ec);
    if (ec) fail("bind", ec.value());
    // Not listening yet, so nobody connects before the owner and mode are right.
    if (::chown(path.c_str(), owner, group) != 0) fail("hand over", errno);
    // The bind created the file under the process's umask; this sets exactly `mode`.
    if (::chmod(path.c_str(), mode) != 0) fail("protect", errno);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) fail("find", errno);
    state_->identity = {info.st_dev, info.st_ino};
    state_->acceptor->non_blocking(true, ec);
    if (!ec) state_->acceptor->listen(Acceptor::max_listen_connections, ec);
    if (ec) fail("listen at", ec.value());

    // The callback captures the state and not `this`, since it may run after the relay is
    // destroyed.
    auto state = state_;
    asio::co_spawn(state_->strand,
                   acceptLoop(state_->acceptor,
                              [state](int fd) {
                                  auto guest = std::make_shared<Socket>(state->strand);
                                  boost::system::error_code adoptError;
                                  // On success the socket owns `fd` and closes it; on failure it
                                  // is still ours to close.
                                  guest->assign(Protocol(), fd, adoptError);
                                  if (adoptError) {
                                      ::close(fd);
                                      return true;
                                  }
                                  state->track(guest);
                                  asio::co_spawn(state->strand, relayOne(state, guest), asio::detached);
                                  return true;
                              }),
                   asio::detached);
}

SocketRelay::~SocketRelay() {
    // The path alone is not enough: another socket may have been put there since, so the recorded
    // device and inode go into the check.
    if (isSameSocket(state_->listenPath, state_->identity)) ::unlink(state_->listenPath.c_str());
    asio::post(state_->strand, [state = state_] { state->closeAll(); });
}

} // namespace morvane
