/*
 * Encrypts a short message to the holder of an X25519 key and opens it again. Sealing makes a
 * one-time key pair, agrees a shared secret with the recipient's public key, derives a cipher key
 * from it with HKDF and encrypts with ChaCha20-Poly1305. Opening repeats the agreement from the
 * other side, using the ephemeral public key that travels in the box, and so reaches the same
 * cipher key. Both directions share the same helpers, which report failure as false or null; seal
 * and open turn that into exceptions.
 */
#include "MorvaneProtocol/SealedCredential.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace morvane {
namespace {

using SealFailure = SealedCredentialBox::SealedCredentialError;

constexpr std::size_t sealKeySize = 32;
// The three parts of a ciphertext lie in the order nonce, encrypted bytes, tag; seal and open both
// compute their offsets from these sizes.
constexpr std::size_t sealNonceSize = 12;
constexpr std::size_t sealTagSize = 16;

// Lets a unique_ptr release the key through OpenSSL, which owns the allocation.
struct SealPKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using SealPKey = std::unique_ptr<EVP_PKEY, SealPKeyFree>;

// A key that is wiped when it goes.
struct SealSecret {
    std::array<std::uint8_t, sealKeySize> bytes{};
    ~SealSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The raw X25519 public key, or none for any other length.
SealPKey sealPublicKey(std::span<const std::uint8_t> raw) {
    if (raw.size() != X25519PrivateKey::rawSize) return nullptr;
    return SealPKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
}

// X25519 of the two keys; none when the library refuses (an all-zero, low-order result).
bool sealAgree(EVP_PKEY* privateKey, EVP_PKEY* publicKey, SealSecret& shared) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(privateKey, nullptr),
                                                                    EVP_PKEY_CTX_free);
    // Goes in as the room available and comes back as the number of bytes written, which is why it
    // is compared again at the end.
    std::size_t length = shared.bytes.size();
    // The chain stops at the first step that fails, so no call runs on a context that an earlier
    // one left unprepared.
    return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
           EVP_PKEY_derive_set_peer(ctx.get(), publicKey) == 1 &&
           EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &length) == 1 && length == shared.bytes.size();
}

// HKDF-SHA256 of the shared secret, salted with the scheme's label, over both public keys.
bool sealDerive(const SealSecret& shared, std::span<const std::uint8_t> ephemeral,
                std::span<const std::uint8_t> recipient, SealSecret& key) {
    // The order is part of the format: ephemeral key first, then the recipient's. Both sides must
    // pass them this way round, or they derive different keys and the tag check fails.
    std::vector<std::uint8_t> info(ephemeral.begin(), ephemeral.end());
    info.insert(info.end(), recipient.begin(), recipient.end());
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    if (!kdf) return false;
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    if (!ctx) return false;
    char digest[] = "SHA256";
    // Changing the label changes every derived key, so boxes sealed under the former one no longer
    // open.
    std::string salt(SealedCredentialBox::context);
    // These entries hold pointers, not copies, so digest, salt, info and the shared secret must
    // outlive the derive call. The const_cast only satisfies the parameter type; the secret is an
    // input here.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(shared.bytes.data()),
                                          shared.bytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(ctx.get(), key.bytes.data(), key.bytes.size(), params) == 1;
}

using SealCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// ChaCha20-Poly1305 of one message in either direction; `tag` is written when sealing and checked
// when opening. False for any failure, authentication included.
bool sealCipher(bool encrypt, const SealSecret& key, const std::uint8_t* nonce,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out,
                std::uint8_t* tag) {
    SealCipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, sealNonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce, encrypt) != 1)
        return false;
    // A null output marks these bytes as additional data: they are authenticated but not
    // encrypted, and they must go in before the message. Opening needs exactly the same bytes as
    // sealing.
    if (!aad.empty() &&
        EVP_CipherUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &length, in.data(), static_cast<int>(in.size())) != 1)
        return false;
    // When opening, the expected tag has to be in place before the final step, which is where it
    // is compared.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, sealTagSize, tag) != 1)
        return false;
    // A stream cipher has no last block to write out, so this only gives the final call somewhere
    // to point.
    std::uint8_t rest[16];
    if (EVP_CipherFinal_ex(ctx.get(), rest, &length) != 1) return false;
    // The tag exists only after the final step, so sealing reads it last.
    return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, sealTagSize, tag) == 1;
}

} // namespace

