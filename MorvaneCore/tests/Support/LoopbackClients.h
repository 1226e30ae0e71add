#pragma once

// Blocking loopback clients that tests drive a server with: a raw socket with bounded reads,
// and curl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace morvane::testing {

// A blocking client socket with bounded reads.
class RawClient {
public:
    // How long one read waits before the test is failed with "bounded read exceeded".
    static constexpr auto readBound = std::chrono::seconds(30);

    static RawClient tcp(std::uint16_t port) {
        RawClient c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c.connected = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return c;
    }
    static RawClient unix(const std::string& path) {
        RawClient c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        c.connected = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        return c;
    }
    RawClient(RawClient&& o) noexcept
        : fd(std::exchange(o.fd, -1)), connected(o.connected), pending(std::move(o.pending)) {}
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }

    // False when the peer refused some of it.
    bool send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    void shutdownWrite() { ::shutdown(fd, SHUT_WR); }
    void closeNow() {
        ::close(fd);
        fd = -1;
    }

    // The next bytes (those read ahead first), or nothing once the peer has closed.
    std::optional<std::string> readSome() {
        if (pending.empty() && !readMore()) return std::nullopt;
        return std::exchange(pending, {});
    }
    // At least `size` bytes (or what came before the close).
    std::string readAtLeast(std::size_t size) {
        std::string out;
        while (out.size() < size)
            if (auto more = readSome())
                out += *more;
            else
                break;
        return out;
    }
    // One reply framed by its Content-Length; nothing when the stream ends (or fails) first.
    std::optional<std::string> readResponse() {
        for (;;) {
            const auto headEnd = pending.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const auto at = pending.find("Content-Length: ");
                if (at != std::string::npos && at < headEnd) {
                    const std::size_t length = std::stoul(pending.substr(at + 16));
                    const std::size_t total = headEnd + 4 + length;
                    if (pending.size() >= total) {
                        std::string reply = pending.substr(0, total);
                        pending.erase(0, total);
                        return reply;
                    }
                }
            }
            if (!readMore()) return std::nullopt;
        }
    }
    // Everything until the peer closes.
    std::string readToEnd() {
        while (readMore()) {
        }
        return std::exchange(pending, {});
    }
    // True when the peer has closed (or reset) the connection and nothing more is left.
    bool peerClosed() {
        while (readMore()) {
        }
        return pending.empty();
    }

    int fd = -1;
    bool connected = false;

private:
    explicit RawClient(int f) : fd(f) {
        timeval timeout{static_cast<time_t>(readBound.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    // Appends what arrives next; false once the peer has closed (or the read failed).
    bool readMore() {
        char chunk[65536];
        ssize_t n = 0;
        // A read bounded by SO_RCVTIMEO is never restarted after a signal, and the suite's
        // children end with SIGCHLD all the time.
        do
            n = ::recv(fd, chunk, sizeof chunk, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                throw std::runtime_error("bounded read exceeded");
            return false;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    std::string pending;
};

// Runs curl and returns what it printed (head and body with -i).
inline std::string curl(const std::string& arguments) {
    std::string out;
    FILE* pipe = ::popen(("curl -s -i --noproxy '*' --max-time 20 " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

// Leaves a socket file of this user at `path` that nothing serves, as a crashed run leaves it;
// false when it could not be made.
inline bool leaveStaleSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

} // namespace morvane::testing
