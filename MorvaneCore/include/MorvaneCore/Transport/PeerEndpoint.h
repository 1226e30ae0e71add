#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace morvane {

// Where the peer client dials a host.
struct PeerEndpoint {
    // A host and TCP port on the local network.
    struct LAN {
        std::string host;
        std::uint16_t port = 0;
        friend bool operator==(const LAN&, const LAN&) = default;
    };
    struct Tailnet {
        std::string host;
        std::uint16_t port = 0;
        friend bool operator==(const Tailnet&, const Tailnet&) = default;
    };
    // A DNS-SD service instance of type "_morvane._tcp", resolved when it is dialled.
    struct Bonjour {
        std::string serviceName;
        std::string domain;
        friend bool operator==(const Bonjour&, const Bonjour&) = default;
    };
    // The membership token is a secret: never logged.
    struct Relay {
        std::optional<std::string> baseURLString;
        std::string membershipToken;
        friend bool operator==(const Relay&, const Relay&) = default;
    };

    std::variant<LAN, Tailnet, Bonjour, Relay> value;

    friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

} // namespace morvane
