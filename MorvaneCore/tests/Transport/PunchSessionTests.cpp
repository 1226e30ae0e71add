// The punch datagram and the pure state machine of one attempt: what goes on the wire, what is
// refused, and which proofs a side reports, once each.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Transport/PunchSession.h"
#include "MorvaneCore/Transport/PunchWire.h"

namespace morvane {
namespace {

// Consecutive bytes from the seed, so a misplaced or reordered byte shows: 0xA0 gives 0xA0 to
// 0xAF. The cast wraps past 255 for high seeds.
PunchToken punchTestToken(std::uint8_t seed) {
    PunchToken token{};
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<std::uint8_t>(seed + i);
    return token;
}

std::vector<std::uint8_t> punchTestDatagram(PunchWire::Kind kind, const PunchToken& token) {
    const auto bytes = PunchWire::encode(kind, token);
    return {bytes.begin(), bytes.end()};
}

DirectCandidate punchTestCandidate(std::string ip, std::uint16_t port,
                                   DirectCandidate::Kind kind = DirectCandidate::Kind::local) {
    DirectCandidate candidate;
    candidate.kind = kind;
    candidate.ip = std::move(ip);
    candidate.port = port;
    return candidate;
}

// The bytes are checked directly as well as through decode(), since a change made to both encode()
// and decode() would survive a round trip and still break the format.
TEST(PunchWire, DatagramLayoutAndRoundTrip) {
    const PunchToken token = punchTestToken(0xA0);
    for (const auto kind : {PunchWire::Kind::punch, PunchWire::Kind::ack}) {
        const auto bytes = PunchWire::encode(kind, token);
        // Five bytes of magic at 0 to 4, the kind at 5 and sixteen bytes of token at 6 to 21 make
        // 22.
        ASSERT_EQ(bytes.size(), 22u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "ZOTP1");
        EXPECT_EQ(bytes[5], static_cast<std::uint8_t>(kind));
        EXPECT_TRUE(std::equal(token.begin(), token.end(), bytes.begin() + 6));
        EXPECT_EQ(PunchWire::decode(bytes), (PunchWire::Decoded{kind, token}));
    }
    // These numbers travel in the datagram, so renumbering the enum would stop peers from
    // understanding each other.
    EXPECT_EQ(static_cast<int>(PunchWire::Kind::punch), 1);
    EXPECT_EQ(static_cast<int>(PunchWire::Kind::ack), 2);
}

TEST(PunchWire, DecodeRefusesAnythingElse) {
    // Each case below except the empty one is this valid datagram with one thing changed, so a
    // refusal can be put down to that change.
    const auto good = punchTestDatagram(PunchWire::Kind::punch, punchTestToken(1));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"21 bytes", {good.begin(), good.end() - 1}});
    auto longer = good;
    longer.push_back(0);
    cases.push_back({"23 bytes", longer});
    // The values just outside the two valid kinds, 1 and 2, and the largest a byte can hold.
    for (const std::uint8_t kind : {0, 3, 255}) {
        auto bad = good;
        bad[5] = kind;
        cases.push_back({"unknown kind", bad});
    }
    auto magic = good;
    // Index 4 is the last byte of the magic, so a comparison that stopped one byte short would let
    // this through.
    magic[4] = '2';
    cases.push_back({"other magic", magic});
    for (const auto& c : cases)
        EXPECT_EQ(PunchWire::decode(c.bytes), std::nullopt) << c.what;
}

