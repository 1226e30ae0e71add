// The datagram socket of the direct paths and its endpoint value, on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <unordered_set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Transport/UDPSocket.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T> T udpTestRun(asio::io_context& context, asio::awaitable<T> task) {
    auto result = asio::co_spawn(context, std::move(task), asio::use_future);
    context.restart();
    context.run();
    return result.get();
}

UDPEndpoint udpTestLoopback(const UDPSocket& socket) {
    return UDPEndpoint::v4("127.0.0.1", socket.localPort());
}

std::vector<std::uint8_t> udpTestBytes(std::size_t count, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

UDPSocket::SocketError udpTestSendError(UDPSocket& socket, const UDPEndpoint& to) {
    try {
        socket.send(udpTestBytes(4), to);
    } catch (const UDPSocket::SocketError& error) {
        return error;
    }
    ADD_FAILURE() << "send to " << to.description() << " did not raise";
    return UDPSocket::SocketError::closed();
}

TEST(UDPEndpoint, DescriptionEqualityAndHash) {
    EXPECT_EQ(UDPEndpoint::v6("::1", 9).description(), "[::1]:9");
    EXPECT_EQ(UDPEndpoint::v4("10.0.0.2", 9).description(), "10.0.0.2:9");
    // Equality is by text: two spellings of one IPv6 address are two endpoints.
    EXPECT_NE(UDPEndpoint::v6("::1", 9), UDPEndpoint::v6("0:0:0:0:0:0:0:1", 9));
    EXPECT_NE(UDPEndpoint::v4("10.0.0.2", 9), UDPEndpoint::v4("10.0.0.2", 10));
    std::unordered_set<UDPEndpoint> set{UDPEndpoint::v4("10.0.0.2", 9), UDPEndpoint::v4("10.0.0.2", 9),
                                        UDPEndpoint::v6("10.0.0.2", 9)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(UDPEndpoint, KeyedCoding) {
    EXPECT_EQ(toJSONText(UDPEndpoint::v4("10.0.0.2", 9)), R"({"v4":{"ip":"10.0.0.2","port":9}})");
    EXPECT_EQ(fromJSONText<UDPEndpoint>(R"({"v4":{"ip":"10.0.0.2","port":9}})"),
              UDPEndpoint::v4("10.0.0.2", 9));
    const auto v6 = UDPEndpoint::v6("2001:db8::1", 3478);
    EXPECT_EQ(fromJSONText<UDPEndpoint>(toJSONText(v6)), v6);
    EXPECT_EQ(fromCBOR<UDPEndpoint>(toCBOR(v6)), v6);

    for (const char* text : {R"({"v4":{"ip":"10.0.0.2","port":9},"v6":{"ip":"::1","port":9}})", R"({})",
                             R"({"v5":{"ip":"10.0.0.2","port":9}})"}) {
        try {
            fromJSONText<UDPEndpoint>(text);
            ADD_FAILURE() << text << " decoded";
        } catch (const CodingError& error) {
            EXPECT_EQ(error.kind(), CodingError::Kind::typeMismatch) << text;
            EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.") << text;
        }
    }
    EXPECT_THROW(fromJSONText<UDPEndpoint>(R"({"v4":{"ip":"10.0.0.2","port":70000}})"), CodingError);
    EXPECT_THROW(fromJSONText<UDPEndpoint>(R"({"v4":{"port":9}})"), CodingError);
}

TEST(UDPSocket, BindsEphemeralPortsAndFallsBackToAnyAddress) {
    UDPSocket plain;
    EXPECT_NE(plain.localPort(), 0);
    EXPECT_FALSE(plain.isIPv6());

    // Bind-address text that is not IPv4 binds the any-address, so loopback still reaches it.
    UDPSocket fallback(0, false, std::string("not an address"));
    UDPSocket sender;
    sender.send(udpTestBytes(3), udpTestLoopback(fallback));
    std::optional<UDPSocket::Datagram> got;
    for (int i = 0; i < 100 && !got; ++i, std::this_thread::sleep_for(1ms))
        got = fallback.tryReceive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, udpTestBytes(3));
    EXPECT_EQ(got->sender, udpTestLoopback(sender));

    // An IPv6 socket ignores the IPv4 bind address and is IPv6 only.
    UDPSocket v6(0, true, std::string("127.0.0.1"));
    EXPECT_TRUE(v6.isIPv6());
    EXPECT_NE(v6.localPort(), 0);
}

TEST(UDPSocket, SecondSocketOnTheSamePortIsRefused) {
    // Without SO_REUSEADDR nobody else can bind the port and take the path's datagrams.
    UDPSocket first(0, false, std::string("127.0.0.1"));
    try {
        UDPSocket second(first.localPort(), false, std::string("127.0.0.1"));
        ADD_FAILURE() << "a second socket bound port " << first.localPort();
    } catch (const UDPSocket::SocketError& error) {
        EXPECT_EQ(error, UDPSocket::SocketError::bindFailed(EADDRINUSE));
    }
}

TEST(UDPSocket, SendRefusals) {
    UDPSocket v4;
    UDPSocket v6(0, true);
    EXPECT_EQ(udpTestSendError(v6, UDPEndpoint::v4("192.0.2.1", 3478)),
              UDPSocket::SocketError::badAddress("192.0.2.1:3478"));
    EXPECT_EQ(udpTestSendError(v4, UDPEndpoint::v6("::1", 3478)),
              UDPSocket::SocketError::badAddress("[::1]:3478"));
    EXPECT_EQ(udpTestSendError(v4, UDPEndpoint::v4("300.1.1.1", 3478)),
              UDPSocket::SocketError::badAddress("300.1.1.1"));
    EXPECT_EQ(udpTestSendError(v6, UDPEndpoint::v6("fe80::zz", 1)),
              UDPSocket::SocketError::badAddress("fe80::zz"));
    // The test's namespace has only loopback: no route to a public address.
    EXPECT_EQ(udpTestSendError(v4, UDPEndpoint::v4("192.0.2.1", 3478)).kind,
              UDPSocket::SocketError::Kind::sendFailed);
}

TEST(UDPSocket, ReceivesWholeDatagramsCutAt2048Bytes) {
    UDPSocket receiver(0, false, std::string("127.0.0.1"));
    UDPSocket sender;
    EXPECT_FALSE(receiver.tryReceive());
    sender.send({}, udpTestLoopback(receiver)); // an empty datagram reads as nothing
    sender.send(udpTestBytes(3000), udpTestLoopback(receiver));
    sender.send(udpTestBytes(1, 9), udpTestLoopback(receiver));
    asio::io_context context;
    const auto first = udpTestRun(context, receiver.receive(BootClock::now() + 2s));
    ASSERT_TRUE(first);
    const auto full = udpTestBytes(3000);
    EXPECT_EQ(first->bytes, std::vector<std::uint8_t>(full.begin(), full.begin() + 2048));
    const auto second = udpTestRun(context, receiver.receive(BootClock::now() + 2s));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bytes, udpTestBytes(1, 9));
}

TEST(UDPSocket, IPv6LoopbackRoundTrip) {
    UDPSocket receiver(0, true);
    UDPSocket sender(0, true);
    sender.send(udpTestBytes(10), UDPEndpoint::v6("::1", receiver.localPort()));
    asio::io_context context;
    const auto got = udpTestRun(context, receiver.receive(BootClock::now() + 2s));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sender, UDPEndpoint::v6("::1", sender.localPort()));
}

