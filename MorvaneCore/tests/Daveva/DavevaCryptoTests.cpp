// Sealing and blob identifiers: deterministic blobs per key, the refusals of open, and the bytes
// checked against python3-cryptography (HKDF, HMAC and AES-GCM with the same labels), which
// every other computer sharing a project's data must agree with.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DavevaPythonPeer.h"
#include "MorvaneCore/Daveva/DavevaCrypto.h"

namespace morvane {
namespace {

using testing::davevaHex;
using testing::davevaUnhex;

// The standard fixes the output of std::mt19937, so a seed names the same bytes on each run and
// platform. One byte is taken per draw, which makes a shorter result a prefix of a longer one with
// the same seed: (27, 1) is the first 27 bytes of (28, 1).
std::vector<std::uint8_t> davevaCryptoTestBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Draws from the same generator as the plaintexts, so a key and a plaintext of equal seed start
// with the same bytes.
DavevaCrypto::ProjectKey davevaCryptoTestKey(unsigned seed) {
    return DavevaCrypto::ProjectKey(davevaCryptoTestBytes(DavevaCrypto::keySize, seed));
}

// Turns the exception from open into a value that EXPECT_EQ can compare. If the blob opens, the
// failure is recorded here, and the InvalidKeyLength returned only satisfies the compiler: no
// caller expects it, so the caller's comparison fails too. Exceptions of other types pass through
// to the test.
DavevaCryptoError::Case davevaCryptoOpenFailure(const DavevaCrypto& crypto,
                                                std::span<const std::uint8_t> blob) {
    try {
        crypto.open(blob);
    } catch (const DavevaCryptoError& error) {
        return error.which();
    }
    ADD_FAILURE() << "the blob opened";
    return DavevaCryptoError::InvalidKeyLength{};
}

// 64 lowercase hex digits are the 32 bytes of a SHA-256 digest. Uppercase is refused, since one
// blob must not have two spellings of its name.
bool davevaCryptoIsBlobID(const std::string& id) {
    return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DavevaCryptoSeal, IsDeterministicPerKeyAndNamesTheWholeBlob) {
    const DavevaCrypto first(davevaCryptoTestKey(1));
    const DavevaCrypto second(davevaCryptoTestKey(2));
    // 15, 16 and 17 lie around the AES block size. GCM adds no padding, so the blob grows by
    // exactly the same overhead at each size: 17 bytes become 45.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(size);
        const auto plaintext = davevaCryptoTestBytes(size, 7);
        const DavevaCrypto::Sealed sealed = first.seal(plaintext);
        EXPECT_EQ(sealed, first.seal(plaintext)) << "same key, same plaintext: the same blob";
        EXPECT_EQ(sealed.ciphertext.size(), size + DavevaCrypto::overhead);
        EXPECT_TRUE(davevaCryptoIsBlobID(sealed.id)) << sealed.id;
        // The identifier is computed over nonce, ciphertext and tag together, so a stored blob can
        // be checked against its name without the key.
        EXPECT_EQ(sealed.id, DavevaCrypto::blobID(sealed.ciphertext));
        EXPECT_EQ(first.open(sealed.ciphertext), plaintext);
        // This holds for the empty plaintext as well: the nonce and tag depend on the key even
        // when there is nothing to encrypt.
        const DavevaCrypto::Sealed other = second.seal(plaintext);
        EXPECT_NE(other.ciphertext, sealed.ciphertext);
        EXPECT_NE(other.id, sealed.id);
    }
    // Distinct plaintexts must not share a nonce: the nonce is the plaintext's HMAC.
    const auto a = first.seal(davevaCryptoTestBytes(32, 1)).ciphertext;
    const auto b = first.seal(davevaCryptoTestBytes(32, 2)).ciphertext;
    // Only the 12 nonce bytes at the front are compared. Reusing a nonce under one GCM key would
    // reveal the XOR of the two plaintexts and allow tags to be forged.
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 12, b.begin()));
}

