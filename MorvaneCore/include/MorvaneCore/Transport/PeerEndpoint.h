#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "MorvaneProtocol/SyncTransportHint.h"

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

    static PeerEndpoint lan(std::string host, std::uint16_t port) { return {LAN{std::move(host), port}}; }
    static PeerEndpoint tailnet(std::string host, std::uint16_t port) {
        return {Tailnet{std::move(host), port}};
    }
    static PeerEndpoint bonjour(std::string serviceName, std::string domain) {
        return {Bonjour{std::move(serviceName), std::move(domain)}};
    }
    static PeerEndpoint relay(std::optional<std::string> baseURLString, std::string membershipToken) {
        return {Relay{std::move(baseURLString), std::move(membershipToken)}};
    }

    // The transport of a link over this endpoint: a DNS-SD service is on the local network.
    SyncTransportHint transport() const {
        switch (value.index()) {
        case 0:
        case 2:
            return SyncTransportHint::lan;
        case 1:
            return SyncTransportHint::tailnet;
        default:
            return SyncTransportHint::relay;
        }
    }
    bool isLocalNetwork() const { return transport() == SyncTransportHint::lan; }
    // For logs and channel descriptions; never the membership token.
    std::string description() const {
        if (const auto* lan = std::get_if<LAN>(&value)) return lan->host + ":" + std::to_string(lan->port);
        if (const auto* tailnet = std::get_if<Tailnet>(&value))
            return "tailnet:" + tailnet->host + ":" + std::to_string(tailnet->port);
        if (const auto* bonjour = std::get_if<Bonjour>(&value))
            return "bonjour:" + bonjour->serviceName + "." + bonjour->domain;
        const auto& relay = std::get<Relay>(value);
        return "relay:" + relay.baseURLString.value_or("default");
    }

    friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

} // namespace morvane
