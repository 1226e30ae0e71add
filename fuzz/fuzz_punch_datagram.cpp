// Punch datagrams arrive from anyone on the internet before anything is proven: any bytes either
// decode to a punch datagram that encodes back to exactly those bytes, or to nothing; and a punch
// session fed them answers only datagrams carrying its own token, each proof at most once.
//
// Input: one received datagram.

#include <set>
#include <string>

#include "FuzzSupport.h"
#include "MorvaneCore/Transport/PunchSession.h"
#include "MorvaneCore/Transport/PunchWire.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto decoded = PunchWire::decode(bytes);
    if (decoded) {
        const auto again = PunchWire::encode(decoded->kind, decoded->token);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()),
                   "a datagram round trips");
    }

    // The session's own token is the input's, when it has one, so that both kinds get through.
    PunchToken local{};
    if (decoded) local = decoded->token;
    const PunchToken remote = [&] {
        PunchToken token = local;
        token[0] ^= 0xFF;
        return token;
    }();
    PunchSession session(local, remote, {});
    const auto from = UDPEndpoint::v4("192.0.2.9", 4242);
    std::set<std::string> reported;
    for (int round = 0; round < 2; ++round) {
        for (const auto& output : session.handleDatagram(bytes, from)) {
            FUZZ_CHECK(decoded && decoded->token == local, "only our own token is answered");
            if (const auto* send = std::get_if<PunchSession::Send>(&output)) {
                FUZZ_CHECK(decoded->kind == PunchWire::Kind::punch, "only punches are answered");
                FUZZ_CHECK(send->to == from, "an ack goes back where the punch came from");
                FUZZ_CHECK(PunchWire::decode(send->bytes) ==
                               (PunchWire::Decoded{PunchWire::Kind::ack, remote}),
                           "an ack carries the peer's token");
            } else {
                const std::string kind = std::holds_alternative<PunchSession::Validated>(output) ? "v" : "i";
                FUZZ_CHECK(reported.insert(kind).second, "each proof is reported once");
            }
        }
    }
    FUZZ_CHECK(session.validated().size() <= 1, "one source, at most one validated endpoint");
    return 0;
}
