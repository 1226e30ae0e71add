/*
 * Checks the key pair bundle behind a device's identity: it survives export and import, its host
 * ID is a digest of the static public key, and its signatures bind one key to one message. Most
 * tests start from freshly generated identities and compare derived values with each other, while
 * fixed digests pin the hash itself. Import reports a wrong length by throwing, whereas
 * verification answers false for malformed keys and signatures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneProtocol/DeviceIdentity.h"
#include "NoiseTestSupport.h"

using namespace morvane;

TEST(DeviceIdentity, RawExportRoundTripsEveryDerivedValue) {
    const auto identity = DeviceIdentity::generate();
    const auto raw = identity.exportRaw();
    // This is fatal because the later steps rely on the blob's length: std::equal below walks the
    // static key's bytes and trusts the blob to be at least as long.
    ASSERT_EQ(raw.size(), 64u);
    const auto restored = DeviceIdentity::importingRaw(raw);
    EXPECT_EQ(restored.staticPublicKey(), identity.staticPublicKey());
    EXPECT_EQ(restored.signingPublicKey(), identity.signingPublicKey());
    EXPECT_EQ(restored.hostID(), identity.hostID());
    EXPECT_EQ(restored.fingerprint(), identity.fingerprint());
    EXPECT_EQ(restored.exportRaw(), raw);
    // The two halves are the two private keys, in that order.
    const auto staticRaw = identity.staticKey().rawRepresentation();
    EXPECT_TRUE(std::equal(staticRaw.begin(), staticRaw.end(), raw.begin()));
    EXPECT_NE(DeviceIdentity::generate().exportRaw(), raw);
}

TEST(DeviceIdentity, ImportRefusesAnyOtherLength) {
    // 32 is one half of a blob, and 63 and 65 sit on either side of the accepted 64. The filler
    // byte is 1 throughout, so length alone separates these inputs.
    for (const std::size_t size : {0u, 32u, 63u, 65u}) {
        try {
            DeviceIdentity::importingRaw(std::vector<std::uint8_t>(size, 1));
            ADD_FAILURE() << size << " bytes were accepted";
        } catch (const SecureChannelError& error) {
            EXPECT_EQ(error, SecureChannelError(SecureChannelError::Kind::badIdentityBlob)) << size;
        }
    }
}

TEST(DeviceIdentity, HostIDIsTheHexDigestOfTheStaticKeyAndTheFingerprintItsStart) {
    const std::vector<std::uint8_t> zeros(32, 0);
    EXPECT_EQ(DeviceIdentity::hostID(zeros),
              "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
    EXPECT_EQ(DeviceIdentity::fingerprint(zeros), "66687aadf862bd77");
    // No length check: whatever bytes are given are hashed (SHA-256 of "abc").
    const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    EXPECT_EQ(DeviceIdentity::hostID(abc),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const auto identity = DeviceIdentity::generate();
    const std::string hostID = identity.hostID();
    EXPECT_EQ(hostID.size(), 64u);
    EXPECT_EQ(hostID.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Sixteen hex digits stand for the first 8 bytes of the 32-byte digest.
    EXPECT_EQ(identity.fingerprint(), hostID.substr(0, 16));
    EXPECT_EQ(hostID, DeviceIdentity::hostID(identity.staticPublicKey()));
}

TEST(DeviceIdentity, SignaturesVerifyOnlyForTheirKeyAndData) {
    const auto identity = DeviceIdentity::generate(), other = DeviceIdentity::generate();
    const std::vector<std::uint8_t> data = {'p', 'a', 'i', 'r'};
    const auto signature = identity.sign(data);
    auto alteredData = data;
    // XOR with 1 flips one bit, turning 'p' (0x70) into 'q' (0x71), so the length stays the same
    // and only the content differs.
    alteredData[0] ^= 1;
    auto alteredSignature = signature;
    alteredSignature[10] ^= 1;
    auto shortKey = identity.signingPublicKey();
    // Dropping one byte from a 32-byte key gives the 31-byte case, which must yield false and not
    // throw.
    shortKey.pop_back();

    const struct {
        const char* what;
        std::vector<std::uint8_t> signature, data, key;
        bool valid;
    } cases[] = {
        {"its own key", {signature.begin(), signature.end()}, data, identity.signingPublicKey(), true},
        {"another key", {signature.begin(), signature.end()}, data, other.signingPublicKey(), false},
        {"altered data",
         {signature.begin(), signature.end()},
         alteredData,
         identity.signingPublicKey(),
         false},
        {"altered signature",
         {alteredSignature.begin(), alteredSignature.end()},
         data,
         identity.signingPublicKey(),
         false},
        {"a 31-byte key", {signature.begin(), signature.end()}, data, shortKey, false},
        {"a cut signature",
         {signature.begin(), signature.begin() + 63},
         data,
         identity.signingPublicKey(),
         false},
        {"the static key instead",
         {signature.begin(), signature.end()},
         data,
         identity.staticPublicKey(),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceIdentity::verify(c.signature, c.data, c.key), c.valid) << c.what;

    // Empty data is a valid message: signing it gives a signature that verifies against empty
    // data.
    const auto emptySignature = identity.sign({});
    EXPECT_TRUE(DeviceIdentity::verify(emptySignature, {}, identity.signingPublicKey()));
}
