/*
 * Turns a connected socket descriptor into a LAN channel by handing it to socket_ with the LAN
 * hint, the caller's inbound frame limit and a text naming the peer. That text is built once,
 * during construction, so the descriptor has to be connected by then; if the peer can't be looked
 * up, construction goes on with "unknown peer".
 */
#include "MorvaneCore/Transport/LANChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace morvane {

namespace {

// "host:port" for an IP peer, the IPv4 form for an IPv4 peer reached over the dual-stack socket.
std::string lanChannelDescribePeer(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown peer";
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes, hence offset 12.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
    }
    return "peer of address family " + std::to_string(address.ss_family);
}

} // namespace

LANChannel::LANChannel(boost::asio::any_io_executor executor, int fd, std::size_t inboundFrameLimit)
    : socket_(std::move(executor), fd, lanChannelDescribePeer(fd), SyncTransportHint::lan,
              inboundFrameLimit) {}

} // namespace morvane
