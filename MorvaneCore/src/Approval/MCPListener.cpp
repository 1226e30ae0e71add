/*
 * Opens a TCP and a Unix-domain listening socket and hands each accepted connection to the shared
 * HTTP transport. Each public operation hops onto one strand and runs there as a static coroutine
 * that holds a shared pointer to the listener; the strand is what guards the state, as there is no
 * lock. An accept loop per socket runs on the same strand but knows the listener only weakly.
 * Starting again reuses a socket that still fits the request and otherwise closes and replaces it.
 * Stopping closes the sockets first and the transport after them.
 */
#include "MorvaneCore/Approval/MCPListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Approval/UnixSocketError.h"
#include "MorvaneCore/Platform/AcceptLoop.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "SocketByteConn.h"

namespace morvane {

namespace asio = boost::asio;
using TCPAcceptor = asio::ip::tcp::acceptor;
using UnixAcceptor = asio::local::stream_protocol::acceptor;

namespace {

constexpr int listenBacklog = 128;

std::string errorText(int error) {
    return std::system_category().message(error);
}

// The I/O executor of an accepted socket: the executor under the acceptor's strand. The socket's
// operations start and end on the transport's own strand whatever this is, and a strand over an
// `any_io_executor` here would make every operation's claim of outstanding work allocate twice.
asio::any_io_executor acceptedSocketExecutor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return executor;
}

// Wraps a descriptor `acceptLoop` accepted in a socket of the acceptor's kind; on failure the
// descriptor is closed and nothing is returned.
template <class Socket, class Acceptor> std::optional<Socket> wrapAccepted(Acceptor& acceptor, int fd) {
    Socket socket(acceptedSocketExecutor(acceptor.get_executor()));
    boost::system::error_code assigned;
    // A closed acceptor has no local endpoint, so a descriptor that arrives after a stop fails
    // here and is closed below instead of reaching the transport.
    const auto protocol = acceptor.local_endpoint(assigned).protocol();
    if (!assigned) socket.assign(protocol, fd, assigned);
    // The socket takes ownership only when assign succeeds, so on either failure the raw
    // descriptor is still ours to close.
    if (assigned) {
        ::close(fd);
        return std::nullopt;
    }
    return socket;
}

} // namespace

// Everything that changes after construction. Apart from the destructor, code reaches it through
// state(), which checks for the strand.
struct MCPListener::State {
    std::shared_ptr<TCPAcceptor> tcpListener;
    std::optional<std::string> boundTCPHost;
    std::uint16_t port = 0;

    std::optional<std::string> boundUnixSocketPath;
    std::shared_ptr<UnixAcceptor> unixListener;
    // Identifies the socket file that bind created, so that a different file later found at the
    // same path is not mistaken for it. Empty when the file could not be examined after binding.
    std::optional<FileIdentity> boundUnixSocketInode;

    // An open acceptor is not enough: once its file is deleted or replaced, new clients can no
    // longer reach it by path, so this gives false and a new start binds again.
    bool unixSocketServed(const std::string& path) const {
        return unixListener && boundUnixSocketPath == path && boundUnixSocketInode &&
               isSameSocket(path, *boundUnixSocketInode);
    }
};

// The listener has to be owned by a shared_ptr, because every operation calls shared_from_this,
// which throws on an object without such an owner.
std::shared_ptr<MCPListener> MCPListener::create(asio::any_io_executor executor,
                                                 std::shared_ptr<HTTPTransport> transport) {
    return std::shared_ptr<MCPListener>(new MCPListener(std::move(executor), std::move(transport)));
}

MCPListener::MCPListener(asio::any_io_executor executor, std::shared_ptr<HTTPTransport> transport)
    : strand_(asio::make_strand(executor)), transport_(std::move(transport)),
      state_(std::make_unique<State>()) {}

MCPListener::State& MCPListener::state() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    return *state_;
}

// The last reference may be dropped off the strand, so this bypasses state(). The strand
// coroutines each hold a shared pointer, so none of them is running by now. The posted lambda owns
// the acceptors and never touches this object, which is gone when it runs.
MCPListener::~MCPListener() {
    // The acceptors belong to the strand; they are closed there, which ends their loops.
    asio::post(strand_, [tcp = std::move(state_->tcpListener), unix = std::move(state_->unixListener)] {
        boost::system::error_code ignored;
        if (tcp) tcp->close(ignored);
        if (unix) unix->close(ignored);
    });
}

// The operations hop onto the strand through member coroutines, never through a capturing
// lambda that is itself a coroutine: g++ 12 destroys the captures of such a lambda handed to
// co_spawn twice.
asio::awaitable<std::uint16_t> MCPListener::startTCP(std::string host) {
    co_return co_await onStrand(strand_, &startTCPOnStrand, shared_from_this(), std::move(host));
}

