#pragma once

// What the two sides of a direct-path attempt tell each other inside the envelope: the
// addresses each hopes to be reached at, its NAT class and its punch token, and the client's
// choice of the host address its punching proved. Plain values; the sockets, the gathering and
// the punching itself are not part of them.

#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// The NAT behaviour one side found with its STUN discovery; its text is its wire form.
MORVANE_ENUM(NATClass, cone, symmetric, unknown)

// One address at which the sender hopes to be reachable.
struct DirectCandidate {
    // How the address was found.
    MORVANE_NESTED_ENUM(Kind, local, reflexive, ipv6)

    Kind kind = Kind::local;
    std::string ip; // dotted decimal for IPv4, the colon form for IPv6
    std::uint16_t port = 0;

    bool isIPv6() const { return ip.find(':') != std::string::npos; }
};
BOOST_DESCRIBE_STRUCT(DirectCandidate, (), (kind, ip, port))

struct DirectPunchOffer {
    std::vector<DirectCandidate> candidates; // in gathering order
    NATClass natClass = NATClass::unknown;
    std::vector<std::uint8_t> token; // the sender's 16 random punch-token bytes
};
BOOST_DESCRIBE_STRUCT(DirectPunchOffer, (), (candidates, natClass, token))

// The host endpoint the client's punching validated; the family is read back from the text.
struct DirectSelect {
    std::string ip;
    std::uint16_t port = 0;

    bool isIPv6() const { return ip.find(':') != std::string::npos; }
};
BOOST_DESCRIBE_STRUCT(DirectSelect, (), (ip, port))

} // namespace morvane
