// Credentials sealed to one device's key: what opens, what does not, the exact box form another
// implementation produces and reads, and the records that carry boxes.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CBORPeer.h"
#include "CanonicalCBORScript.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/DavevaProjectKeys.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/SealedCredential.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

using SealFailure = SealedCredentialBox::SealedCredentialError;

// The bytes are copied without a terminating zero, so the lengths checked below are exactly those
// of the text.
std::vector<std::uint8_t> sealBytes(std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::vector<std::uint8_t> sealPublic(const X25519PrivateKey& key) {
    return std::vector<std::uint8_t>(key.publicKey().begin(), key.publicKey().end());
}

// The kind of failure `open` gives, or none when it opens.
std::optional<SealFailure::Kind> sealOpenFailure(const SealedCredentialBox& box, const X25519PrivateKey& key,
                                                 std::span<const std::uint8_t> aad) {
    // Only SealFailure is turned into a result; any other exception leaves the helper and fails
    // the calling test. A box that opens gives nullopt, which never equals a Kind, so an
    // unexpected success fails the comparison too.
    try {
        box.open(key, aad);
        return std::nullopt;
    } catch (const SealFailure& error) {
        return error.kind();
    }
}

std::string sealHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        // The high half of the byte comes first: 250 is 0xfa, so digit 15 then digit 10 give "fa".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<std::uint8_t> sealUnhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // A last character without a partner is ignored. This matters for script output, which ends in
    // a newline: 28 bytes arrive as 56 digits plus the newline, 57 characters, and the loop stops
    // at i = 56 because 57 < 57 is false.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(SealedCredentialBox, TheLabelIsTwentyEightASCIIBytes) {
    // The label is the HKDF salt, so both sides need exactly the same bytes; changing one
    // character would make existing boxes impossible to open. This 28 has nothing to do with the
    // 28 bytes a box adds to its plaintext.
    EXPECT_EQ(SealedCredentialBox::context.size(), 28u);
    for (char c : SealedCredentialBox::context)
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << c;
}

TEST(SealedCredentialBox, OpensOnlyForItsKeyAndItsKind) {
    const X25519PrivateKey mine = X25519PrivateKey::generate();
    const X25519PrivateKey theirs = X25519PrivateKey::generate();
    // The box is left empty because the record serves only to supply the additional data, which is
    // the text of its kind.
    const SealedCredentialRecord record{CredentialKind::claudeOAuth(), Date::fromReferenceSeconds(1), {}};
    EXPECT_EQ(record.additionalData(), sealBytes("claude-oauth"));
    const std::vector<std::uint8_t> secret = sealBytes(R"({"claudeAiOauth":{"accessToken":"a"}})");

    const SealedCredentialBox first =
        SealedCredentialBox::seal(secret, sealPublic(mine), record.additionalData());
    const SealedCredentialBox second =
        SealedCredentialBox::seal(secret, sealPublic(mine), record.additionalData());
    // The ciphertext field holds a 12-byte nonce, the encrypted text at its own length and a
    // 16-byte tag, hence 28 bytes more than the secret.
    EXPECT_EQ(first.ciphertext.size(), secret.size() + 28);
    EXPECT_EQ(first.ephemeralPublicKey.size(), 32u);
    // Each seal makes a new ephemeral key, so sealing the same secret twice for the same device
    // gives different keys and ciphertexts. Boxes therefore can't be compared to learn whether
    // they hold the same secret.
    EXPECT_NE(first.ephemeralPublicKey, second.ephemeralPublicKey);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    // The box does not store the additional data; whoever opens it must supply the same bytes that
    // were used for sealing.
    EXPECT_EQ(first.open(mine, record.additionalData()), secret);
    EXPECT_EQ(second.open(mine, record.additionalData()), secret);

    // Moved under another kind, opened by another device: neither opens.
    EXPECT_EQ(sealOpenFailure(first, mine, sealBytes("codex-auth")), SealFailure::Kind::decryptFailed);
    // Another private key leads to another shared secret, so the tag check fails. The error is the
    // same as for a wrong kind, and callers can't tell the two apart.
    EXPECT_EQ(sealOpenFailure(first, theirs, record.additionalData()), SealFailure::Kind::decryptFailed);

    // An empty plaintext is nonce and tag alone; a kind this version does not name is its text.
    const SealedCredentialRecord unknown{CredentialKind("vendor-x"), Date(), {}};
    const SealedCredentialBox empty =
        SealedCredentialBox::seal({}, sealPublic(mine), unknown.additionalData());
    EXPECT_EQ(empty.ciphertext.size(), 28u);
    EXPECT_TRUE(empty.open(mine, sealBytes("vendor-x")).empty());
}

