#pragma once

// Conversions between system socket addresses and UDPEndpoint, shared by the socket and the
// STUN client so that every endpoint the system makes has its address text written one way.

#include <sys/socket.h>

#include <optional>
#include <string>

#include "MorvaneCore/Transport/UDPSocket.h"

namespace morvane {

struct UDPSocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// IPv4 and IPv6 addresses only; any other family, or a failed conversion, gives nothing.
std::optional<UDPEndpoint> udpEndpointFrom(const sockaddr* address);

// Nothing when the address text does not parse in the endpoint's family.
std::optional<UDPSocketAddress> udpSocketAddress(const UDPEndpoint& endpoint);

// The characters before the first NUL (all of them without one).
std::string udpTextFromBuffer(const char* buffer, std::size_t capacity);

} // namespace morvane
