/*
 * Holds a device's X25519 static key and Ed25519 signing key, and derives identifiers, raw exports
 * and signatures from them. An identity is either generated or rebuilt from a raw export, whose
 * layout exportRaw() and importingRaw() must share. The identifiers and signature checks work on
 * key bytes passed in as arguments, so they serve a peer's public keys as well as this device's
 * own.
 */
#include "MorvaneProtocol/DeviceIdentity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "NoiseCrypto.h"

namespace morvane {

namespace noisecrypto {

namespace {

// The count is in digest bytes, not characters, and must not exceed the 32 bytes of a SHA-256
// digest. Each byte gives two lowercase digits, high half first: 0xa7 becomes "a7".
std::string hexOfDigestPrefix(std::span<const std::uint8_t> data, std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    const NoiseKey digest = sha256(data);
    std::string out;
    out.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0x0f]);
    }
    return out;
}

} // namespace

} // namespace noisecrypto

const char* SecureChannelError::what() const noexcept {
    switch (kind_) {
    case Kind::badIdentityBlob:
        return "bad identity blob";
    case Kind::handshakeIncomplete:
        return "handshake incomplete";
    case Kind::notEstablished:
        return "secure channel not established";
    }
    return "secure channel error";
}

DeviceIdentity::DeviceIdentity(X25519PrivateKey staticKey, Ed25519PrivateKey signingKey)
    : staticKey_(std::move(staticKey)), signingKey_(std::move(signingKey)) {}

DeviceIdentity DeviceIdentity::generate() {
    return DeviceIdentity(X25519PrivateKey::generate(), Ed25519PrivateKey::generate());
}

DeviceIdentity DeviceIdentity::importingRaw(std::span<const std::uint8_t> raw) {
    // Checked before slicing, because first(32) and subspan(32) are undefined on a shorter span.
    if (raw.size() != rawExportSize) throw SecureChannelError(SecureChannelError::Kind::badIdentityBlob);
    // The static key comes first and the signing key takes the rest, matching the order
    // exportRaw() writes.
    return DeviceIdentity(X25519PrivateKey::fromRaw(raw.first(32)),
                          Ed25519PrivateKey::fromRaw(raw.subspan(32)));
}

std::vector<std::uint8_t> DeviceIdentity::staticPublicKey() const {
    const auto& key = staticKey_.publicKey();
    return {key.begin(), key.end()};
}

std::vector<std::uint8_t> DeviceIdentity::signingPublicKey() const {
    const auto& key = signingKey_.publicKey();
    return {key.begin(), key.end()};
}

std::string DeviceIdentity::hostID(std::span<const std::uint8_t> staticKey) {
    // Uses the whole digest, giving 64 characters.
    return noisecrypto::hexOfDigestPrefix(staticKey, 32);
}

std::string DeviceIdentity::fingerprint(std::span<const std::uint8_t> staticKey) {
    // Eight digest bytes give 16 characters, which are also the first 16 of hostID() for the same
    // key.
    return noisecrypto::hexOfDigestPrefix(staticKey, 8);
}

std::vector<std::uint8_t> DeviceIdentity::exportRaw() const {
    auto staticRaw = staticKey_.rawRepresentation();
    auto signingRaw = signingKey_.rawRepresentation();
    std::vector<std::uint8_t> out;
    // Reserving up front keeps the inserts from reallocating, which would leave private key bytes
    // behind in freed memory.
    out.reserve(rawExportSize);
    out.insert(out.end(), staticRaw.begin(), staticRaw.end());
    out.insert(out.end(), signingRaw.begin(), signingRaw.end());
    // Wipes only the temporaries; the returned vector still holds both private keys, and clearing
    // it falls to the caller.
    OPENSSL_cleanse(staticRaw.data(), staticRaw.size());
    OPENSSL_cleanse(signingRaw.data(), signingRaw.size());
    return out;
}

std::array<std::uint8_t, 64> DeviceIdentity::sign(std::span<const std::uint8_t> data) const {
    return signingKey_.sign(data);
}

bool DeviceIdentity::verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> publicKey) {
    // A key of the wrong length gives false, as does any OpenSSL failure below, rather than an
    // exception.
    if (publicKey.size() != Ed25519PrivateKey::rawSize) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, publicKey.data(), publicKey.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // An empty span may have a null data pointer, so empty input is passed as this byte's address
    // with length zero.
    static const std::uint8_t none = 0;
    const bool valid =
        key && ctx &&
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) > 0 &&
        EVP_DigestVerify(ctx.get(), signature.empty() ? &none : signature.data(), signature.size(),
                         data.empty() ? &none : data.data(), data.size()) == 1;
    // A refused signature leaves its reason on the thread's error queue; nobody reads it.
    ERR_clear_error();
    return valid;
}

} // namespace morvane
