#include "UDPAddressConversion.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace morvane {

std::optional<UDPEndpoint> udpEndpointFrom(const sockaddr* address) {
    if (!address) return std::nullopt;
    if (address->sa_family == AF_INET) {
        const auto& v4 = *reinterpret_cast<const sockaddr_in*>(address);
        char text[16] = {};
        if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return std::nullopt;
        return UDPEndpoint::v4(udpTextFromBuffer(text, sizeof text), ntohs(v4.sin_port));
    }
    if (address->sa_family == AF_INET6) {
        const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(address);
        char text[46] = {};
        if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return std::nullopt;
        return UDPEndpoint::v6(udpTextFromBuffer(text, sizeof text), ntohs(v6.sin6_port));
    }
    return std::nullopt;
}

std::optional<UDPSocketAddress> udpSocketAddress(const UDPEndpoint& endpoint) {
    UDPSocketAddress result;
    if (endpoint.isIPv6()) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(result.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(endpoint.port());
        if (::inet_pton(AF_INET6, endpoint.ip().c_str(), &v6.sin6_addr) != 1) return std::nullopt;
        result.length = sizeof(sockaddr_in6);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(result.storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(endpoint.port());
        if (::inet_pton(AF_INET, endpoint.ip().c_str(), &v4.sin_addr) != 1) return std::nullopt;
        result.length = sizeof(sockaddr_in);
    }
    return result;
}

std::string udpTextFromBuffer(const char* buffer, std::size_t capacity) {
    // inet_ntop writes ASCII only, so there is nothing to replace.
    return std::string(buffer, ::strnlen(buffer, capacity));
}

} // namespace morvane