asio::awaitable<std::uint16_t> MCPListener::startTCPOnStrand(std::shared_ptr<MCPListener> self,
                                                             std::string host) {
    State& st = self->state();
    if (st.tcpListener) {
        const bool compatible =
            st.boundTCPHost && (*st.boundTCPHost == host || *st.boundTCPHost == "0.0.0.0");
        if (compatible && st.tcpListener->is_open() && st.port != 0) co_return st.port;
        boost::system::error_code ignored;
        st.tcpListener->close(ignored);
        st.tcpListener.reset();
        st.boundTCPHost.reset();
        st.port = 0;
    }

    // Takes numeric addresses only. A name such as "localhost" is not resolved and throws, after
    // any incompatible old listener has already been closed.
    const auto address = asio::ip::make_address(host);
    // Port 0 lets the kernel pick a free port; the number is read back from the acceptor once it
    // is bound.
    const asio::ip::tcp::endpoint endpoint(address, 0);
    // Opened by hand so that close-on-exec is set from the moment the descriptor exists; a process
    // started at the same time by another thread cannot inherit it.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
    auto acceptor = std::make_shared<TCPAcceptor>(self->strand_);
    acceptor->assign(endpoint.protocol(), fd);
    // The acceptor owns the descriptor from here on. If bind or listen throws, unwinding closes it
    // and the state still says that there is no TCP listener.
    acceptor->bind(endpoint);
    acceptor->listen(listenBacklog);
    acceptor->non_blocking(true);

    std::weak_ptr<MCPListener> weak = self;
    asio::co_spawn(self->strand_,
                   acceptLoop(acceptor,
                              // The loop calling this holds the acceptor for as long as it runs.
                              [weak, listening = acceptor.get()](int fd) {
                                  auto socket = wrapAccepted<asio::ip::tcp::socket>(*listening, fd);
                                  // A connection that could not be wrapped gives the same answer
                                  // as a served one. Only a listener that no longer exists gives
                                  // false.
                                  if (!socket) return true;
                                  // A reply is one write that the client waits for: it goes out
                                  // at once, not after the client's acknowledgement of the last.
                                  boost::system::error_code ignored;
                                  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
                                  // Locked anew for each connection. A strong pointer kept in the
                                  // loop would keep the listener alive while it accepts, and the
                                  // destructor that closes the acceptor would never run.
                                  auto listener = weak.lock();
                                  if (!listener) return false;
                                  listener->transport_->adopt(
                                      std::make_shared<detail::TCPByteConn>(std::move(*socket)));
                                  return true;
                              }),
                   asio::detached);
    st.tcpListener = acceptor;
    st.port = acceptor->local_endpoint().port();
    st.boundTCPHost = host;
    co_return st.port;
}

asio::awaitable<std::string> MCPListener::startUnixSocket(std::string path) {
    co_return co_await onStrand(strand_, &startUnixSocketOnStrand, shared_from_this(), std::move(path));
}

