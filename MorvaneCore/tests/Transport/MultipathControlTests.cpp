/*
 * Pins the bytes of control packets and sequenced frames, and the derivation of the key that signs
 * the packets, without making a channel or a link. A packet is 16 bytes of magic, one kind byte,
 * an 8-byte generation, an 8-byte value and a 32-byte MAC, 65 in all. Round trips alone would not
 * notice a layout that changed in encoder and decoder together, so expected packets also come from
 * two other sources: mpSignedPacket, which builds them by hand with OpenSSL, and a Python script
 * run through mpRun.
 */
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "MorvaneCore/Transport/MultipathFrameChannel.h"

using namespace morvane;

namespace {

using MPBytes = std::vector<std::uint8_t>;
using MPKind = MultipathFrameChannel::Control::Kind;

MultipathFrameChannel::BindingKey mpControlKey(std::uint8_t fill) {
    MultipathFrameChannel::BindingKey key;
    key.fill(fill);
    return key;
}

// Lower-case digits, high half of the byte first, so 0x5A gives "5a". This must match Python's
// hex(), as the key derivation test compares the two texts directly.
std::string mpHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// A 65-byte packet of any kind byte, with a MAC that is valid for it.
MPBytes mpSignedPacket(std::uint8_t rawKind, const MultipathFrameChannel::BindingKey& key) {
    // The kind is a raw byte rather than an enum value, so that tests can sign kinds that the enum
    // does not have.
    MPBytes packet(MultipathFrameChannel::Control::magic.begin(),
                   MultipathFrameChannel::Control::magic.end());
    packet.push_back(rawKind);
    packet.resize(33, 0);
    // Index 24 is the last byte of the big-endian generation (17 to 24) and index 32 the last of
    // the value (25 to 32), so the packet says generation 1, value 2.
    packet[24] = 1;
    packet[32] = 2;
    std::array<std::uint8_t, 32> mac{};
    unsigned int length = 0;
    // The MAC covers the 33 bytes present now; it is appended only afterwards, which brings the
    // packet to 65.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), packet.data(), packet.size(), mac.data(),
         &length);
    packet.insert(packet.end(), mac.begin(), mac.end());
    return packet;
}

