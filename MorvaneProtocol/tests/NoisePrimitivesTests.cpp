/*
 * Checks the cipher state, key schedule and X25519 agreement beneath a Noise handshake, one
 * primitive per test. Most cipher tests build a sender and a receiver from the same fill byte, so
 * both hold one key and start at counter 0. Frames then pass from one to the other, and the
 * counter is read as the witness of what succeeded. Order matters within such a test, since each
 * success moves the counter that the next frame needs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MorvaneProtocol/NoisePrimitives.h"
#include "NoiseTestSupport.h"

using namespace morvane;

namespace {

// Runs the body and hands back the kind of the NoiseError it throws, so a test can compare kinds
// with EXPECT_EQ. When nothing is thrown, ADD_FAILURE marks the test failed and the returned kind
// only lets it carry on. An exception of another type is not caught here and ends the test.
NoiseError::Kind noiseKindOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const NoiseError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no NoiseError";
    return NoiseError::Kind::unexpectedToken;
}

CipherState keyedCipher(std::uint8_t fill) {
    CipherState cipher;
    // The key is optional, so it must be given a value before the arrow below may reach into it.
    cipher.key = NoiseKey{};
    cipher.key->fill(fill);
    return cipher;
}

const std::vector<std::uint8_t> primitivesMessage = {'h', 'e', 'l', 'l', 'o'};

} // namespace

// The nonce is 12 bytes, hence 24 hex digits. For 0x0102030405060708 the lowest byte 08 comes
// first after the four zero bytes.
TEST(NoisePrimitives, NonceIsFourZeroBytesThenTheCounterLittleEndian) {
    const struct {
        std::uint64_t counter;
        std::string hex;
    } cases[] = {
        {0, "000000000000000000000000"},
        {1, "000000000100000000000000"},
        {0x0102030405060708, "000000000807060504030201"},
        {CipherState::maxNonce - 1, "00000000feffffffffffffff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(noiseHexText(CipherState::noiseNonce(c.counter)), c.hex) << c.counter;
}

// The bytes themselves are checked against published vectors and a live peer elsewhere; here
// the counter and the failure rules.
TEST(NoisePrimitives, EncryptAddsTheTagAndCountsOnlySuccesses) {
    CipherState sender = keyedCipher(7), receiver = keyedCipher(7);
    const std::vector<std::uint8_t> ad = {1, 2, 3};
    const auto first = sender.encrypt(ad, primitivesMessage);
    EXPECT_EQ(first.size(), primitivesMessage.size() + CipherState::tagSize);
    EXPECT_EQ(sender.nonce, 1u);
    // Same key, data and plaintext as before, so the counter going from 0 to 1 is the only thing
    // that can change the ciphertext.
    const auto second = sender.encrypt(ad, primitivesMessage);
    EXPECT_NE(first, second) << "each counter gives another ciphertext";

    // Wrong associated data, altered bytes, a frame from the future and a short frame all fail
    // without moving the counter; the genuine frame still opens afterwards.
    EXPECT_EQ(noiseKindOf([&] { receiver.decrypt({}, first); }), NoiseError::Kind::decryptFailed);
    auto tampered = first;
    tampered[0] ^= 0x01;
    EXPECT_EQ(noiseKindOf([&] { receiver.decrypt(ad, tampered); }), NoiseError::Kind::decryptFailed);
    // The second frame was sealed at counter 1 while the receiver still stands at 0, so its tag
    // does not verify.
    EXPECT_EQ(noiseKindOf([&] { receiver.decrypt(ad, second); }), NoiseError::Kind::decryptFailed);
    // Fifteen bytes are one short of a tag, so the length is reported instead of a failed
    // decryption.
    EXPECT_EQ(noiseKindOf([&] { receiver.decrypt(ad, std::vector<std::uint8_t>(15)); }),
              NoiseError::Kind::messageTooShort);
    EXPECT_EQ(receiver.nonce, 0u);
    // This opens only because the four failures above left the counter at 0. The next line then
    // needs it at 1.
    EXPECT_EQ(receiver.decrypt(ad, first), primitivesMessage);
    EXPECT_EQ(receiver.decrypt(ad, second), primitivesMessage);
    EXPECT_EQ(receiver.nonce, 2u);

    // A fresh state at counter 0 with the right associated data, so the key is the only
    // difference.
    CipherState wrongKey = keyedCipher(8);
    EXPECT_EQ(noiseKindOf([&] { wrongKey.decrypt(ad, first); }), NoiseError::Kind::decryptFailed);
}

TEST(NoisePrimitives, EmptyPlaintextIsJustTheTag) {
    CipherState sender = keyedCipher(1), receiver = keyedCipher(1);
    const auto sealed = sender.encrypt({}, {});
    EXPECT_EQ(sealed.size(), CipherState::tagSize);
    EXPECT_TRUE(receiver.decrypt({}, sealed).empty());
}

// A frame sealed or opened in the caller's own buffer is the ciphertext and plaintext of the
// copying forms, byte for byte, tag included; a bad tag fails it the same way, and the buffer
// the cipher works in is also the one it reads from.
TEST(NoisePrimitives, SealingAndOpeningInTheCallersBufferMatchTheCopyingForms) {
    // One key for all three: the copying and owning states seal the same messages in step, which
    // keeps their counters equal and their frames comparable. The receiver opens what the owning
    // state sealed.
    CipherState copying = keyedCipher(3), owning = keyedCipher(3), receiver = keyedCipher(3);
    const std::vector<std::uint8_t> ad = {9, 8};
    // Size 0 leaves a frame that is the tag alone, and 70,000 is more than a 16-bit length could
    // express.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}}) {
        std::vector<std::uint8_t> message(size);
        for (std::size_t i = 0; i < size; ++i)
            message[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const std::vector<std::uint8_t> expected = copying.encrypt(ad, message);
        // The temporary copy is an rvalue, which selects the form that takes over the buffer and
        // leaves the message intact for the comparison below.
        std::vector<std::uint8_t> sealed = owning.encrypt(ad, std::vector<std::uint8_t>(message));
        EXPECT_EQ(sealed, expected) << size;

        std::vector<std::uint8_t> tampered = sealed;
        // The last byte belongs to the tag, so this alters the frame even when the message is
        // empty.
        tampered.back() ^= 0x01;
        EXPECT_EQ(noiseKindOf([&] { receiver.decrypt(ad, std::move(tampered)); }),
                  NoiseError::Kind::decryptFailed)
            << size;
        EXPECT_EQ(noiseKindOf([&] { receiver.decrypt(ad, std::vector<std::uint8_t>(15)); }),
                  NoiseError::Kind::messageTooShort)
            << size;
        // Comes after two refused frames, so it also shows that neither moved the counter. The
        // sealed buffer is given away here and must not be read again.
        EXPECT_EQ(receiver.decrypt(ad, std::move(sealed)), message) << size;
    }
    // One success for each of the three sizes; the receiver's six refusals add nothing.
    EXPECT_EQ(owning.nonce, 3u);
    EXPECT_EQ(receiver.nonce, 3u);

    CipherState keyless;
    EXPECT_EQ(keyless.encrypt({}, std::vector<std::uint8_t>(primitivesMessage)), primitivesMessage);
    EXPECT_EQ(keyless.decrypt({}, std::vector<std::uint8_t>(primitivesMessage)), primitivesMessage);
    EXPECT_EQ(keyless.nonce, 0u);
}

TEST(NoisePrimitives, WithoutAKeyDataPassesThroughAndNothingCounts) {
    CipherState cipher;
    EXPECT_EQ(cipher.encrypt({}, primitivesMessage), primitivesMessage);
    EXPECT_EQ(cipher.decrypt({}, primitivesMessage), primitivesMessage);
    EXPECT_EQ(cipher.nonce, 0u);
}

TEST(NoisePrimitives, TheLastCounterValueIsNeverUsed) {
    CipherState sender = keyedCipher(3), receiver = keyedCipher(3);
    // Tests the upper edge without sealing 2^64 frames: both sides start at the last usable
    // counter, and one success takes each to maxNonce.
    sender.nonce = CipherState::maxNonce - 1;
    receiver.nonce = CipherState::maxNonce - 1;
    const auto last = sender.encrypt({}, primitivesMessage);
    EXPECT_EQ(receiver.decrypt({}, last), primitivesMessage);
    EXPECT_EQ(noiseKindOf([&] { sender.encrypt({}, primitivesMessage); }), NoiseError::Kind::nonceExhausted);
    // The receiver reports exhaustion and not a failed decryption, although this frame was sealed
    // under an earlier counter.
    EXPECT_EQ(noiseKindOf([&] { receiver.decrypt({}, last); }), NoiseError::Kind::nonceExhausted);
    // A refused call leaves the counter at maxNonce. Wrapping to 0 would repeat nonces under the
    // same key.
    EXPECT_EQ(sender.nonce, CipherState::maxNonce);
}

TEST(NoisePrimitives, ProtocolNamesOfUpTo32BytesArePaddedLongerOnesHashed) {
    // This name is exactly 32 bytes long, so it fills h with neither padding nor hashing.
    const SymmetricState ik("Noise_IK_25519_ChaChaPoly_SHA256");
    EXPECT_EQ(std::string(ik.h.begin(), ik.h.end()), "Noise_IK_25519_ChaChaPoly_SHA256");
    EXPECT_EQ(ik.ck, ik.h);
    EXPECT_FALSE(ik.cipher.key);

    const SymmetricState xx("Noise_XXpsk0_25519_ChaChaPoly_SHA256");
    // SHA-256 of the 36 ASCII bytes (printf -n ... | sha256sum).
    EXPECT_EQ(noiseHexText(xx.h), "70f75eb8bfd515ebbbe68fb117161278520d7300d88fd809eb416caecec60339");
    EXPECT_EQ(xx.ck, xx.h);

    // Eight bytes of name leave 24 zero bytes, which are the 48 zeros in the expected text.
    const SymmetricState shortName("Noise_NN");
    EXPECT_EQ(noiseHexText(shortName.h),
              noiseHexText(std::vector<std::uint8_t>{'N', 'o', 'i', 's', 'e', '_', 'N', 'N'}) +
                  std::string(48, '0'));
}

// HKDF makes its outputs one after another, so asking for a third must not change the first two.
TEST(NoisePrimitives, HkdfTwoOutputsArePrefixOfThree) {
    const std::vector<std::uint8_t> ck(32, 0x11), ikm = {1, 2, 3, 4, 5};
    const auto two = SymmetricState::hkdf(ck, ikm, 2);
    const auto three = SymmetricState::hkdf(ck, ikm, 3);
    ASSERT_EQ(two.size(), 2u);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(two[0], three[0]);
    EXPECT_EQ(two[1], three[1]);
    EXPECT_NE(three[1], three[2]);
    EXPECT_NE(SymmetricState::hkdf(ck, {}, 2)[0], two[0]) << "the input key material matters";
}

TEST(NoisePrimitives, AgreementIsSymmetricAndRefusesBadPublicKeys) {
    const auto a = X25519PrivateKey::generate(), b = X25519PrivateKey::generate();
    EXPECT_EQ(NoiseDH::agree(a, b.publicKey()), NoiseDH::agree(b, a.publicKey()));

    // One key is a byte too short. The other has the right length and must be refused for its
    // value.
    const std::vector<std::uint8_t> shortKey(31, 9), lowOrder(32, 0);
    EXPECT_THROW(NoiseDH::agree(a, shortKey), CryptoError);
    // The all-zero point gives the all-zero secret, which must never key a cipher.
    EXPECT_THROW(NoiseDH::agree(a, lowOrder), CryptoError);
}

TEST(NoisePrimitives, RawKeysRoundTrip) {
    const auto key = X25519PrivateKey::generate();
    const auto raw = key.rawRepresentation();
    const auto again = X25519PrivateKey::fromRaw(raw);
    // The public key is derived from the private one, so equal public keys show that the raw bytes
    // came back intact.
    EXPECT_EQ(again.publicKey(), key.publicKey());
    // One byte too few here and one too many below: a raw key of the wrong length is refused, not
    // cut or padded.
    EXPECT_THROW(X25519PrivateKey::fromRaw(std::vector<std::uint8_t>(31)), CryptoError);
    EXPECT_THROW(Ed25519PrivateKey::fromRaw(std::vector<std::uint8_t>(33)), CryptoError);
}
