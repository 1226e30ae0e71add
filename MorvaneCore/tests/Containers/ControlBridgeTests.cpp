// The image's control bridge, run on the host with node: its socket paths and ports come from the
// environment overrides, so the relays are checked against sockets of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"

extern char** environ;

namespace morvane {
namespace {

using BridgeClock = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(20);

int millisLeft(BridgeClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BridgeClock::now()).count();
    return left < 0 ? 0 : int(left);
}

// Waits for `fd` to become readable; false once the deadline passed.
bool readable(int fd, BridgeClock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, millisLeft(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
}

// Reads until `count` bytes came or the peer ended its side; throws at the deadline.
std::string readUpTo(int fd, std::size_t count, BridgeClock::time_point deadline) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
        if (!readable(fd, deadline)) throw std::runtime_error("no data before the deadline");
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, std::size_t(n));
    }
    return out;
}

bool endsWithin(int fd, BridgeClock::time_point deadline) {
    char byte;
    if (!readable(fd, deadline)) return false;
    const ssize_t n = ::read(fd, &byte, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// True when the peer reset the connection (rather than ending it).
bool resetWithin(int fd, BridgeClock::time_point deadline) {
    char byte;
    if (!readable(fd, deadline)) return false;
    return ::read(fd, &byte, 1) < 0 && errno == ECONNRESET;
}

void sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        done += std::size_t(n);
    }
}

UniqueFd listenUnix(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 8) != 0)
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    return fd;
}

UniqueFd acceptWithin(int listener, BridgeClock::time_point deadline) {
    if (!readable(listener, deadline)) throw std::runtime_error("the bridge did not connect to the socket");
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

UniqueFd connectLoopback(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " +
                                 std::strerror(errno));
    return fd;
}

// The bridge under node, in a process group of its own that goes with the object.
class Bridge {
public:
    explicit Bridge(const std::map<std::string, std::string>& overrides) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
        }
        for (const auto& [name, value] : overrides)
            env.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string node = "node";
        std::string script = (testing::sourceTree() / "guest/linux-base/control-bridge.js").string();
        char* argv[] = {node.data(), script.data(), nullptr};

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int failed = ::posix_spawnp(&pid_, "node", &actions, &attributes, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        stdout_.reset(out[0]);
        if (failed != 0) throw std::runtime_error(std::string("cannot start node: ") + std::strerror(failed));
    }
    ~Bridge() {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The ports of the relays, by name, once `count` of them listen.
    std::map<std::string, int> ports(std::size_t count) {
        const auto deadline = BridgeClock::now() + patience;
        std::map<std::string, int> found;
        while (found.size() < count) {
            const std::size_t end = output_.find('\n');
            if (end == std::string::npos) {
                if (!readable(stdout_.get(), deadline)) throw std::runtime_error("the bridge did not listen");
                char buffer[4096];
                const ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throw std::runtime_error("the bridge exited: " + output_);
                output_.append(buffer, std::size_t(n));
                continue;
            }
            const std::string line = output_.substr(0, end);
            output_.erase(0, end + 1);
            // "listening <name> 127.0.0.1:<port> <socket>"
            char name[32] = {};
            int port = 0;
            if (std::sscanf(line.c_str(), "listening %31s 127.0.0.1:%d", name, &port) == 2)
                found[name] = port;
        }
        return found;
    }

private:
    pid_t pid_ = -1;
    UniqueFd stdout_;
    std::string output_;
};

