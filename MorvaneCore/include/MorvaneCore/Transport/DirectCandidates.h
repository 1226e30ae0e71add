#pragma once

// The local half of one direct-path attempt: the attempt's freshly opened UDP sockets, the
// addresses at which the peer might reach them (the candidates), this side's NAT class and its
// punch token. The records the two sides exchange (DirectPunchOffer, DirectCandidate,
// DirectSelect) are plain values of the protocol module; this is where they are gathered.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/PunchWire.h"
#include "MorvaneCore/Transport/UDPSocket.h"
#include "MorvaneProtocol/DirectPunchOffer.h"

struct ifaddrs;

namespace morvane {

// The UDP endpoint a candidate names: v6 when its address text has a colon, whatever its kind.
UDPEndpoint endpointOf(const DirectCandidate& candidate);
// The selection of an endpoint of either family; the family is read back from the address text.
DirectSelect directSelect(const UDPEndpoint& endpoint);
// The endpoint a selection names, by the same colon rule.
UDPEndpoint endpointOf(const DirectSelect& selection);

// Gathering of candidates; no instances.
struct DirectCandidateGatherer {
    // The sockets of one attempt. They are shared: the attempt, the punch engine and finally the
    // reliable-UDP channel of the winning path hold the same objects, and a descriptor closes on
    // an explicit close or when its last owner lets it go.
    struct Sockets {
        std::shared_ptr<UDPSocket> v4;
        std::shared_ptr<UDPSocket> v6; // only with a global IPv6 address and a socket that could be made

        // Closes both; idempotent.
        void close() const;
    };

    // An IPv4 socket on an ephemeral port (its error is raised), and an IPv6 one when the
    // machine has a global IPv6 address (a failure there is dropped).
    static Sockets openSockets();

    // The address texts of the up interfaces, in the system's order, each text once.
    // IPv4 without "127.0.0.1" (no range test: public, private and link-local all stay).
    static std::vector<std::string> privateIPv4Addresses();
    // IPv6 in 2000::/3 only: link-local, unique-local, loopback and mapped addresses drop out.
    static std::vector<std::string> globalIPv6Addresses();

    // The walk under both lists, over a list the caller got from getifaddrs (or made itself):
    // up interfaces with an address of `family`, in list order, repeated texts dropped.
    static std::vector<std::string> interfaceAddresses(const ifaddrs* list, int family);
    // Whether an IPv6 address text lies in 2000::/3, judged by its first group.
    static bool isGlobalIPv6(const std::string& address);

    // The candidates in their fixed order: every global IPv6 address on the IPv6 socket's port
    // (only with an IPv6 socket), then the first STUN mapping of the IPv4 socket, then every
    // interface IPv4 address on the IPv4 socket's port; and the NAT class of the discovery.
    // `stunServers` goes to the discovery unchanged (none: the configured list). Never raises.
    static boost::asio::awaitable<std::pair<std::vector<DirectCandidate>, NATClass>>
    gather(const Sockets& sockets, std::optional<std::vector<std::string>> stunServers);
};

struct DirectAttemptState {
    DirectCandidateGatherer::Sockets sockets;
    std::vector<DirectCandidate> candidates; // never empty
    NATClass natClass = NATClass::unknown;
    PunchToken localToken{}; // this side's punch token

    DirectPunchOffer offer() const { return {candidates, natClass, {localToken.begin(), localToken.end()}}; }
    // The IPv6 socket for a v6 endpoint when the attempt has one, otherwise the IPv4 socket.
    std::shared_ptr<UDPSocket> socketFor(const UDPEndpoint& endpoint) const;

    // Opens the sockets, gathers and draws a fresh token; nothing when no IPv4 socket can be
    // made or nothing was gathered (the sockets are then closed again). Never raises.
    static boost::asio::awaitable<std::optional<DirectAttemptState>>
    gather(std::optional<std::vector<std::string>> stunServers);
};

// How an upgrader gets its half of an attempt. The application passes `standardAttemptGathering`;
// a test passes its own, so that no punch ever leaves the namespaces it made.
using DirectAttemptGathering = std::function<boost::asio::awaitable<std::optional<DirectAttemptState>>()>;

// DirectAttemptState::gather with the configured STUN servers.
DirectAttemptGathering standardAttemptGathering();

} // namespace morvane
