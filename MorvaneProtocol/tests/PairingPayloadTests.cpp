/*
 * Checks that a pairing payload survives its text form, a link whose d= part is unpadded base64url
 * over CBOR, and that damaged texts fail with the right error. Two sample payloads, one with only
 * the required fields and one with all of them, feed most tests. Codes that the payload's own
 * writer would not produce come from a small encoder written here or from Python's cbor2, so the
 * reader is not tested only against its own writer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CBORValue.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/PairingPayload.h"

namespace morvane {
namespace {

// Fills 32 bytes counting up from the given one and wrapping past 0xff: from 0xfb they run fb, fc,
// fd, fe, ff, 00 and on to 1a. Different starts keep the two secrets of a payload from being
// mistaken for each other.
std::vector<std::uint8_t> pairingFilled(std::uint8_t first) {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

PairingPayload pairingRequiredOnly() {
    PairingPayload payload;
    payload.hostName = "Studio";
    // 0xf8..0xff and 0xfb..: bytes whose standard base64 holds "+" and "/".
    payload.hostStaticKey = pairingFilled(0xe0);
    payload.pairingSecret = pairingFilled(0xfb);
    return payload;
}

PairingPayload pairingAllFields() {
    PairingPayload payload = pairingRequiredOnly();
    payload.lanHost = "192.168.1.20";
    // The ports take both ends of the 16-bit range. A port of 0 must still count as present and be
    // written.
    payload.lanPort = 0;
    payload.transport = "relay";
    payload.tailnetHost = "studio.tail1234.ts.net";
    payload.tailnetPort = 65535;
    payload.relayRoomID = "room-7";
    payload.relayMembershipToken = "member.secret";
    payload.relayURL = "https://relay.example";
    return payload;
}

// A pairing code around any CBOR item, encoded here by hand (unpadded base64url).
std::string pairingCodeOf(const CBORValue& tree) {
    // Takes a bare CBOR tree and not a payload, so a test can wrap a map with a missing key or an
    // item that is no map at all.
    CBORBytes bytes;
    tree.write(bytes);
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out = "morvane://pair?d=";
    // Bits already written stay in the upper part and shift out in time. That does no harm,
    // because only the lowest `count` bits, at most 12, are still to be written.
    std::uint32_t bits = 0;
    int count = 0;
    for (std::uint8_t byte : bytes) {
        bits = bits << 8 | byte;
        count += 8;
        // The byte 0xa1 gives 101000, which is 40 and the letter o, and leaves the two bits 01 for
        // the next round or the tail.
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    // Two or four leftover bits are moved to the top of a last character and filled with zeros.
    // After 0xa1 the bits 01 become 010000, which is 16 and the letter Q, and no = follows.
    if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

TEST(PairingPayloadTests, TextFormIsUnpaddedBase64URLAndReadsBackEqual) {
    for (const auto& payload : {pairingRequiredOnly(), pairingAllFields()}) {
        const std::string text = payload.qrString();
        ASSERT_EQ(text.rfind("morvane://pair?d=", 0), 0u) << text;
        // The link's fixed beginning, up to and including d=, is 17 characters long.
        const std::string rest = text.substr(17);
        EXPECT_EQ(rest.find_first_of("+/="), std::string::npos) << rest;
        EXPECT_EQ(PairingPayload::fromQRString(text), payload);
    }
}

TEST(PairingPayloadTests, OnlyTheTextAfterTheFirstMarkerCounts) {
    const std::string text = pairingAllFields().qrString();
    const std::string encoded = text.substr(text.find("d=") + 2);
    // None of these prefixes contains d= itself, so the marker added after them is the first one.
    // Scheme and host are not checked, and may be missing altogether.
    for (const std::string prefix : {"", "x", "other://somewhere/else?q=1&", "MORVANE://PAIR?"})
        EXPECT_EQ(PairingPayload::fromQRString(prefix + "d=" + encoded), pairingAllFields()) << prefix;
}

TEST(PairingPayloadTests, UnreadableTextsRaiseBadIdentityBlob) {
    const SecureChannelError bad(SecureChannelError::Kind::badIdentityBlob);
    // The first two texts have no d= marker, two others hold characters outside the alphabet, and
    // a lone A carries six bits, too few for a byte.
    for (const std::string text : {"", "morvane://pair?x=abcd", "morvane://pair?d=%%%%", "d=A", "d=ab*c"}) {
        try {
            PairingPayload::fromQRString(text);
            ADD_FAILURE() << "read " << text;
        } catch (const SecureChannelError& error) {
            EXPECT_EQ(error, bad) << text;
        }
    }
}

TEST(PairingPayloadTests, BytesThatAreNoPayloadRaiseTheDecodersError) {
    CBORValue tree = toCBOR(pairingRequiredOnly());
    CBORMap& pairs = *tree.mutableMap();
    // Only a required key is removed. The base64 and the CBOR stay well formed, so the failure has
    // to come from reading the map and not from the text form.
    std::erase_if(pairs, [](const auto& pair) { return *pair.first.textValue() == "pairingSecret"; });
    EXPECT_THROW(PairingPayload::fromQRString(pairingCodeOf(tree)), CodingError);
    EXPECT_THROW(PairingPayload::fromQRString(pairingCodeOf(CBORValue(std::string("not a map")))),
                 CodingError);
}

// An absent transport means the LAN, but a present text that is not known gives no hint at all,
// not even the LAN. Matching is by exact case, so "Relay" is unknown.
TEST(PairingPayloadTests, TransportHint) {
    const struct {
        std::optional<std::string> transport;
        std::optional<SyncTransportHint> hint;
    } cases[] = {
        {std::nullopt, SyncTransportHint::lan},
        {"lan", SyncTransportHint::lan},
        {"tailnet", SyncTransportHint::tailnet},
        {"relay", SyncTransportHint::relay},
        {"direct", SyncTransportHint::direct},
        {"Relay", std::nullopt},
        {"", std::nullopt},
        {"bluetooth", std::nullopt},
    };
    for (const auto& c : cases) {
        PairingPayload payload = pairingRequiredOnly();
        payload.transport = c.transport;
        EXPECT_EQ(payload.transportHint(), c.hint) << c.transport.value_or("(absent)");
    }
}

TEST(PairingPayloadTests, FreshSecretsAre32NewBytes) {
    const auto a = PairingPayload::freshSecret();
    const auto b = PairingPayload::freshSecret();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(b.size(), 32u);
    // Two random 32-byte values are equal with a chance of 1 in 2^256, so a match here means the
    // secret is not fresh.
    EXPECT_NE(a, b);
}

class PairingPayloadPeerTests : public CBORPeer {};

// An independent reader sees the twelve keys, the byte buffers as arrays of integers, nothing
// null, in canonical order with shortest heads; and with only the required fields, four keys.
TEST_F(PairingPayloadPeerTests, EncodedFormAsCBOR2ReadsIt) {
    // The added lines use `data` and `cbor2` from the shared script, so that script has to come
    // first.
    const std::string script = std::string(canonicalCBORScript) + R"(
item = cbor2.loads(data)
print(sorted(item.keys()))
print(item['hostStaticKey'][:3], item.get('lanPort'), item.get('tailnetPort'), type(item['hostStaticKey']).__name__)
)";
    const std::string out = runPython(script, CBOREncoder().encode(pairingAllFields()));
    EXPECT_NE(
        out.find(
            "['hostName', 'hostStaticKey', 'lanHost', 'lanPort', 'pairingSecret', 'protocolVersion', "
            "'relayMembershipToken', 'relayRoomID', 'relayURL', 'tailnetHost', 'tailnetPort', 'transport']"),
        std::string::npos)
        << out;
    // 224 is 0xe0, the first byte of the sample key, and `list` shows that the key travels as an
    // array and not as a byte string. An unwritten port would print None, not 0.
    EXPECT_NE(out.find("[224, 225, 226] 0 65535 list"), std::string::npos) << out;

    // The protocol version is among the four keys although the sample never sets it.
    const std::string minimal = runPython(script, CBOREncoder().encode(pairingRequiredOnly()));
    EXPECT_NE(minimal.find("['hostName', 'hostStaticKey', 'pairingSecret', 'protocolVersion']"),
              std::string::npos)
        << minimal;
}

// A code a peer wrote: cbor2 encodes the map, base64url without padding, and we read it.
TEST_F(PairingPayloadPeerTests, ReadsACodeThatCBOR2Wrote) {
    // By default cbor2 writes keys in the order of the dict, here with the long protocolVersion
    // first, so the reader must accept maps that are not in canonical order.
    const std::string out = runPython(R"(
import base64, cbor2
m = {'protocolVersion': 1, 'hostName': 'Peer', 'hostStaticKey': list(range(32)),
     'pairingSecret': [7] * 32, 'lanPort': 4242, 'transport': 'tailnet'}
print('morvane://pair?d=' + base64.urlsafe_b64encode(cbor2.dumps(m)).decode().rstrip('='))
)");
    // Cuts off the newline that print adds, which is not part of the code.
    const std::string text = out.substr(0, out.find('\n'));
    const PairingPayload payload = PairingPayload::fromQRString(text);
    EXPECT_EQ(payload.hostName, "Peer");
    EXPECT_EQ(payload.hostStaticKey, pairingFilled(0));
    EXPECT_EQ(payload.pairingSecret, std::vector<std::uint8_t>(32, 7));
    EXPECT_EQ(payload.lanPort, 4242);
    EXPECT_EQ(payload.transportHint(), SyncTransportHint::tailnet);
    // A key the peer left out reads as absent and is no error.
    EXPECT_FALSE(payload.relayMembershipToken);
}

} // namespace
} // namespace morvane
