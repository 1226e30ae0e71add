// The test programs' own isolation: every agent CLI and peer the tests start inherits it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace {

// connect() on a datagram socket only picks a route; nothing is sent, so this probes the routing
// table without any traffic leaving the machine even where the isolation were missing.
int connectDatagram(int family, const sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int result = ::connect(fd, address, length) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

TEST(TestNetwork, NoRouteLeavesTheMachine) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(53);
    ::inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr); // documentation range
    EXPECT_EQ(connectDatagram(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4), ENETUNREACH);

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(53);
    ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    const int v6Result = connectDatagram(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    EXPECT_TRUE(v6Result == ENETUNREACH || v6Result == EAFNOSUPPORT || v6Result == EADDRNOTAVAIL) << v6Result;
}

TEST(TestNetwork, LoopbackIsUp) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0) << errno;
    ::close(client);
    ::close(server);
}

TEST(TestNetwork, IsNotTheMachinesNamespace) {
    // Children started by a test inherit this namespace, so it must not be the machine's (pid 1's).
    std::error_code ignored;
    const auto ours = std::filesystem::read_symlink("/proc/self/ns/net", ignored);
    const auto machine = std::filesystem::read_symlink("/proc/1/ns/net", ignored);
    ASSERT_FALSE(ours.empty());
    if (!machine.empty()) EXPECT_NE(ours, machine);
}

} // namespace