SealedCredentialBox SealedCredentialBox::seal(std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> recipient,
                                              std::span<const std::uint8_t> additionalData) {
    const SealPKey recipientKey = sealPublicKey(recipient);
    // A recipient key of the wrong length is the caller's input error and gets its own kind; the
    // later failures in seal are raised as CryptoError.
    if (!recipientKey) throw SealFailure(SealFailure::Kind::malformedKey);

    // A new pair for each box gives each box its own shared secret. The private half is not stored
    // in the box, so the sender cannot reopen it from the box alone.
    const X25519PrivateKey ephemeral = X25519PrivateKey::generate();
    SealSecret shared;
    if (!sealAgree(ephemeral.handle(), recipientKey.get(), shared))
        throw CryptoError("X25519 key agreement failed");
    SealSecret key;
    if (!sealDerive(shared, ephemeral.publicKey(), recipient, key)) throw CryptoError("HKDF-SHA256 failed");

    SealedCredentialBox box;
    box.ephemeralPublicKey.assign(ephemeral.publicKey().begin(), ephemeral.publicKey().end());
    // Sized once for all three parts, so the pointers taken below stay valid. A plaintext of 5
    // bytes gives 12 + 5 + 16 = 33.
    box.ciphertext.resize(sealNonceSize + plaintext.size() + sealTagSize);
    std::uint8_t* nonce = box.ciphertext.data();
    if (RAND_bytes(nonce, sealNonceSize) != 1) throw CryptoError("no random nonce");
    if (!sealCipher(true, key, nonce, additionalData, plaintext, nonce + sealNonceSize,
                    nonce + sealNonceSize + plaintext.size()))
        throw CryptoError("ChaCha20-Poly1305 sealing failed");
    return box;
}

std::vector<std::uint8_t> SealedCredentialBox::open(const X25519PrivateKey& privateKey,
                                                    std::span<const std::uint8_t> additionalData) const {
    const SealPKey ephemeralKey = sealPublicKey(ephemeralPublicKey);
    if (!ephemeralKey) throw SealFailure(SealFailure::Kind::malformedKey);

    SealSecret shared;
    // Unlike seal, open reports a failed agreement or derivation as decryptFailed, the same kind
    // as a wrong tag, so callers cannot tell these cases apart.
    if (!sealAgree(privateKey.handle(), ephemeralKey.get(), shared))
        throw SealFailure(SealFailure::Kind::decryptFailed);
    SealSecret key;
    // The own public key takes the recipient's place here, which rebuilds the same info bytes that
    // seal used.
    if (!sealDerive(shared, ephemeralPublicKey, privateKey.publicKey(), key))
        throw SealFailure(SealFailure::Kind::decryptFailed);
    // This must precede the subtraction below, which is unsigned and would wrap for anything under
    // 28 bytes. Exactly 28 is valid and stands for an empty plaintext.
    if (ciphertext.size() < sealNonceSize + sealTagSize) throw SealFailure(SealFailure::Kind::decryptFailed);

    const std::size_t length = ciphertext.size() - sealNonceSize - sealTagSize;
    std::vector<std::uint8_t> plaintext(length);
    // Copied because the cipher call takes a pointer to mutable bytes, while the ciphertext is
    // const in this method.
    std::array<std::uint8_t, sealTagSize> tag{};
    std::copy(ciphertext.end() - sealTagSize, ciphertext.end(), tag.begin());
    if (!sealCipher(false, key, ciphertext.data(), additionalData,
                    std::span<const std::uint8_t>(ciphertext.data() + sealNonceSize, length),
                    plaintext.data(), tag.data())) {
        // Decryption writes its output before the tag is checked, so on failure the buffer may
        // hold unauthenticated bytes; they are wiped and not returned.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        throw SealFailure(SealFailure::Kind::decryptFailed);
    }
    return plaintext;
}

} // namespace morvane