// Gives what the command wrote to standard output, or an empty string if it could not be started.
// The exit status is dropped, so a caller recognises failure only by missing output.
std::string mpRun(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ::pclose(pipe);
    // print() ends its line with a newline, which would spoil an exact comparison.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

TEST(MultipathControl, ProbePacketHasTheDocumentedLayoutAndDecodesOnlyUnderItsKey) {
    const auto key = mpControlKey(0x11);
    const auto packet = MultipathFrameChannel::Control::encode(MPKind::probe, 1, 2, key);
    ASSERT_EQ(packet.size(), 65u);
    EXPECT_EQ(std::string(packet.begin(), packet.begin() + 16), "MORVANE-MUX-0001");
    // The 17 bytes between magic and MAC: the kind, then generation 1 and value 2, each with its
    // low byte last.
    const MPBytes fields(packet.begin() + 16, packet.begin() + 33);
    EXPECT_EQ(fields, (MPBytes{0x03, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(packet, mpSignedPacket(3, key)) << "the MAC is HMAC-SHA256 of the first 33 bytes";

    const auto decoded = MultipathFrameChannel::Control::decode(packet, key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (MultipathFrameChannel::Control::Packet{MPKind::probe, 1, 2}));
    // The packet is untouched here, so only the other key can make it fail.
    EXPECT_FALSE(MultipathFrameChannel::Control::decode(packet, mpControlKey(0x12)));
}

TEST(MultipathControl, EveryKindRoundTripsWithFullWidthFields) {
    const auto key = mpControlKey(0x5A);
    for (auto kind : {MPKind::switchToDirect, MPKind::ack, MPKind::probe, MPKind::probeAck, MPKind::resync,
                      MPKind::resyncAck}) {
        const std::uint64_t generation = 0x0102030405060708ull;
        // This is 0xFFFFFFFFFFFFFFFE. With eight different bytes in the generation and high bits
        // set in the value, a field cut to 32 bits would not compare equal.
        const std::uint64_t value = ~std::uint64_t{0} - 1;
        const auto decoded = MultipathFrameChannel::Control::decode(
            MultipathFrameChannel::Control::encode(kind, generation, value, key), key);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, (MultipathFrameChannel::Control::Packet{kind, generation, value}));
    }
}

TEST(MultipathControl, AnyDamagedOrResizedPacketDecodesToNothing) {
    const auto key = mpControlKey(0x33);
    const auto packet = MultipathFrameChannel::Control::encode(MPKind::ack, 7, 9, key);
    for (std::size_t i = 0; i < packet.size(); ++i) {
        // XOR with a non-zero mask changes the byte whatever it held. The masks flip the lowest
        // bit, the highest bit and all eight, at each of the 65 positions, so magic, kind, fields
        // and MAC are all covered.
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            auto damaged = packet;
            damaged[i] ^= flip;
            EXPECT_FALSE(MultipathFrameChannel::Control::decode(damaged, key)) << "byte " << i;
        }
    }
    auto shorter = packet;
    shorter.pop_back();
    auto longer = packet;
    longer.push_back(0);
    EXPECT_FALSE(MultipathFrameChannel::Control::decode(shorter, key));
    EXPECT_FALSE(MultipathFrameChannel::Control::decode(longer, key));
    EXPECT_FALSE(MultipathFrameChannel::Control::decode({}, key));
}

TEST(MultipathControl, KindsOutsideTheSixAreRefusedEvenWithAValidMac) {
    const auto key = mpControlKey(0x44);
    for (std::uint8_t raw : {0, 7, 255})
        EXPECT_FALSE(MultipathFrameChannel::Control::decode(mpSignedPacket(raw, key), key)) << int(raw);
    // Kind 6 built by the same helper is accepted, which shows that the refusals above are due to
    // the kind and not to a badly built packet.
    EXPECT_TRUE(MultipathFrameChannel::Control::decode(mpSignedPacket(6, key), key));
}

TEST(MultipathControl, SequencedFramesCarryABigEndianNumber) {
    struct Case {
        MPBytes frame;
        std::optional<std::uint64_t> seq;
        MPBytes payload;
    };
    // The number takes eight bytes: nine leave a payload of one, exactly eight leave an empty
    // payload, and seven or none are too few to hold a number.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 1, 0xAB}, 1, {0xAB}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708ull, {}},
        {{0, 0, 0, 0, 0, 0, 1}, std::nullopt, {}},
        {{}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto parts = MultipathFrameChannel::desequence(c.frame);
        // This has to be an ASSERT: past it, a parsed frame guarantees that c.seq holds a value to
        // dereference.
        ASSERT_EQ(parts.has_value(), c.seq.has_value()) << c.frame.size();
        if (!parts) continue;
        EXPECT_EQ(parts->seq, *c.seq);
        EXPECT_EQ(parts->payload, c.payload);
        EXPECT_EQ(MultipathFrameChannel::sequenced(parts->seq, parts->payload), c.frame);
    }
    // readUInt64 reads relative to the slice it is given, not to the buffer underneath.
    const MPBytes buffer{9, 9, 0, 0, 0, 0, 0, 0, 0, 5};
    // The slice starts at the zeros, so offset 0 reads buffer bytes 2 to 9 and gives 5. Counted
    // from the buffer's start, the two nines would land in the number.
    EXPECT_EQ(MultipathFrameChannel::readUInt64(std::span(buffer).subspan(2), 0), 5u);

    const auto control = MultipathFrameChannel::sequenced(
        MultipathFrameChannel::controlSequence,
        MultipathFrameChannel::Control::encode(MPKind::probeAck, 1, 1, mpControlKey(1)));
    // Eight bytes of sequence number and 65 of packet. The control sequence is the largest 64-bit
    // number, hence the eight 0xFF bytes in front.
    ASSERT_EQ(control.size(), 73u);
    EXPECT_EQ(MPBytes(control.begin(), control.begin() + 8), MPBytes(8, 0xFF));
}

TEST(MultipathControl, BindingKeyIsHKDFOfTheHandshakeHashAsAnIndependentImplementationComputesIt) {
    // The bytes run 3, 10, 17 up to 220 without repeating, so a hash that was reordered or cut
    // short on either side would give another key.
    MPBytes hash(32);
    for (std::size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto key = MultipathFrameChannel::bindingKey(hash);
    const auto packet = MultipathFrameChannel::Control::encode(MPKind::resync, 3, 41, key);

    // The cryptography package's HKDF (no salt, the 21-byte label) and HMAC, fed only the hash.
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives import hashes, hmac\n"
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "info = b'morvane-direct-mux-v1'\n"
        "assert len(info) == 21\n"
        "key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, "
        "info=info).derive(bytes.fromhex(sys.argv[1]))\n"
        "body = b'MORVANE-MUX-0001' + bytes([5]) + (3).to_bytes(8, 'big') + (41).to_bytes(8, 'big')\n"
        "mac = hmac.HMAC(key, hashes.SHA256()); mac.update(body)\n"
        "print(key.hex() + ' ' + (body + mac.finalize()).hex())\n";
    // The shell receives the script inside double quotes, so it must contain no double quote,
    // dollar sign or backtick; its Python strings use single quotes for that reason. The hash
    // arrives as sys.argv[1].
    const std::string expected = mpRun("python3 -c \"" + script + "\" " + mpHex(hash));
    // A missing interpreter or package fails the test rather than skipping it.
    ASSERT_FALSE(expected.empty()) << "python3 with the cryptography package is needed";
    EXPECT_EQ(expected, mpHex(key) + " " + mpHex(packet));
}

TEST(MultipathControl, EqualHandshakeHashesGiveEqualKeysAndOthersDiffer) {
    MPBytes hash(32, 0x42);
    auto other = hash;
    // A single flipped bit in the last byte must already lead to another key.
    other[31] ^= 1;
    // The right-hand side hashes a copy, so equality rests on the contents and not on the same
    // buffer being passed.
    EXPECT_EQ(MultipathFrameChannel::bindingKey(hash), MultipathFrameChannel::bindingKey(MPBytes(hash)));
    EXPECT_NE(MultipathFrameChannel::bindingKey(hash), MultipathFrameChannel::bindingKey(other));
    const auto packet =
        MultipathFrameChannel::Control::encode(MPKind::ack, 1, 1, MultipathFrameChannel::bindingKey(hash));
    EXPECT_FALSE(MultipathFrameChannel::Control::decode(packet, MultipathFrameChannel::bindingKey(other)));
}

} // namespace
