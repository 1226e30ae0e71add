#include "MorvaneCore/Daveva/DavevaCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace morvane {
namespace {

using DavevaCryptoCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using DavevaCryptoKey = std::array<std::uint8_t, DavevaCrypto::keySize>;

// OpenSSL reads a null input pointer as "no input" only in some paths; never hand it one.
const std::uint8_t* davevaCryptoBytesOf(std::span<const std::uint8_t> data) {
    static const std::uint8_t none = 0;
    return data.empty() ? &none : data.data();
}

DavevaCryptoKey davevaCryptoDerive(const DavevaCrypto::ProjectKey& projectKey, std::string_view label) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(
        kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
    if (!context) throw std::runtime_error("HKDF is not available");
    char digest[] = "SHA256";
    DavevaCryptoKey material = projectKey.bytes();
    // No salt: OpenSSL then extracts with a block of zero bytes, exactly as RFC 5869 prescribes.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, material.data(), material.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
        OSSL_PARAM_construct_end(),
    };
    DavevaCryptoKey key{};
    const int derived = EVP_KDF_derive(context.get(), key.data(), key.size(), params);
    OPENSSL_cleanse(material.data(), material.size());
    if (derived != 1) throw std::runtime_error("HKDF-SHA256 failed");
    return key;
}

std::array<std::uint8_t, DavevaCrypto::nonceSize> davevaCryptoNonce(const DavevaCryptoKey& sivKey,
                                                                    std::span<const std::uint8_t> plaintext) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
        mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
    std::size_t length = 0;
    if (!context || EVP_MAC_init(context.get(), sivKey.data(), sivKey.size(), params) != 1 ||
        EVP_MAC_update(context.get(), davevaCryptoBytesOf(plaintext), plaintext.size()) != 1 ||
        EVP_MAC_final(context.get(), full.data(), &length, full.size()) != 1 || length != 32)
        throw std::runtime_error("HMAC-SHA256 failed");
    std::array<std::uint8_t, DavevaCrypto::nonceSize> nonce{};
    std::copy_n(full.begin(), nonce.size(), nonce.begin());
    return nonce;
}

// AES-256-GCM without additional data, in either direction. `tag` is written when sealing and
// checked when opening; false for any failure, a tag that does not verify included.
bool davevaCryptoGCM(bool encrypt, const DavevaCryptoKey& key, const std::uint8_t* nonce,
                     std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag) {
    DavevaCryptoCipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, DavevaCrypto::nonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce, encrypt) != 1)
        return false;
    // A shard is at most 2 MiB, far below the int that OpenSSL counts in; a caller with more is
    // cut into int-sized updates anyway.
    std::size_t done = 0;
    while (done < in.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(in.size() - done, 1u << 30));
        if (EVP_CipherUpdate(context.get(), out + done, &length, in.data() + done, chunk) != 1) return false;
        done += static_cast<std::size_t>(chunk);
    }
    if (!encrypt &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, DavevaCrypto::tagSize, tag) != 1)
        return false;
    std::uint8_t rest[16];
    if (EVP_CipherFinal_ex(context.get(), rest, &length) != 1) return false;
    return !encrypt ||
           EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, DavevaCrypto::tagSize, tag) == 1;
}

} // namespace

const char* DavevaCryptoError::what() const noexcept {
    struct Names {
        const char* operator()(const InvalidKeyLength&) const { return "invalidKeyLength"; }
        const char* operator()(const MalformedBlob&) const { return "malformedBlob"; }
        const char* operator()(const IntegrityFailure&) const { return "integrityFailure"; }
    };
    return std::visit(Names{}, case_);
}

DavevaCrypto::ProjectKey::ProjectKey(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != keySize) throw DavevaCryptoError(DavevaCryptoError::InvalidKeyLength{bytes.size()});
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

DavevaCrypto::ProjectKey DavevaCrypto::ProjectKey::random() {
    std::array<std::uint8_t, keySize> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the secure random generator failed");
    ProjectKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

DavevaCrypto::DavevaCrypto(const ProjectKey& projectKey)
    : encKey_(davevaCryptoDerive(projectKey, encryptionLabel)),
      sivKey_(davevaCryptoDerive(projectKey, nonceLabel)) {}

DavevaCrypto::DavevaCrypto(const KeyRing& ring) : DavevaCrypto(ring.sealing) {
    otherEncKeys_.reserve(ring.alsoOpens.size());
    for (const ProjectKey& other : ring.alsoOpens)
        if (!(other == ring.sealing)) otherEncKeys_.push_back(davevaCryptoDerive(other, encryptionLabel));
}

DavevaCrypto::~DavevaCrypto() {
    OPENSSL_cleanse(encKey_.data(), encKey_.size());
    OPENSSL_cleanse(sivKey_.data(), sivKey_.size());
    for (auto& other : otherEncKeys_)
        OPENSSL_cleanse(other.data(), other.size());
}

DavevaCrypto::Sealed DavevaCrypto::seal(std::span<const std::uint8_t> plaintext) const {
    const auto nonce = davevaCryptoNonce(sivKey_, plaintext);
    // One allocation of the final size: nonce, ciphertext and tag are written in place.
    std::vector<std::uint8_t> blob(overhead + plaintext.size());
    std::copy(nonce.begin(), nonce.end(), blob.begin());
    std::uint8_t* const body = blob.data() + nonceSize;
    if (!davevaCryptoGCM(true, encKey_, nonce.data(), plaintext, body, body + plaintext.size()))
        throw std::runtime_error("AES-256-GCM sealing failed");
    std::string id = blobID(blob);
    return Sealed{std::move(id), std::move(blob)};
}

std::vector<std::uint8_t> DavevaCrypto::open(std::span<const std::uint8_t> blob) const {
    if (blob.size() < overhead) throw DavevaCryptoError(DavevaCryptoError::MalformedBlob{});
    const std::span<const std::uint8_t> ciphertext = blob.subspan(nonceSize, blob.size() - overhead);
    std::array<std::uint8_t, tagSize> tag{};
    std::copy(blob.end() - tagSize, blob.end(), tag.begin());
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    // The tag is the only integrity check: the nonce is not recomputed from the plaintext.
    if (davevaCryptoGCM(false, encKey_, blob.data(), ciphertext, plaintext.data(), tag.data()))
        return plaintext;
    for (const DavevaCryptoKey& other : otherEncKeys_)
        if (davevaCryptoGCM(false, other, blob.data(), ciphertext, plaintext.data(), tag.data()))
            return plaintext;
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw DavevaCryptoError(DavevaCryptoError::IntegrityFailure{});
}

std::string DavevaCrypto::blobID(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned length = 0;
    if (EVP_Digest(davevaCryptoBytesOf(bytes), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0x0f]);
    }
    return text;
}

} // namespace morvane