TEST(SealedCredentialBox, EveryDamagedByteAndEveryWrongKeyLengthIsRefused) {
    const X25519PrivateKey mine = X25519PrivateKey::generate();
    const std::vector<std::uint8_t> aad = sealBytes("github-token");
    const SealedCredentialBox box = SealedCredentialBox::seal(sealBytes("ghp_x"), sealPublic(mine), aad);
    // The five-byte text gives 33 bytes to damage: 0 to 11 are the nonce, 12 to 16 the encrypted
    // text and 17 to 32 the tag. Flipping a single bit in any of them must be enough for a
    // refusal.
    for (std::size_t i = 0; i < box.ciphertext.size(); ++i) {
        SealedCredentialBox damaged = box;
        damaged.ciphertext[i] ^= 0x01;
        EXPECT_EQ(sealOpenFailure(damaged, mine, aad), SealFailure::Kind::decryptFailed) << "byte " << i;
    }
    SealedCredentialBox shortened = box;
    // 27 bytes is one too few for a nonce and a tag, so this box is too short even for an empty
    // plaintext.
    shortened.ciphertext.resize(27);
    EXPECT_EQ(sealOpenFailure(shortened, mine, aad), SealFailure::Kind::decryptFailed);

    // An X25519 public key is 32 bytes; the lengths tried are none at all and one to either side
    // of that.
    for (std::size_t length : {0u, 31u, 33u}) {
        // The inner handler checks the kind of failure and then throws again, because EXPECT_THROW
        // must still see the exception leave the statement. Without the rethrow the check would
        // report that nothing was thrown.
        EXPECT_THROW(
            try {
                SealedCredentialBox::seal(sealBytes("x"), std::vector<std::uint8_t>(length, 9), aad);
            } catch (const SealFailure& error) {
                EXPECT_EQ(error, SealFailure(SealFailure::Kind::malformedKey));
                throw;
            },
            SealFailure)
            << length;
    }
    SealedCredentialBox longKey = box;
    // A wrong key length is told apart from damage: it gives malformedKey, while a key of the
    // right length that doesn't fit the box gives decryptFailed.
    longKey.ephemeralPublicKey.push_back(0);
    EXPECT_EQ(sealOpenFailure(longKey, mine, aad), SealFailure::Kind::malformedKey);

    // A low-order ephemeral key gives the all-zero secret: the library refuses the agreement.
    SealedCredentialBox lowOrder = box;
    lowOrder.ephemeralPublicKey.assign(32, 0);
    EXPECT_EQ(sealOpenFailure(lowOrder, mine, aad), SealFailure::Kind::decryptFailed);
    // Sealing to such a key is a failure of the cryptography, passed up as it is.
    EXPECT_THROW(SealedCredentialBox::seal(sealBytes("x"), std::vector<std::uint8_t>(32, 0), aad),
                 CryptoError);
}