TEST(DavevaCryptoSeal, AnEmptyPlaintextGivesTheSmallestBlob) {
    const DavevaCrypto crypto(davevaCryptoTestKey(3));
    const DavevaCrypto::Sealed sealed = crypto.seal({});
    // 12 bytes of nonce and 16 of tag, with no ciphertext between them.
    EXPECT_EQ(sealed.ciphertext.size(), 28u);
    EXPECT_TRUE(crypto.open(sealed.ciphertext).empty());
}

TEST(DavevaCryptoOpen, RefusesShortForgedAndForeignBlobs) {
    const DavevaCrypto crypto(davevaCryptoTestKey(4));
    using Malformed = DavevaCryptoError::MalformedBlob;
    using Integrity = DavevaCryptoError::IntegrityFailure;
    EXPECT_EQ(davevaCryptoOpenFailure(crypto, {}), DavevaCryptoError::Case(Malformed{}));
    // 27 bytes cannot hold a nonce and a tag, so the length alone decides. The 28 bytes below can,
    // so they get as far as the tag check and fail there.
    EXPECT_EQ(davevaCryptoOpenFailure(crypto, davevaCryptoTestBytes(27, 1)),
              DavevaCryptoError::Case(Malformed{}));
    EXPECT_EQ(davevaCryptoOpenFailure(crypto, davevaCryptoTestBytes(28, 1)),
              DavevaCryptoError::Case(Integrity{}));

    // Five plaintext bytes give a 33-byte blob: offsets 0 to 11 are the nonce, 12 to 16 the
    // ciphertext and 17 to 32 the tag.
    const auto blob = crypto.seal(davevaCryptoTestBytes(5, 9)).ciphertext;
    // Every byte counts: nonce, ciphertext and tag.
    for (std::size_t at = 0; at < blob.size(); ++at) {
        SCOPED_TRACE(at);
        auto flipped = blob;
        flipped[at] ^= 0x01;
        EXPECT_EQ(davevaCryptoOpenFailure(crypto, flipped), DavevaCryptoError::Case(Integrity{}));
    }
    // The 32 bytes left are still above the minimum of 28, so this is an integrity failure and not
    // a malformed blob.
    const std::vector<std::uint8_t> truncated(blob.begin(), blob.end() - 1);
    EXPECT_EQ(davevaCryptoOpenFailure(crypto, truncated), DavevaCryptoError::Case(Integrity{}));
    // A wrong key gives the same answer as a changed blob, because GCM cannot tell the two apart.
    EXPECT_EQ(davevaCryptoOpenFailure(DavevaCrypto(davevaCryptoTestKey(5)), blob),
              DavevaCryptoError::Case(Integrity{}));
}

TEST(DavevaCryptoProjectKey, TakesExactlyThirtyTwoBytes) {
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        SCOPED_TRACE(size);
        try {
            (void)DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(size, 1));
            ADD_FAILURE() << "accepted";
        } catch (const DavevaCryptoError& error) {
            // The error's length is compared too: a 31-byte key must be reported as 31.
            EXPECT_EQ(error, DavevaCryptoError(DavevaCryptoError::InvalidKeyLength{size}));
        }
    }
    const std::vector<std::uint8_t> material(32, 7);
    EXPECT_EQ(DavevaCrypto::ProjectKey(material).bytes(), DavevaCrypto::ProjectKey(material).bytes());
    EXPECT_NE(DavevaCrypto::ProjectKey::random(), DavevaCrypto::ProjectKey::random());
}

// The peer derives the keys from the same labels itself: a label changed on one side, a salt
// used, the nonce taken from another part of the HMAC or data authenticated in addition all show
// as different bytes. It also seals with a random nonce, which this side must open, since the
// tag, not the nonce, is the integrity check.
constexpr const char* davevaCryptoPeerScript = R"(import sys, hmac, hashlib, os
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.exceptions import InvalidTag

def unhex(t): return b"" if t == "-" else bytes.fromhex(t)
def tohex(b): return b.hex() or "-"
def keys(k):
    derive = lambda label: HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(k)
    return derive(b"morvane.daveva.enc.v1"), derive(b"morvane.daveva.siv.v1")