TEST(PunchWire, TokensAreSixteenFreshBytes) {
    // Two random 16-byte tokens can in theory be equal, but the chance is negligible; a failure
    // means the tokens are not random.
    EXPECT_NE(PunchWire::makeToken(), PunchWire::makeToken());
    const std::vector<std::uint8_t> sixteen(16, 7), fifteen(15, 7), seventeen(17, 7);
    // The length must match exactly: 15 bytes are not padded and 17 are not cut.
    EXPECT_EQ(PunchWire::token(sixteen),
              std::optional<PunchToken>(PunchToken{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
    EXPECT_EQ(PunchWire::token(fifteen), std::nullopt);
    EXPECT_EQ(PunchWire::token(seventeen), std::nullopt);
    EXPECT_EQ(PunchWire::token({}), std::nullopt);
}

TEST(PunchWire, OnlyTwoSymmetricNATsAreNotWorthAnAttempt) {
    // All nine pairs are tried. An unknown class counts as worth an attempt, even against a
    // symmetric one.
    const std::array all{NATClass::cone, NATClass::symmetric, NATClass::unknown};
    for (const auto local : all)
        for (const auto remote : all)
            EXPECT_EQ(punchWorthAttempting(local, remote),
                      !(local == NATClass::symmetric && remote == NATClass::symmetric))
                << static_cast<int>(local) << " " << static_cast<int>(remote);
}

class PunchSessionTest : public ::testing::Test {
protected:
    // The two tokens, 0x10 to 0x1F and 0x80 to 0x8F, have no byte in common, so a mix-up cannot
    // match in part.
    const PunchToken mine = punchTestToken(0x10);
    const PunchToken theirs = punchTestToken(0x80);
    const UDPEndpoint peerA = UDPEndpoint::v4("198.51.100.7", 40001);
    const UDPEndpoint peerB = UDPEndpoint::v4("198.51.100.8", 40002);

    // The expected answer to a punch: an ack carrying the peer's token, since that is what the
    // peer checks for, sent to the address the punch came from.
    PunchSession::Output ackTo(const UDPEndpoint& to) const {
        return PunchSession::Send{PunchWire::encode(PunchWire::Kind::ack, theirs), to};
    }
};

// Five candidates give three endpoints. The first, second and fifth share address and port and
// collapse into one, which keeps the place of its first appearance.
TEST_F(PunchSessionTest, CandidatesBecomeEndpointsOnceEachInOrder) {
    PunchSession session(mine, theirs,
                         {punchTestCandidate("192.0.2.1", 5000), punchTestCandidate("192.0.2.1", 5000),
                          punchTestCandidate("2001:db8::1", 5000, DirectCandidate::Kind::ipv6),
                          // The kind is not consulted: a "reflexive" candidate with a colon is IPv6.
                          punchTestCandidate("2001:db8::2", 5001, DirectCandidate::Kind::reflexive),
                          punchTestCandidate("192.0.2.1", 5000, DirectCandidate::Kind::reflexive)});
    EXPECT_EQ(session.remoteCandidates(), (std::vector<UDPEndpoint>{UDPEndpoint::v4("192.0.2.1", 5000),
                                                                    UDPEndpoint::v6("2001:db8::1", 5000),
                                                                    UDPEndpoint::v6("2001:db8::2", 5001)}));
}

TEST_F(PunchSessionTest, EveryTickPunchesEveryCandidateWithThePeersToken) {
    PunchSession session(mine, theirs,
                         {punchTestCandidate("192.0.2.1", 5000), punchTestCandidate("::1", 6000)});
    const auto punch = PunchWire::encode(PunchWire::Kind::punch, theirs);
    const std::vector<PunchSession::Output> expected{
        PunchSession::Send{punch, UDPEndpoint::v4("192.0.2.1", 5000)},
        PunchSession::Send{punch, UDPEndpoint::v6("::1", 6000)}};
    EXPECT_EQ(session.handle(PunchSession::Tick{}), expected);
    // A second tick gives the same output, so the session does not limit repeats itself; how often
    // and how long to punch is up to whoever sends the ticks.
    EXPECT_EQ(session.handle(PunchSession::Tick{}), expected);

    PunchSession lonely(mine, theirs, {});
    EXPECT_TRUE(lonely.handle(PunchSession::Tick{}).empty());
    // Still answers the peer, whose punches may reach us although we know no address of it.
    EXPECT_EQ(lonely.handleDatagram(punchTestDatagram(PunchWire::Kind::punch, mine), peerA),
              (std::vector<PunchSession::Output>{ackTo(peerA), PunchSession::InboundValidated{peerA}}));
}

TEST_F(PunchSessionTest, EveryPunchIsAckedButReportedOnce) {
    PunchSession session(mine, theirs, {punchTestCandidate("192.0.2.1", 5000)});
    const auto punch = punchTestDatagram(PunchWire::Kind::punch, mine);
    // The source need not be a candidate: the token alone decides.
    EXPECT_EQ(session.handle(PunchSession::Datagram{punch, peerA}),
              (std::vector<PunchSession::Output>{ackTo(peerA), PunchSession::InboundValidated{peerA}}));
    // The repeat is acked again because an earlier ack may have been lost, and the peer needs one
    // to prove its own round trip.
    EXPECT_EQ(session.handle(PunchSession::Datagram{punch, peerA}),
              (std::vector<PunchSession::Output>{ackTo(peerA)}));
    // Reports are kept per endpoint, so the same token from a second address is news again.
    EXPECT_EQ(session.handle(PunchSession::Datagram{punch, peerB}),
              (std::vector<PunchSession::Output>{ackTo(peerB), PunchSession::InboundValidated{peerB}}));
    // A punch shows that the peer reaches us, not that our datagrams reach it, so it leaves
    // validated() empty.
    EXPECT_TRUE(session.validated().empty());
}

TEST_F(PunchSessionTest, AcksValidateOnceInOrderOfArrival) {
    PunchSession session(mine, theirs, {});
    const auto ack = punchTestDatagram(PunchWire::Kind::ack, mine);
    // An ack gets no datagram in return; if it did, two sides would go on answering each other.
    EXPECT_EQ(session.handleDatagram(ack, peerB),
              (std::vector<PunchSession::Output>{PunchSession::Validated{peerB}}));
    EXPECT_TRUE(session.handleDatagram(ack, peerB).empty());
    EXPECT_EQ(session.handleDatagram(ack, peerA),
              (std::vector<PunchSession::Output>{PunchSession::Validated{peerA}}));
    // peerB comes first because its ack did, although its address and port are the higher ones.
    EXPECT_EQ(session.validated(), (std::vector<UDPEndpoint>{peerB, peerA}));

    // An endpoint that acked first and punches later is reported once of each kind.
    EXPECT_EQ(session.handleDatagram(punchTestDatagram(PunchWire::Kind::punch, mine), peerB),
              (std::vector<PunchSession::Output>{ackTo(peerB), PunchSession::InboundValidated{peerB}}));
    // The punch from peerB neither adds it a second time nor moves it in the list.
    EXPECT_EQ(session.validated(), (std::vector<UDPEndpoint>{peerB, peerA}));
}

TEST_F(PunchSessionTest, ForeignAndMalformedDatagramsChangeNothing) {
    PunchSession session(mine, theirs, {punchTestCandidate("192.0.2.1", 5000)});
    auto kindZero = punchTestDatagram(PunchWire::Kind::punch, mine);
    // The token is right and the kind alone is wrong, so this is refused in decoding rather than
    // by the token check.
    kindZero[5] = 0;
    auto tooLong = punchTestDatagram(PunchWire::Kind::ack, mine);
    tooLong.push_back(0);
    const std::vector<std::vector<std::uint8_t>> refused{
        // Our own punch reflected back carries the peer's token, not ours.
        punchTestDatagram(PunchWire::Kind::punch, theirs),
        punchTestDatagram(PunchWire::Kind::ack, theirs),
        punchTestDatagram(PunchWire::Kind::ack, punchTestToken(0x11)),
        kindZero,
        tooLong,
        {tooLong.begin(), tooLong.end() - 2},
    };
    // One session takes them all in turn, so state left by any of them would show in the checks
    // that follow.
    for (const auto& bytes : refused)
        EXPECT_TRUE(session.handleDatagram(bytes, peerA).empty());
    EXPECT_TRUE(session.validated().empty());
    // Nothing was recorded: the first real punch from that address is still reported.
    EXPECT_EQ(session.handleDatagram(punchTestDatagram(PunchWire::Kind::punch, mine), peerA).size(), 2u);
}

} // namespace
} // namespace morvane