// Bytes both ways unchanged, and a half-close passed on while the answer still comes back.
void expectRelay(int port, int listener) {
    const auto deadline = BridgeClock::now() + patience;
    UniqueFd client = connectLoopback(port);
    UniqueFd server = acceptWithin(listener, deadline);
    ASSERT_TRUE(server);

    std::string request("GET /mcp HTTP/1.1\r\n\r\n\0\xff\x01", 24);
    for (int i = 0; i < 4096; ++i)
        request += char(i * 31);
    sendAll(client.get(), request);
    EXPECT_EQ(readUpTo(server.get(), request.size(), deadline), request);

    const std::string answer(std::string("HTTP/1.1 200 OK\r\n\r\n") + std::string(100'000, '\x80'));
    sendAll(server.get(), answer);
    EXPECT_EQ(readUpTo(client.get(), answer.size(), deadline), answer);

    ::shutdown(client.get(), SHUT_WR);
    EXPECT_TRUE(endsWithin(server.get(), deadline)) << "the client's end did not reach the socket";
    sendAll(server.get(), "late");
    EXPECT_EQ(readUpTo(client.get(), 4, deadline), "late");
    server.reset();
    EXPECT_TRUE(endsWithin(client.get(), deadline)) << "the socket's close did not reach the client";
}

TEST(ControlBridgeTests, BothRelaysCarryBytesBothWays) {
    testing::TempDir dir{"morvane-bridge"};
    const std::string control = (dir.path / "control.sock").string();
    const std::string proxy = (dir.path / "proxy.sock").string();
    UniqueFd controlListener = listenUnix(control);
    UniqueFd proxyListener = listenUnix(proxy);
    Bridge bridge({{"MORVANE_CONTROL_BRIDGE_PORT", "0"},
                   {"MORVANE_CONTROL_BRIDGE_SOCKET", control},
                   {"MORVANE_PROXY_BRIDGE_PORT", "0"},
                   {"MORVANE_PROXY_BRIDGE_SOCKET", proxy}});
    const auto ports = bridge.ports(2);
    ASSERT_TRUE(ports.contains("control") && ports.contains("proxy"));
    {
        SCOPED_TRACE("control");
        expectRelay(ports.at("control"), controlListener.get());
    }
    {
        SCOPED_TRACE("proxy");
        expectRelay(ports.at("proxy"), proxyListener.get());
    }
    // Connections are independent: two at once each reach a connection of their own.
    const auto deadline = BridgeClock::now() + patience;
    UniqueFd first = connectLoopback(ports.at("control"));
    UniqueFd second = connectLoopback(ports.at("control"));
    UniqueFd firstServer = acceptWithin(controlListener.get(), deadline);
    UniqueFd secondServer = acceptWithin(controlListener.get(), deadline);
    sendAll(first.get(), "one");
    sendAll(second.get(), "two");
    const std::string a = readUpTo(firstServer.get(), 3, deadline);
    const std::string b = readUpTo(secondServer.get(), 3, deadline);
    EXPECT_TRUE((a == "one" && b == "two") || (a == "two" && b == "one")) << a << " " << b;
}

TEST(ControlBridgeTests, AServerThatComesLaterIsReachedAndOneThatIsGoneResetsTheConnection) {
    testing::TempDir dir{"morvane-bridge"};
    const std::string control = (dir.path / "control.sock").string();
    Bridge bridge({{"MORVANE_CONTROL_BRIDGE_PORT", "0"}, {"MORVANE_CONTROL_BRIDGE_SOCKET", control}});
    const int port = bridge.ports(1).at("control");
    const auto deadline = BridgeClock::now() + patience;

    // No socket at all, and one whose listener hangs up without a word (what the container's
    // relay does when the host server is gone): both reset, so a client tells them from an
    // answer that happens to be empty.
    UniqueFd early = connectLoopback(port);
    EXPECT_TRUE(resetWithin(early.get(), deadline)) << "a connection with no server behind it was not reset";
    {
        UniqueFd listener = listenUnix(control);
        UniqueFd client = connectLoopback(port);
        sendAll(client.get(), "GET / HTTP/1.1\r\n\r\n");
        acceptWithin(listener.get(), deadline).reset();
        EXPECT_TRUE(resetWithin(client.get(), deadline)) << "a socket that hung up unanswered was not reset";
    }
    ::unlink(control.c_str());

    UniqueFd listener = listenUnix(control);
    expectRelay(port, listener.get());
}

} // namespace
} // namespace morvane
