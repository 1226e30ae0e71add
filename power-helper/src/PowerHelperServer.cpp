/*
 * Passes requests from client connections to the coordinator, all from one poll loop. listenAt()
 * turns a path into a listening descriptor, which the server then owns. run() waits on a signal
 * descriptor, the listener and the open connections; accept() gives a new connection its lease
 * number, and serve() feeds received bytes to the line reader, turns decoded requests into take()
 * or release() and sends the replies. A connection ends through close(), which hands its lease
 * back, so a client that dies without a word leaves nothing held.
 */
#include "PowerHelperServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <vector>

namespace morvane::powerhelper {

namespace protocol = MorvanePowerHelperProtocol;

namespace {

bool socketAddress(const std::filesystem::path& path, sockaddr_un& address, std::string& failure) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The test is >= so that one byte is left for the ending zero, which the cleared struct
    // supplies. With Linux's 108-byte sun_path, 107 characters fit and 108 are refused.
    if (text.size() >= sizeof(address.sun_path)) {
        failure = text + " is too long for a socket path";
        return false;
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_DONTWAIT makes a full send buffer an error instead of a wait, so one client cannot
        // stall the loop that serves the others. MSG_NOSIGNAL turns a write to a closed peer into
        // EPIPE. A short count just moves `sent` on for the next round.
        const ssize_t count =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        // A client that does not read its answers is broken: it loses its connection.
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

} // namespace

int listenAt(const std::filesystem::path& path, std::string& failure) {
    sockaddr_un address{};
    if (!socketAddress(path, address, failure)) return -1;
    struct stat status {};
    // bind() refuses a path that exists, even a dead daemon's socket, so a leftover has to go
    // first. lstat() looks at a symbolic link itself, which is then refused as not being a socket.
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            failure = path.string() + " exists and is not a socket";
            return -1;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            failure = "a power helper already serves " + path.string();
            return -1;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = std::strerror(errno);
        return -1;
    }
    // The mode is right from the moment the file exists: no other user can get in between.
    const mode_t previous = ::umask(0177);
    // bind() creates the file with 0777 & ~0177 = 0600. The umask belongs to the whole process, so
    // it is put back right after, with bind's errno kept aside.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindErrno = errno;
    ::umask(previous);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        failure = path.string() + ": " + std::strerror(bound != 0 ? bindErrno : errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// listenAt() returns a blocking socket. Without O_NONBLOCK the loop in accept() would hang in
// accept4() after the last pending connection, and nobody would be served. The effective user id
// noted here is what accept() compares peers with.
PowerHelperServer::PowerHelperServer(int listenFd, FullWakeCoordinator& coordinator)
    : listenFd_(listenFd), coordinator_(coordinator), owner_(::geteuid()) {
    // Every pending connection is taken at each wake-up, until there is none left to take.
    ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
}

// After a normal stop run() has emptied the map already; the loop matters when run() gave up on a
// poll error with connections still open.
PowerHelperServer::~PowerHelperServer() {
    while (!connections_.empty())
        close(connections_.begin()->first);
    ::close(listenFd_);
}

int PowerHelperServer::run() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
    if (signals < 0) {
        std::cerr << "morvane-power-helper: signalfd: " << std::strerror(errno) << "\n";
        return 1;
    }
    for (;;) {
        // Rebuilt for each wait because connections come and go: index 0 is the signals, 1 the
        // listener, and connections start at 2.
        std::vector<pollfd> watched = {{signals, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const auto& [fd, connection] : connections_)
            watched.push_back({fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::cerr << "morvane-power-helper: poll: " << std::strerror(errno) << "\n";
            ::close(signals);
            return 1;
        }
        // The signal is not read: that one is pending is enough to stop.
        if (watched[0].revents) break;
        // Connections are served before new ones are accepted. close() frees a descriptor number
        // that accept4() may hand out again, and a result polled for the old connection must not
        // be taken for the new one.
        for (std::size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents) continue;
            const auto found = connections_.find(watched[i].fd);
            if (found != connections_.end() && !serve(found->first, found->second)) close(found->first);
        }
        if (watched[1].revents) accept();
    }
    ::close(signals);
    // Stopped on purpose: every lease ends here, as if each client had closed.
    while (!connections_.empty())
        close(connections_.begin()->first);
    return 0;
}

void PowerHelperServer::accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // A connection dropped while it was queued does not end the round; running out of
            // pending ones (EAGAIN) does.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        // The socket's mode keeps other users out; this holds even if the mode was loosened or
        // the descriptor was passed to another process.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != owner_) {
            ::close(fd);
            continue;
        }
        // Lease numbers count up and are not reused the way descriptors are, so a new connection
        // cannot be mistaken for an earlier holder.
        connections_.emplace(fd, Connection{nextLease_++, {}});
    }
}

bool PowerHelperServer::serve(int fd, Connection& connection) {
    char buffer[protocol::maxLineBytes + 1];
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count == 0) return false;
        // EAGAIN is the normal way out: everything that had arrived is handled and the connection
        // stays open.
        if (count < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        try {
            connection.reader.append(std::string_view(buffer, static_cast<std::size_t>(count)));
            // One read may bring several requests, answered in order. The reader lives in the
            // Connection, so it outlasts this call. A failed take() is sent as the reply's error
            // and leaves the connection open for another try.
            while (std::optional<std::string> line = connection.reader.nextLine()) {
                const protocol::FullWakeRequest request = protocol::decodeRequest(*line);
                protocol::FullWakeReply reply;
                if (request.active)
                    reply.error = coordinator_.take(connection.lease);
                else
                    coordinator_.release(connection.lease);
                if (!sendAll(fd, protocol::encodeReply(reply))) return false;
            }
        } catch (const protocol::WireError&) {
            return false;
        }
    }
}

void PowerHelperServer::close(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    // Called whether or not the lease was taken, since release() ignores one not held. It must
    // come before erase(), which ends the Connection that stores the number.
    coordinator_.release(found->second.lease);
    connections_.erase(found);
    ::close(fd);
}

} // namespace morvane::powerhelper