for line in open(sys.argv[1]):
    op, key, data = line.split()
    enc, siv = keys(unhex(key))
    data = unhex(data)
    if op == "seal":
        nonce = hmac.new(siv, data, hashlib.sha256).digest()[:12]
        blob = nonce + AESGCM(enc).encrypt(nonce, data, None)
        print(tohex(blob), hashlib.sha256(blob).hexdigest())
    elif op == "sealrandom":
        nonce = os.urandom(12)
        print(tohex(nonce + AESGCM(enc).encrypt(nonce, data, None)))
    elif op == "open":
        try:
            print(tohex(AESGCM(enc).decrypt(data[:12], data[12:], None)))
        except InvalidTag:
            print("integrity")
)";

TEST(DavevaCryptoPeer, SealsAndOpensAsPythonCryptographyDoes) {
    struct Vector {
        DavevaCrypto::ProjectKey key;
        std::vector<std::uint8_t> plaintext;
    };
    std::vector<Vector> vectors;
    for (unsigned i = 0; i < 6; ++i) {
        // 4097 and 65537 are one past a power of two. Key seeds run from 10 to 15 and plaintext
        // seeds from 20 to 25, so no key shares bytes with a plaintext by construction.
        const std::size_t sizes[] = {0, 1, 12, 16, 4097, 65537};
        vectors.push_back({davevaCryptoTestKey(10 + i), davevaCryptoTestBytes(sizes[i], 20 + i)});
    }
    // The peer splits each line into exactly three fields, so an empty plaintext needs a visible
    // mark. Blobs are at least 28 bytes long and go through davevaHex directly.
    const auto hexOr = [](std::span<const std::uint8_t> bytes) {
        return bytes.empty() ? std::string("-") : davevaHex(bytes);
    };
    // Per vector: the peer's own seal, its open of ours, a tampered blob of ours, ours under
    // another key, and a seal of its own with a random nonce.
    std::string input;
    std::vector<DavevaCrypto::Sealed> ours;
    for (const Vector& v : vectors) {
        const DavevaCrypto crypto(v.key);
        ours.push_back(crypto.seal(v.plaintext));
        auto tampered = ours.back().ciphertext;
        // The last byte belongs to the tag, so nonce and ciphertext stay intact and only
        // authentication can notice the change.
        tampered.back() ^= 0x80;
        const std::string key = davevaHex(v.key.bytes());
        input += "seal " + key + " " + hexOr(v.plaintext) + "\n";
        input += "open " + key + " " + davevaHex(ours.back().ciphertext) + "\n";
        input += "open " + key + " " + davevaHex(tampered) + "\n";
        input += "open " + davevaHex(davevaCryptoTestKey(99).bytes()) + " " +
                 davevaHex(ours.back().ciphertext) + "\n";
        input += "sealrandom " + key + " " + hexOr(v.plaintext) + "\n";
    }
    const std::vector<std::string> answers = testing::davevaPythonRun(davevaCryptoPeerScript, input);
    // Fatal, because the loop below indexes answers without further checks. Six vectors with five
    // requests each make 30 lines.
    ASSERT_EQ(answers.size(), 5 * vectors.size()) << (answers.empty() ? "" : answers.front());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        SCOPED_TRACE(i);
        const DavevaCrypto crypto(vectors[i].key);
        // Answers come in request order, five per vector: for i = 2 they are answers[10] to
        // answers[14].
        const std::string* line = &answers[5 * i];
        EXPECT_EQ(line[0], davevaHex(ours[i].ciphertext) + " " + ours[i].id)
            << "identical blob and identifier";
        EXPECT_EQ(line[1], hexOr(vectors[i].plaintext));
        EXPECT_EQ(line[2], "integrity");
        EXPECT_EQ(line[3], "integrity");
        // This blob differs on each run, so only the plaintext it opens to can be compared.
        EXPECT_EQ(crypto.open(davevaUnhex(line[4])), vectors[i].plaintext);
    }
}

} // namespace
} // namespace morvane
