/*
 * Builds the starting state of a direct connection attempt: open UDP sockets, the addresses a peer
 * might reach them at, the NAT class and a fresh token. The sockets are opened first because the
 * candidates carry their ports. On success they pass to the returned state, and whoever holds it
 * must close them.
 */
#include <chrono>

#include "MorvaneCore/Transport/DirectCandidates.h"
#include "MorvaneCore/Transport/StunClient.h"

namespace morvane {

boost::asio::awaitable<std::pair<std::vector<DirectCandidate>, NATClass>>
DirectCandidateGatherer::gather(const Sockets& sockets, std::optional<std::vector<std::string>> stunServers) {
    std::vector<DirectCandidate> candidates;
    if (sockets.v6)
        for (auto& address : globalIPv6Addresses())
            candidates.push_back({DirectCandidate::Kind::ipv6, std::move(address), sockets.v6->localPort()});
    // Discovery runs on the IPv4 socket that the attempt will use, because a NAT mapping belongs
    // to the socket that created it.
    const auto discovery =
        co_await StunClient::discover(sockets.v4, std::move(stunServers), std::chrono::milliseconds(500), 3);
    if (const auto reflexive = discovery.reflexive())
        candidates.push_back({DirectCandidate::Kind::reflexive, reflexive->ip(), reflexive->port()});
    // These are added even when discovery found no outside address, so peers on the same network
    // can still be tried.
    for (auto& address : privateIPv4Addresses())
        candidates.push_back({DirectCandidate::Kind::local, std::move(address), sockets.v4->localPort()});
    co_return std::pair{std::move(candidates), discovery.natClass};
}

boost::asio::awaitable<std::optional<DirectAttemptState>>
DirectAttemptState::gather(std::optional<std::vector<std::string>> stunServers) {
    DirectCandidateGatherer::Sockets sockets;
    try {
        sockets = DirectCandidateGatherer::openSockets();
    } catch (const UDPSocket::SocketError&) {
        co_return std::nullopt;
    }
    auto [candidates, natClass] = co_await DirectCandidateGatherer::gather(sockets, std::move(stunServers));
    // With no address to offer, the attempt ends and its sockets are released here.
    if (candidates.empty()) {
        sockets.close();
        co_return std::nullopt;
    }
    PunchToken token;
    try {
        token = PunchWire::makeToken();
    } catch (const std::runtime_error&) {
        // No secure randomness, no token the peer could trust to be unguessable: no attempt.
        sockets.close();
        co_return std::nullopt;
    }
    co_return DirectAttemptState{std::move(sockets), std::move(candidates), natClass, token};
}

DirectAttemptGathering standardAttemptGathering() {
    return [] { return DirectAttemptState::gather(std::nullopt); };
}

} // namespace morvane