TEST(SealedCredentialCoding, EveryFieldIsRequired) {
    const X25519PrivateKey mine = X25519PrivateKey::generate();
    const SealedCredentialRecord record{
        CredentialKind::xaiAPIKey(), Date::fromReferenceSeconds(7.5),
        SealedCredentialBox::seal(sealBytes("k"), sealPublic(mine), sealBytes("xai-api-key"))};
    const SealedCredentialEnvelope envelope{{record}};
    EXPECT_EQ(throughBytes<SealedCredentialEnvelope>(toCBOR(envelope)), envelope);
    EXPECT_EQ(throughBytes<SealedCredentialEnvelope>(toCBOR(SealedCredentialEnvelope{})),
              SealedCredentialEnvelope{});
    EXPECT_EQ(keysOf(toCBOR(record)), (std::set<std::string>{"kind", "updatedAt", "box"}));
    for (const std::string key : {"kind", "updatedAt", "box"})
        EXPECT_THROW(fromCBOR<SealedCredentialRecord>(with(toCBOR(record), key, std::nullopt)), CodingError)
            << key;
    for (const std::string key : {"ephemeralPublicKey", "ciphertext"})
        EXPECT_THROW(fromCBOR<SealedCredentialBox>(with(toCBOR(record.box), key, std::nullopt)), CodingError)
            << key;
    // An envelope with no records is valid, as shown above, but its list must still be present; an
    // empty map is not read as an empty envelope.
    EXPECT_THROW(fromCBOR<SealedCredentialEnvelope>(CBORValue(CBORMap{})), CodingError);
}

// A project key opens only for the computer it was sealed to and only as the project it was
// sealed for; a box sealed for a credential kind never opens as a project key.
TEST(DavevaSealedProjectKey, OpensOnlyForItsComputerAndItsProject) {
    const X25519PrivateKey mine = X25519PrivateKey::generate();
    const X25519PrivateKey theirs = X25519PrivateKey::generate();
    const std::vector<std::uint8_t> key(32, 0x5a);
    const DavevaSealedProjectKey sealed =
        DavevaSealedProjectKey::seal(key, "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", sealPublic(mine));
    // The project identifier is given in lower case and kept in upper case, so one project has one
    // spelling wherever the identifier is compared or bound to a box.
    EXPECT_EQ(sealed.projectUUID, "6B1E2C3D-4F5A-4B6C-8D7E-9F0A1B2C3D4E");
    EXPECT_EQ(sealed.open(mine), key);
    EXPECT_EQ(throughBytes<DavevaProjectKeys>(toCBOR(DavevaProjectKeys{{sealed}})).keys.at(0).open(mine),
              key);

    DavevaSealedProjectKey moved = sealed;
    // Only the identifier beside the box changes, not the box itself. Opening still fails because
    // the additional data is formed from that identifier.
    moved.projectUUID = "0B1C2D3E-0000-4000-8000-000000000001";
    // The project, key bytes and recipient are all correct here; only the additional data differs,
    // so that alone must cause the refusal.
    const DavevaSealedProjectKey asCredential{
        sealed.projectUUID, SealedCredentialBox::seal(key, sealPublic(mine), sealBytes("github-token"))};
    // This box is authentic and bound to the right project, so decryption itself succeeds. It is
    // refused because it yields 31 bytes where a project key has 32, and that is reported as
    // decryptFailed as well.
    DavevaSealedProjectKey short_ = sealed;
    short_.box = SealedCredentialBox::seal(std::vector<std::uint8_t>(31, 1), sealPublic(mine),
                                           sealed.additionalData());
    // The rows hold references, so the keys and boxes they name must outlive the loop; all are
    // locals of this test.
    const struct {
        const char* name;
        const DavevaSealedProjectKey& box;
        const X25519PrivateKey& opener;
    } refused[] = {{"another computer's key", sealed, theirs},
                   {"moved to another project", moved, mine},
                   {"sealed as a credential", asCredential, mine},
                   {"not a key's length", short_, mine}};
    for (const auto& c : refused) {
        // ADD_FAILURE records the problem without ending the test, so the remaining cases still
        // run.
        try {
            c.box.open(c.opener);
            ADD_FAILURE() << c.name << " opened";
        } catch (const SealFailure& error) {
            EXPECT_EQ(error.kind(), SealFailure::Kind::decryptFailed) << c.name;
        }
    }

    // Bad arguments when sealing are the caller's error and give std::invalid_argument, not a
    // SealFailure. Both the project identifier and the 32-byte key length are checked.
    EXPECT_THROW(DavevaSealedProjectKey::seal(key, "not a project", sealPublic(mine)), std::invalid_argument);
    EXPECT_THROW(
        DavevaSealedProjectKey::seal(std::vector<std::uint8_t>(16, 1), sealed.projectUUID, sealPublic(mine)),
        std::invalid_argument);
    // A project that is no UUID never reaches the receiving computer's key files.
    EXPECT_THROW(fromCBOR<DavevaSealedProjectKey>(
                     with(toCBOR(sealed), "projectUUID", CBORValue(std::string("../keys")))),
                 CodingError);
}

