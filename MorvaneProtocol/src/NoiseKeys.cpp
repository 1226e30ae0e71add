/*
 * Wraps OpenSSL's X25519 and Ed25519 private keys and turns OpenSSL failures into CryptoError.
 * Both classes start from generate() or fromRaw(), and either route ends in the constructor, which
 * reads the public half out once and keeps it. The OpenSSL key itself is held by reference count.
 */
#include "MorvaneProtocol/NoiseKeys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "NoiseCrypto.h"

namespace morvane {

namespace noisecrypto {

// Takes the oldest queued error as the reason and drops the rest, so a later failure on this
// thread doesn't report a stale one. With an empty queue the text is just what.
void fail(const char* what) {
    std::string text = what;
    if (const unsigned long code = ERR_get_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    throw CryptoError(text);
}

namespace {

struct PKeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Takes over the caller's reference; the last shared_ptr to go frees the key.
std::shared_ptr<evp_pkey_st> ownKey(EVP_PKEY* key) {
    return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

// A keygen context per thread and algorithm: EVP_PKEY_Q_keygen fetches the algorithm anew each
// time, which a handshake's ephemeral key would pay on every connection.
std::shared_ptr<evp_pkey_st> generateKey(const char* algorithm,
                                         std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>& ctx) {
    // algorithm counts only while ctx is empty; afterwards the context decides the key type.
    if (!ctx) {
        ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
            // A half-made context is dropped, so the next call starts afresh instead of generating
            // with it.
            ctx.reset();
            fail("cannot set up key generation");
        }
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0) fail("key generation failed");
    return ownKey(key);
}

// One context per algorithm, since a filled one can't switch; thread_local because two threads
// must not use an EVP_PKEY_CTX at once.
thread_local std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> x25519KeygenContext;
thread_local std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ed25519KeygenContext;

std::shared_ptr<evp_pkey_st> importPrivate(const char* algorithm, std::span<const std::uint8_t> raw,
                                           std::size_t size) {
    if (raw.size() != size) throw CryptoError(std::string("a raw ") + algorithm + " private key is 32 bytes");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(nullptr, algorithm, nullptr, raw.data(), raw.size());
    if (!key) fail("cannot read the private key");
    return ownKey(key);
}

std::array<std::uint8_t, 32> rawPublic(evp_pkey_st* key) {
    std::array<std::uint8_t, 32> out{};
    std::size_t length = out.size();
    // length goes in as the buffer size and comes back as the bytes written; anything but 32 is an
    // error.
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) <= 0 || length != out.size())
        fail("cannot read the public key");
    return out;
}

std::array<std::uint8_t, 32> rawPrivate(evp_pkey_st* key) {
    std::array<std::uint8_t, 32> out{};
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_private_key(key, out.data(), &length) <= 0 || length != out.size())
        fail("cannot read the private key");
    return out;
}

} // namespace

} // namespace noisecrypto

// public_ is read from key_, so key_ has to be declared first in the class: members are
// initialised in that order.
X25519PrivateKey::X25519PrivateKey(std::shared_ptr<evp_pkey_st> key)
    : key_(std::move(key)), public_(noisecrypto::rawPublic(key_.get())) {}

X25519PrivateKey X25519PrivateKey::generate() {
    return X25519PrivateKey(noisecrypto::generateKey("X25519", noisecrypto::x25519KeygenContext));
}

X25519PrivateKey X25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw) {
    return X25519PrivateKey(noisecrypto::importPrivate("X25519", raw, rawSize));
}

// Gives the 32 bytes that fromRaw() turns back into the same key.
std::array<std::uint8_t, 32> X25519PrivateKey::rawRepresentation() const {
    return noisecrypto::rawPrivate(key_.get());
}

Ed25519PrivateKey::Ed25519PrivateKey(std::shared_ptr<evp_pkey_st> key)
    : key_(std::move(key)), public_(noisecrypto::rawPublic(key_.get())) {}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
    return Ed25519PrivateKey(noisecrypto::generateKey("ED25519", noisecrypto::ed25519KeygenContext));
}

Ed25519PrivateKey Ed25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw) {
    return Ed25519PrivateKey(noisecrypto::importPrivate("ED25519", raw, rawSize));
}

std::array<std::uint8_t, 32> Ed25519PrivateKey::rawRepresentation() const {
    return noisecrypto::rawPrivate(key_.get());
}

std::array<std::uint8_t, Ed25519PrivateKey::signatureSize>
Ed25519PrivateKey::sign(std::span<const std::uint8_t> data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes the message itself, so no digest is named and the whole message goes into one
    // EVP_DigestSign call with no update step.
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) <= 0)
        noisecrypto::fail("cannot set up signing");
    std::array<std::uint8_t, signatureSize> signature{};
    std::size_t length = signature.size();
    // A null message pointer with length 0 is read by some providers as a size query.
    static const std::uint8_t none = 0;
    const std::uint8_t* message = data.empty() ? &none : data.data();
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message, data.size()) <= 0 ||
        length != signature.size())
        noisecrypto::fail("signing failed");
    return signature;
}

} // namespace morvane
