// The agent program listening on TCP, as it does behind the emulator's user network: one local
// address, and only the forwarding host's connections served.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "Support/BuiltVMAgent.h"
#include "Support/TempDir.h"

extern char** environ;

namespace {

constexpr auto tcpListenBound = std::chrono::seconds(30);

// A loopback port free at this moment.
std::uint16_t tcpListenFreePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// The agent with `args` and its port in the environment; killed and reaped with the object.
class TcpListenAgent {
public:
    TcpListenAgent(std::vector<std::string> args, std::uint16_t port) {
        args.insert(args.begin(), morvane::testing::builtVMAgentExecutable());
        std::vector<std::string> entries{"MORVANE_AGENT_PORT=" + std::to_string(port),
                                         "MORVANE_TOLM_DISABLE=1"};
        for (char** entry = environ; *entry; ++entry)
            entries.emplace_back(*entry);
        std::vector<char*> argv, envp;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~TcpListenAgent() {
        if (pid_ <= 0 || exited_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // The exit status once it ended by itself within the bound.
    std::optional<int> exitStatus() {
        const auto deadline = std::chrono::steady_clock::now() + tcpListenBound;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

// A ping from the source address `from` to 127.0.0.1:`port`, after `opening`: the reply line, or
// nothing when the agent closed the connection unanswered. Retries the connect while the agent
// starts.
std::optional<std::string> tcpListenPing(const char* from, std::uint16_t port,
                                         const std::string& opening = "") {
    const auto deadline = std::chrono::steady_clock::now() + tcpListenBound;
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (fd < 0) return std::string("(no connection)");
    const std::string request = opening + "{\"op\":\"ping\"}\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char chunk[4096];
    pollfd ready{fd, POLLIN, 0};
    while (reply.find('\n') == std::string::npos &&
           ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(tcpListenBound).count())) > 0) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (reply.empty()) return std::nullopt;
    return reply.substr(0, reply.find('\n'));
}

// The forwarding host is one address, or two when the emulator's network may come either from
// its own gateway or from the one slirp4netns puts in front of it.
TEST(AgentTcpListen, ServesOnlyTheForwardingHostsConnections) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> served;
    };
    const std::vector<Case> cases{
        {{"--tcp", "127.0.0.1", "--tcp-peer", "127.0.0.2"}, {"127.0.0.2"}},
        {{"--tcp", "127.0.0.1", "--tcp-peer", "127.0.0.2", "--tcp-peer", "127.0.0.4"},
         {"127.0.0.2", "127.0.0.4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.served.size());
        const std::uint16_t port = tcpListenFreePort();
        TcpListenAgent agent(c.args, port);
        for (const std::string& peer : c.served) {
            const auto answered = tcpListenPing(peer.c_str(), port);
            ASSERT_TRUE(answered) << peer;
            EXPECT_EQ(answered->rfind("{\"ok\":true,\"version\":2", 0), 0u) << *answered;
        }
        // A process beside the agent connects from another address: refused without a word.
        EXPECT_EQ(tcpListenPing("127.0.0.1", port), std::nullopt);
        EXPECT_EQ(tcpListenPing("127.0.0.3", port), std::nullopt);
        // The refusals did not end the listener.
        EXPECT_TRUE(tcpListenPing(c.served.front().c_str(), port));
    }
}

std::string tcpListenHello(const boost::json::value& key, const std::string& extra = "") {
    return "{\"op\":\"hello\",\"key\":" + boost::json::serialize(key) + extra + "}\n";
}

void tcpListenWriteKey(const std::filesystem::path& file, const std::string& key) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << key;
}

// Behind the emulator's forwards every process of the host arrives from the one peer address:
// only a connection that opens with the key of the file is served.
TEST(AgentTcpListen, ServesOnlyConnectionsThatOpenWithTheKey) {
    morvane::testing::TempDir dir("agent-key");
    const auto keyFile = dir.path / "key";
    const std::string key(64, 'a');
    tcpListenWriteKey(keyFile, key);
    const std::uint16_t port = tcpListenFreePort();
    TcpListenAgent agent({"--tcp", "127.0.0.1", "--tcp-peer", "127.0.0.1", "--key-file", keyFile.string()},
                         port);
    struct Case {
        const char* what;
        std::string opening;
        bool served;
    };
    const std::vector<Case> cases{
        {"the key", tcpListenHello(key.c_str()), true},
        {"no opening", "", false},
        {"a wrong key as long", tcpListenHello(std::string(64, 'b').c_str()), false},
        {"the key cut short", tcpListenHello(key.substr(0, 63).c_str()), false},
        {"the key and more", tcpListenHello((key + "a").c_str()), false},
        {"the key under another op", "{\"op\":\"ping\",\"key\":\"" + key + "\"}\n", false},
        {"a key that is no string", tcpListenHello(1), false},
        {"an opening past its bound",
         tcpListenHello(key.c_str(), ",\"pad\":\"" + std::string(600, 'p') + "\""), false},
        {"an opening past its bound without a line end", std::string(4096, 'x'), false},
        {"the key once more", tcpListenHello(key.c_str()), true},
    };
    for (const Case& c : cases) {
        const auto answered = tcpListenPing("127.0.0.1", port, c.opening);
        EXPECT_EQ(answered.has_value(), c.served) << c.what << ": " << answered.value_or("");
        if (answered) {
            EXPECT_EQ(answered->rfind("{\"ok\":true,\"version\":2", 0), 0u) << *answered;
        }
    }
    // The file is read for each connection: a machine restored under a new key serves that one.
    const std::string next(64, 'c');
    tcpListenWriteKey(keyFile, next);
    EXPECT_TRUE(tcpListenPing("127.0.0.1", port, tcpListenHello(next.c_str())));
    EXPECT_FALSE(tcpListenPing("127.0.0.1", port, tcpListenHello(key.c_str())));
    // A key that cannot be read serves no one.
    std::filesystem::remove(keyFile);
    EXPECT_FALSE(tcpListenPing("127.0.0.1", port, tcpListenHello(next.c_str())));
    EXPECT_FALSE(tcpListenPing("127.0.0.1", port, tcpListenHello("")));
}

TEST(AgentTcpListen, RefusesAddressesItCannotServeSafely) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases{
        {"every address", {"--tcp", "0.0.0.0"}, 1},
        {"no address", {"--tcp", "localhost"}, 1},
        {"an address not here", {"--tcp", "192.0.2.1"}, 1},
        {"a peer that is no address", {"--tcp", "127.0.0.1", "--tcp-peer", "host"}, 2},
        {"two transports", {"--tcp", "127.0.0.1", "--socket", "/tmp/agent.sock"}, 2},
        {"a key file without a name", {"--tcp", "127.0.0.1", "--key-file", ""}, 2},
    };
    for (const Case& c : cases) {
        TcpListenAgent agent(c.args, tcpListenFreePort());
        EXPECT_EQ(agent.exitStatus(), c.status) << c.what;
    }
}

} // namespace
