#include "MorvaneCore/Transport/UDPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "UDPAddressConversion.h"

namespace morvane {

namespace {

constexpr auto udpPollStep = std::chrono::milliseconds(50);

} // namespace

std::string UDPEndpoint::description() const {
    const auto portText = std::to_string(port_);
    return isIPv6_ ? "[" + ip_ + "]:" + portText : ip_ + ":" + portText;
}

const char* UDPSocket::SocketError::what() const noexcept {
    switch (kind) {
    case Kind::createFailed:
        return "createFailed";
    case Kind::bindFailed:
        return "bindFailed";
    case Kind::sendFailed:
        return "sendFailed";
    case Kind::badAddress:
        return "badAddress";
    case Kind::closed:
        return "closed";
    }
    return "SocketError";
}

UDPSocket::UDPSocket(std::uint16_t port, bool ipv6, std::optional<std::string> bindAddress) : isIPv6_(ipv6) {
    // Close-on-exec, so the daemons and helpers the process starts never hold a direct path.
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw SocketError::createFailed(errno);
    int bound = -1;
    if (ipv6) {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bound = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bindAddress && ::inet_pton(AF_INET, bindAddress->c_str(), &address.sin_addr) != 1)
            address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw SocketError::bindFailed(error);
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    localPort_ = port;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (local.ss_family == AF_INET)
            localPort_ = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
        if (local.ss_family == AF_INET6)
            localPort_ = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    }
}

UDPSocket::~UDPSocket() {
    closeSocket();
}

bool UDPSocket::isClosed() const {
    std::shared_lock guard(lock_);
    return isClosed_;
}

void UDPSocket::send(std::span<const std::uint8_t> payload, const UDPEndpoint& to) {
    // The descriptor is used under the lock: a close from another thread must not let the
    // number be reused by an unrelated descriptor between our check and the send.
    std::shared_lock guard(lock_);
    if (isClosed_) throw SocketError::closed();
    if (to.isIPv6() != isIPv6_) throw SocketError::badAddress(to.description());
    const auto address = udpSocketAddress(to);
    if (!address) throw SocketError::badAddress(to.ip());
    const auto sent = ::sendto(fd_, payload.data(), payload.size(), 0,
                               reinterpret_cast<const sockaddr*>(&address->storage), address->length);
    if (sent >= 0) return;
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    throw SocketError::sendFailed(error);
}

std::optional<UDPSocket::Datagram> UDPSocket::tryReceive() {
    std::vector<std::uint8_t> buffer(receiveBufferSize, 0);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = -1;
    {
        std::shared_lock guard(lock_);
        if (isClosed_) return std::nullopt;
        got =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    if (got < 1) return std::nullopt;
    auto sender = udpEndpointFrom(reinterpret_cast<const sockaddr*>(&from));
    if (!sender || sender->isIPv6() != isIPv6_) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return Datagram{std::move(buffer), std::move(*sender)};
}

boost::asio::awaitable<std::optional<UDPSocket::Datagram>>
UDPSocket::receive(BootClock::time_point deadline) {
    const auto executor = co_await boost::asio::this_coro::executor;
    BootTimer timer(executor);
    for (;;) {
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (isClosed()) throw SocketError::closed();
        if (auto datagram = tryReceive()) co_return datagram;
        const auto now = BootClock::now();
        if (now >= deadline) co_return std::nullopt;
        timer.expires_after(std::min<BootClock::duration>(deadline - now, udpPollStep));
        // A cancelled wait throws operation_aborted out of here, as the caller expects.
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

int UDPSocket::duplicateDescriptor() const {
    std::shared_lock guard(lock_);
    if (isClosed_ || fd_ < 0) return -1;
    return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

void UDPSocket::closeSocket() {
    std::unique_lock guard(lock_);
    if (isClosed_) return;
    isClosed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

} // namespace morvane
