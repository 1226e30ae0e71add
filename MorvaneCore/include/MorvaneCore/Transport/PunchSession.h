#pragma once

// The state machine of one hole-punching attempt, as a value: it consumes a received datagram or
// a timer tick and answers with the datagrams to send and the remote endpoints that proved
// reachable. It does no input or output and reads no clock; its owner (PunchEngine) serialises
// the calls, performs the sends and reports the proofs.
//
// A side punches every remote candidate on each tick with the peer's token, answers every punch
// that carries its own token with an ack to the exact address the punch came from, and counts an
// endpoint as validated once it acks one of this side's punches. The source address need not be
// one of the candidates: behind a NAT the peer is usually seen at a mapped address it never
// advertised, and the token alone decides.

#include <array>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <variant>
#include <vector>

#include "MorvaneCore/Transport/PunchWire.h"
#include "MorvaneCore/Transport/UDPSocket.h"
#include "MorvaneProtocol/DirectPunchOffer.h"

namespace morvane {

class PunchSession {
public:
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        UDPEndpoint from;
    };
    struct Tick {};
    using Input = std::variant<Datagram, Tick>;

    struct Send {
        std::array<std::uint8_t, PunchWire::datagramLength> bytes;
        UDPEndpoint to;
        friend bool operator==(const Send&, const Send&) = default;
    };
    // The endpoint acknowledged this side's punch: the path works both ways.
    struct Validated {
        UDPEndpoint endpoint;
        friend bool operator==(const Validated&, const Validated&) = default;
    };
    // A punch of the peer's arrived from the endpoint: at least the inbound direction works.
    struct InboundValidated {
        UDPEndpoint endpoint;
        friend bool operator==(const InboundValidated&, const InboundValidated&) = default;
    };
    using Output = std::variant<Send, Validated, InboundValidated>;

    // The candidates become endpoints (IPv6 when the address text has a colon, whatever the
    // candidate's kind), each kept once, in the order of the list.
    PunchSession(const PunchToken& localToken, const PunchToken& remoteToken,
                 const std::vector<DirectCandidate>& remoteCandidates);

    // The outputs in the order they are to be carried out.
    std::vector<Output> handle(const Input& input);
    std::vector<Output> handleTick();
    std::vector<Output> handleDatagram(std::span<const std::uint8_t> bytes, const UDPEndpoint& from);

    // Endpoints that acknowledged a punch, in the order of their first acknowledgement.
    const std::vector<UDPEndpoint>& validated() const { return validated_; }
    const std::vector<UDPEndpoint>& remoteCandidates() const { return remoteCandidates_; }

private:
    PunchToken localToken_;
    PunchToken remoteToken_;
    std::vector<UDPEndpoint> remoteCandidates_;
    std::unordered_set<UDPEndpoint> validatedEndpoints_;
    std::unordered_set<UDPEndpoint> inboundEndpoints_;
    std::vector<UDPEndpoint> validated_;
};

} // namespace morvane
