#include "MorvaneCore/Transport/PunchSession.h"

namespace morvane {

namespace {

UDPEndpoint punchSessionEndpointOf(const DirectCandidate& candidate) {
    return candidate.isIPv6() ? UDPEndpoint::v6(candidate.ip, candidate.port)
                              : UDPEndpoint::v4(candidate.ip, candidate.port);
}

} // namespace

PunchSession::PunchSession(const PunchToken& localToken, const PunchToken& remoteToken,
                           const std::vector<DirectCandidate>& remoteCandidates)
    : localToken_(localToken), remoteToken_(remoteToken) {
    std::unordered_set<UDPEndpoint> seen;
    for (const DirectCandidate& candidate : remoteCandidates) {
        UDPEndpoint endpoint = punchSessionEndpointOf(candidate);
        if (seen.insert(endpoint).second) remoteCandidates_.push_back(std::move(endpoint));
    }
}

std::vector<PunchSession::Output> PunchSession::handle(const Input& input) {
    if (const auto* datagram = std::get_if<Datagram>(&input))
        return handleDatagram(datagram->bytes, datagram->from);
    return handleTick();
}

std::vector<PunchSession::Output> PunchSession::handleTick() {
    std::vector<Output> outputs;
    outputs.reserve(remoteCandidates_.size());
    const auto punch = PunchWire::encode(PunchWire::Kind::punch, remoteToken_);
    for (const UDPEndpoint& candidate : remoteCandidates_)
        outputs.emplace_back(Send{punch, candidate});
    return outputs;
}

std::vector<PunchSession::Output> PunchSession::handleDatagram(std::span<const std::uint8_t> bytes,
                                                               const UDPEndpoint& from) {
    const std::optional<PunchWire::Decoded> decoded = PunchWire::decode(bytes);
    if (!decoded || decoded->token != localToken_) return {};
    std::vector<Output> outputs;
    switch (decoded->kind) {
    case PunchWire::Kind::punch:
        // Every punch is answered, not only the first: the peer proves its own two-way path with
        // whichever of our acks reaches it.
        outputs.emplace_back(Send{PunchWire::encode(PunchWire::Kind::ack, remoteToken_), from});
        if (inboundEndpoints_.insert(from).second) outputs.emplace_back(InboundValidated{from});
        break;
    case PunchWire::Kind::ack:
        if (validatedEndpoints_.insert(from).second) {
            validated_.push_back(from);
            outputs.emplace_back(Validated{from});
        }
        break;
    }
    return outputs;
}

} // namespace morvane
