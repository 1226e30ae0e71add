/*
 * Pins the encoded form of a HandshakePreamble and what its decoder accepts. Expected bytes are
 * put together by hand and compared with the encoder's output, and the same bytes are decoded
 * back. Maps with one entry altered or missing must then be refused with a CodingError. Finally a
 * Python CBOR reader is given the encoder's bytes, as a check that does not depend on this
 * library.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/HandshakePreamble.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// With 64 characters it needs the longer text head, 0x78 and a length byte, while the keys and
// modes fit the short one.
const std::string preambleDeviceID(64, 'a');

// Encodes a CBOR text string: below 24 bytes the length sits in the first byte, so "mode" starts
// with 0x64; otherwise 0x78 and one length byte precede it, so the device ID starts with 0x78,
// 0x40. The single length byte limits it to 255 bytes.
std::vector<std::uint8_t> preambleTextItem(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (text.size() < 24) {
        out.push_back(static_cast<std::uint8_t>(0x60 + text.size()));
    } else {
        out.push_back(0x78);
        out.push_back(static_cast<std::uint8_t>(text.size()));
    }
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The bytes of the preamble, written out: a map of three entries, keys in the order of their
// encoded bytes (shorter first), the version as a one-byte integer.
std::vector<std::uint8_t> expectedPreambleBytes(std::string_view mode) {
    std::vector<std::uint8_t> out{0xa3};
    // The key heads are 0x64, 0x68 and 0x6f for lengths 4, 8 and 15, which gives this order.
    for (auto part : {preambleTextItem("mode"), preambleTextItem(mode), preambleTextItem("deviceID"),
                      preambleTextItem(preambleDeviceID), preambleTextItem("protocolVersion")})
        out.insert(out.end(), part.begin(), part.end());
    out.push_back(0x01);
    return out;
}

TEST(HandshakePreambleTests, BytesOfEachModeAndBackEqual) {
    for (auto mode : {HandshakeMode::pair, HandshakeMode::reconnect}) {
        const HandshakePreamble preamble{1, mode, preambleDeviceID};
        const auto bytes = CBOREncoder().encode(preamble);
        // Compared before decoding back, because a round trip alone would still pass if encoder
        // and decoder changed in the same way.
        EXPECT_EQ(bytes, expectedPreambleBytes(rawValue(mode)));
        EXPECT_EQ(CBORDecoder().decode<HandshakePreamble>(bytes), preamble);
    }
}

TEST(HandshakePreambleTests, MapsThatAreNoPreambleFailToDecode) {
    const CBORValue good = toCBOR(HandshakePreamble{1, HandshakeMode::reconnect, preambleDeviceID});
    // Each row changes a single entry of a valid map, so the refusal can only come from that
    // entry.
    const struct {
        const char* what;
        CBORValue tree;
    } cases[] = {
        {"another mode", with(good, "mode", CBORValue(std::string("resume")))},
        {"a mode in capitals", with(good, "mode", CBORValue(std::string("Pair")))},
        {"no deviceID", with(good, "deviceID", std::nullopt)},
        {"no mode", with(good, "mode", std::nullopt)},
        {"no version", with(good, "protocolVersion", std::nullopt)},
        {"a version as text", with(good, "protocolVersion", CBORValue(std::string("1")))},
        {"a device as a number", with(good, "deviceID", CBORValue::integer(7))},
    };
    for (const auto& c : cases)
        EXPECT_THROW(throughBytes<HandshakePreamble>(c.tree), CodingError) << c.what;
    // Another version still decodes: refusing it is the host's part.
    EXPECT_EQ(
        throughBytes<HandshakePreamble>(with(good, "protocolVersion", CBORValue::integer(2))).protocolVersion,
        2);
}

class HandshakePreamblePeerTests : public CBORPeer {};

TEST_F(HandshakePreamblePeerTests, CBOR2ReadsExactlyThreeEntries) {
    const auto bytes = CBOREncoder().encode(HandshakePreamble{1, HandshakeMode::reconnect, preambleDeviceID});
    // The added lines use cbor2 and data without defining them, so the shared script has to come
    // first.
    const std::string out = runPython(std::string(canonicalCBORScript) + R"(
item = cbor2.loads(data)
print(len(item), item['protocolVersion'], item['mode'], item['deviceID'] == 'a' * 64)
)",
                                      bytes);
    // Looks for the line inside the output, so other text around it does no harm; the final True
    // says that the device ID matched in full.
    EXPECT_NE(out.find("3 1 reconnect True"), std::string::npos) << out;
}

} // namespace
} // namespace morvane
