#pragma once

// Learns how a UDP socket looks from the internet: the address and port its NAT maps it to for
// each of a list of STUN servers, asked one after another on the same socket, and from those the
// NAT class: `cone` when at least two servers saw the same port, `symmetric` when they saw
// different ones, `unknown` with fewer than two answers. Nothing raises out of the discovery:
// whatever goes wrong (a server that does not resolve or answer, a closed socket, cancellation)
// only leaves fewer mappings.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/UDPSocket.h"
#include "MorvaneProtocol/DirectPunchOffer.h" // NATClass

namespace morvane {

class SettingsStore;

struct StunClient {
    StunClient() = delete;

    static constexpr std::string_view serversEnvKey = "MORVANE_STUN_SERVERS";
    static constexpr std::string_view serversDefaultsKey = "morvane.sync.stunServers";
    // Two public servers that answer Binding requests over UDP, in this order.
    static const std::vector<std::string>& defaultServers();

    struct Discovery {
        std::vector<UDPEndpoint> mappings; // one per answering server, in the order of the list
        NATClass natClass = NATClass::unknown;

        // The first mapping: the address peers are told to punch at.
        std::optional<UDPEndpoint> reflexive() const {
            return mappings.empty() ? std::nullopt : std::optional(mappings.front());
        }
    };

    // The list to ask: the environment's "MORVANE_STUN_SERVERS" whenever it is set (even to
    // nothing), else the text stored under "morvane.sync.stunServers", split at commas and
    // trimmed of spaces and tabs; `defaultServers()` when that leaves nothing. Never empty.
    static std::vector<std::string> servers(const std::map<std::string, std::string>& environment,
                                            const SettingsStore& defaults);
    // servers() over the process environment and the user's settings file.
    static std::vector<std::string> configuredServers();

    // Asks each "host:port" of `servers` in turn (none: configuredServers(); an empty list asks
    // nobody). A server whose text does not split into a host and a 16-bit port, or that does
    // not resolve in the socket's family, is skipped without a datagram. Name resolution runs
    // on a thread of its own, never on the caller's executor. Each server costs at most
    // timeoutPerAttempt × (2^attempts − 1). Never raises.
    static boost::asio::awaitable<Discovery> discover(std::shared_ptr<UDPSocket> socket,
                                                      std::optional<std::vector<std::string>> servers,
                                                      BootClock::duration timeoutPerAttempt,
                                                      unsigned attempts);

    // One resolved server: up to `attempts` Binding requests (at least one), each waiting twice
    // as long as the one before, the first `timeoutPerAttempt`. Every datagram that arrives
    // meanwhile is read and dropped unless it answers the current request, whoever sent it.
    // Cancellation ends each attempt right after its request. Never raises.
    static boost::asio::awaitable<std::optional<UDPEndpoint>> query(std::shared_ptr<UDPSocket> socket,
                                                                    UDPEndpoint server,
                                                                    BootClock::duration timeoutPerAttempt,
                                                                    unsigned attempts);

    // The class of a list of mappings; only their ports count.
    static NATClass classify(const std::vector<UDPEndpoint>& mappings);
};

} // namespace morvane