TEST(UDPSocket, ReceiveDeadlines) {
    UDPSocket receiver(0, false, std::string("127.0.0.1"));
    asio::io_context context;
    // A deadline already past: one look, no sleep.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(udpTestRun(context, receiver.receive(BootClock::now() - 1s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms);

    // Silence until the deadline, which is kept to within a poll step.
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(udpTestRun(context, receiver.receive(BootClock::now() + 120ms)));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 115ms);
    EXPECT_LT(waited, 400ms);

    // A datagram that arrives during the wait is seen at the next look.
    UDPSocket sender;
    asio::steady_timer later(context, 100ms);
    later.async_wait([&](auto) { sender.send(udpTestBytes(5), udpTestLoopback(receiver)); });
    start = std::chrono::steady_clock::now();
    const auto got = udpTestRun(context, receiver.receive(BootClock::now() + 5s));
    ASSERT_TRUE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(UDPSocket, ReceiveRaisesCancellation) {
    UDPSocket receiver(0, false, std::string("127.0.0.1"));
    asio::io_context context;
    asio::cancellation_signal cancel;
    std::exception_ptr raised;
    asio::co_spawn(
        context, receiver.receive(BootClock::now() + 10s),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) { raised = e; }));
    asio::steady_timer soon(context, 80ms);
    soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    context.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(raised);
    try {
        std::rethrow_exception(raised);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    } catch (...) {
        ADD_FAILURE() << "not the cancellation error";
    }
}

TEST(UDPSocket, ClosedSocket) {
    auto socket = std::make_shared<UDPSocket>(0, false, std::string("127.0.0.1"));
    UDPSocket sender;
    sender.send(udpTestBytes(4), udpTestLoopback(*socket));
    std::this_thread::sleep_for(20ms);
    socket->closeSocket();
    EXPECT_TRUE(socket->isClosed());
    EXPECT_FALSE(socket->tryReceive()); // the waiting datagram went with the descriptor
    EXPECT_EQ(udpTestSendError(*socket, udpTestLoopback(sender)), UDPSocket::SocketError::closed());
    asio::io_context context;
    EXPECT_THROW(udpTestRun(context, socket->receive(BootClock::now() + 1s)), UDPSocket::SocketError);

    // A second close must not close a descriptor that reused the number meanwhile.
    const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reused, 0);
    socket->closeSocket();
    socket.reset();
    EXPECT_NE(::fcntl(reused, F_GETFD), -1) << "the reused descriptor was closed";
    ::close(reused);
}

TEST(UDPSocket, DescriptorIsNotInherited) {
    UDPSocket socket;
    // Daemons the process starts (a STUN server, a DNS-SD daemon in the tests) must not hold
    // a direct path's socket open.
    std::optional<int> flags;
    for (int fd = 3; fd < 1024 && !flags; ++fd) {
        // Find ours by its bound port.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == socket.localPort())
            flags = ::fcntl(fd, F_GETFD);
    }
    ASSERT_TRUE(flags);
    EXPECT_TRUE(*flags & FD_CLOEXEC);
}

} // namespace
} // namespace morvane