// A key rotation opens only for its computer, and never as a project key (nor one the other way):
// the two boxes carry different additional data. Sent with no rotations, the keys message is the
// one an earlier build reads.
TEST(DavevaSealedKeyRotation, OpensOnlyForItsComputerAndNeverAsAProjectKey) {
    const X25519PrivateKey mine = X25519PrivateKey::generate();
    const X25519PrivateKey theirs = X25519PrivateKey::generate();
    // The payload is 60 bytes long, so a rotation is not held to the 32 bytes required of a
    // project key.
    const std::vector<std::uint8_t> wrapped(60, 0x3c);
    const DavevaSealedKeyRotation rotation =
        DavevaSealedKeyRotation::seal(wrapped, "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", sealPublic(mine));
    DavevaProjectKeys carried;
    carried.rotations.push_back(rotation);
    EXPECT_EQ(throughBytes<DavevaProjectKeys>(toCBOR(carried)).rotations.at(0).open(mine), wrapped);
    // The list of keys is written even when empty, while an empty list of rotations leaves its key
    // out of the map altogether.
    EXPECT_EQ(keysOf(toCBOR(DavevaProjectKeys{})), (std::set<std::string>{"keys"}));

    // The box is moved over unchanged together with its project identifier, so the recipient and
    // project still match and the type of record is what differs.
    const DavevaSealedProjectKey asKey{rotation.projectUUID, rotation.box};
    const DavevaSealedProjectKey key = DavevaSealedProjectKey::seal(std::vector<std::uint8_t>(32, 1),
                                                                    rotation.projectUUID, sealPublic(mine));
    const DavevaSealedKeyRotation asRotation{key.projectUUID, key.box};
    // Wrapping each attempt in a function lets records of different types share one check. The
    // lambdas capture by reference and run inside the loop, while the locals they use are still
    // alive.
    for (const auto& [name, open] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"another computer's key", [&] { rotation.open(theirs); }},
             {"a rotation opened as a project key", [&] { asKey.open(mine); }},
             {"a project key opened as a rotation", [&] { asRotation.open(mine); }}}) {
        try {
            open();
            ADD_FAILURE() << name << " opened";
        } catch (const SealFailure& error) {
            EXPECT_EQ(error.kind(), SealFailure::Kind::decryptFailed) << name;
        }
    }
}

// The scheme as another implementation builds it from its published primitives.
constexpr const char* pythonSealingScript = R"(
import sys, json
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
import os

job = json.load(open(sys.argv[1]))
label = job['label'].encode()
raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw

def key(shared, e, r):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=label, info=e + r).derive(shared)

if job['op'] == 'seal':
    recipient = bytes.fromhex(job['recipient'])
    eph = X25519PrivateKey.generate()
    e = eph.public_key().public_bytes(*raw)
    shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient))
    nonce = os.urandom(12)
    ct = ChaCha20Poly1305(key(shared, e, recipient)).encrypt(nonce, bytes.fromhex(job['plaintext']), job['aad'].encode())
    print(e.hex(), (nonce + ct).hex())
else:
    private = X25519PrivateKey.from_private_bytes(bytes.fromhex(job['private']))
    r = private.public_key().public_bytes(*raw)
    e = bytes.fromhex(job['ephemeral'])
    box = bytes.fromhex(job['ciphertext'])
    shared = private.exchange(X25519PublicKey.from_public_bytes(e))
    print(ChaCha20Poly1305(key(shared, e, r)).decrypt(box[:12], box[12:], job['aad'].encode()).hex())
)";