asio::awaitable<std::string> MCPListener::startUnixSocketOnStrand(std::shared_ptr<MCPListener> self,
                                                                  std::string path) {
    State& st = self->state();
    // Repeating a start for a path still being served changes nothing on disk and leaves the
    // running loop alone.
    if (st.unixSocketServed(path)) co_return path;
    if (st.unixListener) {
        boost::system::error_code ignored;
        st.unixListener->close(ignored);
        st.unixListener.reset();
        st.boundUnixSocketInode.reset();
    }

    // Checked before anything on disk changes.
    if (path.size() > maxUnixSocketPathBytes)
        throw UnixSocketError("socket path too long (" + std::to_string(path.size()) + " ≥ " +
                              std::to_string(maxUnixSocketPathBytes + 1) + "): " + path);

    // A bare file name such as "mcp.sock" has an empty parent path, which stands for the current
    // directory.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    try {
        ensureOwnedPrivateDirectory(folder.empty() ? std::filesystem::path(".") : folder);
    } catch (const std::exception& e) {
        // Whatever the folder check throws is turned into the error type used for the other
        // failures of this start.
        throw UnixSocketError(std::string("socket folder refused: ") + e.what());
    }

    // Only a socket of this user is taken for a stale one of an earlier run.
    struct stat existing {};
    // lstat looks at a symbolic link itself, not at its target, so a link to a socket is refused
    // too. A stale socket has to be unlinked because bind fails on a path that already exists.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid())
            throw UnixSocketError("refusing to replace " + path + ": it is not a socket of this user");
        ::unlink(path.c_str());
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw UnixSocketError("socket() failed: " + errorText(errno));
    auto acceptor = std::make_shared<UnixAcceptor>(self->strand_);
    boost::system::error_code ec;
    acceptor->assign(asio::local::stream_protocol(), fd, ec);
    // The acceptor did not take the descriptor, so it is closed directly. The later failures close
    // it through the acceptor, which owns it by then.
    if (ec) {
        ::close(fd);
        throw UnixSocketError("socket() failed: " + ec.message());
    }
    acceptor->bind(asio::local::stream_protocol::endpoint(path), ec);
    if (ec) {
        acceptor->close();
        throw UnixSocketError("bind(" + path + ") failed: " + ec.message());
    }
    ::chmod(path.c_str(), 0600);
    // Comes after the chmod on purpose: connections are refused until the socket listens, so no
    // client gets in before the mode is narrowed to the owner.
    acceptor->listen(listenBacklog, ec);
    // By now bind has created the file, so this failure also removes it; a failed bind has made
    // none to remove.
    if (ec) {
        acceptor->close();
        ::unlink(path.c_str());
        throw UnixSocketError("listen(" + path + ") failed: " + ec.message());
    }
    acceptor->non_blocking(true);

    std::weak_ptr<MCPListener> weak = self;
    asio::co_spawn(self->strand_,
                   acceptLoop(acceptor,
                              // The loop calling this holds the acceptor for as long as it runs.
                              [weak, listening = acceptor.get()](int fd) {
                                  // Works like the TCP loop, but without the no-delay option,
                                  // which is specific to TCP.
                                  auto socket =
                                      wrapAccepted<asio::local::stream_protocol::socket>(*listening, fd);
                                  if (!socket) return true;
                                  auto listener = weak.lock();
                                  if (!listener) return false;
                                  listener->transport_->adopt(
                                      std::make_shared<detail::UnixSocketByteConn>(std::move(*socket)));
                                  return true;
                              }),
                   asio::detached);
    st.unixListener = acceptor;
    st.boundUnixSocketPath = path;
    struct stat bound {};
    // The identity can only be taken once bind has made the file. If this fails it stays empty:
    // the path then counts as not served, and stopping leaves the file in place.
    if (::lstat(path.c_str(), &bound) == 0)
        st.boundUnixSocketInode = FileIdentity{bound.st_dev, bound.st_ino};
    co_return path;
}

asio::awaitable<bool> MCPListener::isUnixSocketListening(std::string path) {
    co_return co_await onStrand(strand_, &isUnixSocketListeningOnStrand, shared_from_this(), std::move(path));
}

asio::awaitable<bool> MCPListener::isUnixSocketListeningOnStrand(std::shared_ptr<MCPListener> self,
                                                                 std::string path) {
    co_return self->state().unixSocketServed(path);
}

// The acceptors are closed before the transport stops, so it is not handed new connections while
// it shuts down.
asio::awaitable<void> MCPListener::stop() {
    co_await onStrand(strand_, &stopOnStrand, shared_from_this());
    co_await transport_->stop();
}

asio::awaitable<void> MCPListener::stopOnStrand(std::shared_ptr<MCPListener> self) {
    State& st = self->state();
    boost::system::error_code ignored;
    // Each part is checked for presence, so stopping twice or before any start does no harm.
    if (st.tcpListener) st.tcpListener->close(ignored);
    st.tcpListener.reset();
    st.boundTCPHost.reset();
    if (st.unixListener) st.unixListener->close(ignored);
    st.unixListener.reset();
    // Removed only while it is still the socket made here: a file that another process put at
    // the path is not ours to delete.
    if (st.boundUnixSocketPath && st.boundUnixSocketInode &&
        isSameSocket(*st.boundUnixSocketPath, *st.boundUnixSocketInode))
        ::unlink(st.boundUnixSocketPath->c_str());
    // Cleared only after the check above, which needs both the path and the identity.
    st.boundUnixSocketInode.reset();
    st.boundUnixSocketPath.reset();
    co_return;
}

// Even plain reads hop to the strand, since nothing else orders them against a running start or
// stop. The answer is a snapshot.
asio::awaitable<std::uint16_t> MCPListener::port() {
    co_return co_await onStrand(strand_, &portOnStrand, shared_from_this());
}

asio::awaitable<std::uint16_t> MCPListener::portOnStrand(std::shared_ptr<MCPListener> self) {
    co_return self->state().port;
}

asio::awaitable<std::optional<std::string>> MCPListener::boundUnixSocketPath() {
    co_return co_await onStrand(strand_, &boundUnixSocketPathOnStrand, shared_from_this());
}

asio::awaitable<std::optional<std::string>>
MCPListener::boundUnixSocketPathOnStrand(std::shared_ptr<MCPListener> self) {
    co_return self->state().boundUnixSocketPath;
}

} // namespace morvane