// The job is taken by value, so the label is added to a copy and the caller's object keeps its own
// fields. Passing the label in the job means the script holds no copy of its own that could drift
// from the C++ constant.
std::vector<std::uint8_t> sealJob(JSONObject job) {
    job.set("label", std::string(SealedCredentialBox::context));
    return sealBytes(JSONValue(std::move(job)).canonicalString());
}

// Both sides must agree on the key derivation: HKDF with SHA-256, the label as salt, and the
// ephemeral public key followed by the recipient's as info. Swapping those two keys would give
// another encryption key, and nothing would open in either direction.
TEST_F(CBORPeer, BoxesOpenAcrossImplementationsBothWays) {
    const X25519PrivateKey mine = X25519PrivateKey::generate();
    // The texts cover an empty secret, a short JSON one and one of 5000 bytes, which spans many
    // 64-byte cipher blocks.
    for (const std::string plaintext :
         {std::string(), std::string(R"({"tokens":{"refresh_token":"r"}})"), std::string(5000, 'k')}) {
        JSONObject seal;
        seal.set("op", "seal");
        seal.set("recipient", sealHex(sealPublic(mine)));
        seal.set("plaintext", sealHex(sealBytes(plaintext)));
        seal.set("aad", "codex-auth");
        const std::string sealed = runPython(pythonSealingScript, sealJob(seal));
        const auto space = sealed.find(' ');
        // An assertion is needed here because the substrings below depend on the position of the
        // space. A 32-byte key prints as 64 digits, so the space is expected at index 64.
        ASSERT_NE(space, std::string::npos) << sealed;
        const SealedCredentialBox box{sealUnhex(sealed.substr(0, space)),
                                      sealUnhex(sealed.substr(space + 1))};
        EXPECT_EQ(box.open(mine, sealBytes("codex-auth")), sealBytes(plaintext));
        EXPECT_EQ(sealOpenFailure(box, mine, sealBytes("claude-oauth")), SealFailure::Kind::decryptFailed);

        const SealedCredentialBox ours =
            SealedCredentialBox::seal(sealBytes(plaintext), sealPublic(mine), sealBytes("claude-oauth"));
        JSONObject open;
        open.set("op", "open");
        // The script gets the raw private key and works out the public key itself, since it needs
        // that for the info of the key derivation.
        const auto raw = mine.rawRepresentation();
        open.set("private", sealHex(raw));
        open.set("ephemeral", sealHex(ours.ephemeralPublicKey));
        open.set("ciphertext", sealHex(ours.ciphertext));
        open.set("aad", "claude-oauth");
        // The script prints the opened text as hex with a newline, so for the empty secret the
        // expected output is the newline alone.
        EXPECT_EQ(runPython(pythonSealingScript, sealJob(open)), sealHex(sealBytes(plaintext)) + "\n");
    }
}

TEST_F(CBORPeer, ReadsSealedEnvelopesCanonically) {
    // The short key and ciphertext could never open; encoding a box does not check their lengths,
    // and small arrays keep the expected text readable. The script prints both as lists of
    // numbers, and .75 has an exact binary form.
    const SealedCredentialRecord record{CredentialKind::openAIAPIKey(),
                                        Date::fromReferenceSeconds(760000000.75),
                                        SealedCredentialBox{{1, 2, 250}, {0, 24, 255}}};
    EXPECT_EQ(runPython(canonicalCBORScript, CBOREncoder().encode(SealedCredentialEnvelope{{record}})),
              "{\"records\": [{\"box\": {\"ciphertext\": [0, 24, 255], \"ephemeralPublicKey\": [1, 2, 250]}, "
              "\"kind\": \"openai-api-key\", \"updatedAt\": 760000000.75}]}\n");
}

} // namespace
} // namespace morvane
