/*
 * Builds the Noise cipher and symmetric states on OpenSSL's SHA-256, HMAC, ChaCha20-Poly1305 and
 * X25519. SymmetricState carries the chaining key ck, the transcript hash h and a CipherState:
 * secrets go through hkdf into ck and the cipher key, while handshake bytes go into h, which then
 * authenticates the next ciphertext. The digest, HMAC and cipher helpers reuse one context per
 * thread, so a use has to start it anew and finish before the next. Both peers have to make their
 * state-changing calls in the same order, or their keys, hashes and nonces part.
 */
#include "MorvaneProtocol/NoisePrimitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>

#include "NoiseCrypto.h"

namespace morvane {

namespace noisecrypto {

namespace {

// The deleters let unique_ptr free OpenSSL objects on every way out, a thrown error included.
struct MDFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MDCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MACFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MACCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DeriveCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The static is set up once per process, guarded by the language; if the fetch gave null it stays
// null, and later calls throw too.
const EVP_MD* sha256Algorithm() {
    static const std::unique_ptr<EVP_MD, MDFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md) fail("SHA-256 is unavailable");
    return md.get();
}

const EVP_CIPHER* chachaAlgorithm() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    if (!cipher) fail("ChaCha20-Poly1305 is unavailable");
    return cipher.get();
}

// The pointer belongs to the calling thread's context: don't free it or hand it to another thread.
EVP_MD_CTX* digestContext() {
    thread_local const std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) fail("cannot make a digest context");
    return ctx.get();
}

// The digest is set once, when the thread's context is made; EVP_MAC_init later gets no parameters
// and keeps it, changing only the key.
EVP_MAC_CTX* hmacContext() {
    static const std::unique_ptr<EVP_MAC, MACFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) fail("HMAC is unavailable");
    thread_local const std::unique_ptr<EVP_MAC_CTX, MACCtxFree> ctx = [] {
        std::unique_ptr<EVP_MAC_CTX, MACCtxFree> made(EVP_MAC_CTX_new(mac.get()));
        // OpenSSL's parameter wants a writable char pointer, hence the array; size 0 makes it take
        // the length with strlen.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (made && EVP_MAC_CTX_set_params(made.get(), params) <= 0) made.reset();
        return made;
    }();
    if (!ctx) fail("cannot make an HMAC context");
    return ctx.get();
}

EVP_CIPHER_CTX* cipherContext() {
    thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("cannot make a cipher context");
    return ctx.get();
}

// OpenSSL reads a null input pointer as "no input" only in some paths; never hand it one.
const std::uint8_t* bytesOf(std::span<const std::uint8_t> data) {
    static const std::uint8_t none = 0;
    return data.empty() ? &none : data.data();
}

} // namespace

// Hashes a followed by b without joining them in memory; an empty b adds nothing. The result is
// built in its own array, so a may be the very hash the caller then overwrites, as in mixHash.
NoiseKey sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    EVP_MD_CTX* ctx = digestContext();
    NoiseKey out{};
    unsigned length = 0;
    if (EVP_DigestInit_ex2(ctx, sha256Algorithm(), nullptr) <= 0 ||
        EVP_DigestUpdate(ctx, bytesOf(a), a.size()) <= 0 ||
        EVP_DigestUpdate(ctx, bytesOf(b), b.size()) <= 0 ||
        EVP_DigestFinal_ex(ctx, out.data(), &length) <= 0 || length != out.size())
        fail("SHA-256 failed");
    return out;
}

NoiseKey hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                    std::span<const std::uint8_t> b) {
    EVP_MAC_CTX* ctx = hmacContext();
    NoiseKey out{};
    std::size_t length = 0;
    // bytesOf matters for the key too: EVP_MAC_init reads a null one as no key given, and the
    // reused context would go on with its last key.
    if (EVP_MAC_init(ctx, bytesOf(key), key.size(), nullptr) <= 0 ||
        EVP_MAC_update(ctx, bytesOf(a), a.size()) <= 0 || EVP_MAC_update(ctx, bytesOf(b), b.size()) <= 0 ||
        EVP_MAC_final(ctx, out.data(), &length, out.size()) <= 0 || length != out.size())
        fail("HMAC-SHA256 failed");
    return out;
}

namespace {

// One AEAD pass; returns false only when opening and the tag does not verify.
bool chachaPoly(bool sealing, const NoiseKey& key, std::uint64_t counter, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = cipherContext();
    const auto iv = CipherState::noiseNonce(counter);
    // Sets key, nonce and direction afresh, as the thread's context still carries those of the
    // last call.
    if (EVP_CipherInit_ex2(ctx, chachaAlgorithm(), key.data(), iv.data(), sealing ? 1 : 0, nullptr) <= 0)
        fail("cannot set up ChaCha20-Poly1305");
    int length = 0;
    // A null output pointer marks the bytes as associated data, covered by the tag but not output.
    // They have to go in before the message.
    if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size())) <= 0)
        fail("ChaCha20-Poly1305 failed");
    // EVP lengths are int: feed a message of up to the 16 MiB frame limit (or more) in pieces.
    std::size_t done = 0;
    while (done < in.size()) {
        // 2^30 fits an int; a 2.5 GiB input goes in as 1, 1 and 0.5 GiB. Output is as long as
        // input, so both pointers advance by the same done.
        const std::size_t piece = std::min<std::size_t>(in.size() - done, 1u << 30);
        if (EVP_CipherUpdate(ctx, out + done, &length, in.data() + done, static_cast<int>(piece)) <= 0)
            fail("ChaCha20-Poly1305 failed");
        done += piece;
    }
    // The expected tag must be set before the final call, which does the comparison.
    if (!sealing && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, CipherState::tagSize, tag) <= 0)
        fail("ChaCha20-Poly1305 failed");
    // ChaCha20 is a stream cipher, so no bytes are left over for this buffer.
    std::uint8_t rest[16];
    if (EVP_CipherFinal_ex(ctx, rest, &length) <= 0) {
        if (sealing) fail("ChaCha20-Poly1305 failed");
        // A refused tag may leave a reason on the thread's error queue; a peer sending bad
        // frames must not grow it.
        ERR_clear_error();
        return false;
    }
    // When sealing, the tag exists only once the final call has run.
    if (sealing && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, CipherState::tagSize, tag) <= 0)
        fail("ChaCha20-Poly1305 failed");
    return true;
}

} // namespace

} // namespace noisecrypto

const char* NoiseError::what() const noexcept {
    switch (kind_) {
    case Kind::unexpectedToken:
        return "unexpected handshake token";
    case Kind::decryptFailed:
        return "decryption failed";
    case Kind::handshakeNotFinished:
        return "handshake not finished";
    case Kind::messageTooShort:
        return "message too short";
    case Kind::nonceExhausted:
        return "nonce exhausted";
    }
    return "noise error";
}

// Four zero bytes, then the counter in little-endian order: 258 (0x0102) gives 00 00 00 00 02 01
// and six more zeros.
std::array<std::uint8_t, 12> CipherState::noiseNonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

// A borrowed buffer is copied once into room for the tag and worked on in place, as an owned one.
std::vector<std::uint8_t> CipherState::encrypt(std::span<const std::uint8_t> ad,
                                               std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> out;
    // Reserving the tag's room now spares encryptOwned a reallocation when it appends.
    out.reserve(plaintext.size() + tagSize);
    out.assign(plaintext.begin(), plaintext.end());
    return encryptOwned(ad, std::move(out));
}

std::vector<std::uint8_t> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                               std::span<const std::uint8_t> ciphertext) {
    return decryptOwned(ad, std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end()));
}

// ChaCha20 works in place, so the output may be the input itself.
std::vector<std::uint8_t> CipherState::encryptOwned(std::span<const std::uint8_t> ad,
                                                    std::vector<std::uint8_t> out) {
    // Without a key the bytes pass through unsealed and untagged and the nonce stays put, as Noise
    // defines it before the first key.
    if (!key) return out;
    // maxNonce is refused before use, so the counter stops there instead of running on to a repeat
    // under the same key.
    if (nonce == maxNonce) throw NoiseError::nonceExhausted();
    const std::size_t length = out.size();
    std::uint8_t tag[tagSize];
    noisecrypto::chachaPoly(true, *key, nonce, ad, std::span<const std::uint8_t>(out.data(), length),
                            out.data(), tag);
    out.insert(out.end(), tag, tag + tagSize);
    ++nonce;
    return out;
}

std::vector<std::uint8_t> CipherState::decryptOwned(std::span<const std::uint8_t> ad,
                                                    std::vector<std::uint8_t> out) {
    if (!key) return out;
    if (nonce == maxNonce) throw NoiseError::nonceExhausted();
    // A tag alone is the shortest valid input and opens to an empty plaintext.
    if (out.size() < tagSize) throw NoiseError::messageTooShort();
    const std::size_t length = out.size() - tagSize;
    std::uint8_t tag[tagSize];
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(length), out.end(), tag);
    if (!noisecrypto::chachaPoly(false, *key, nonce, ad, std::span<const std::uint8_t>(out.data(), length),
                                 out.data(), tag)) {
        // The buffer was decrypted in place before the tag was judged, so it holds unverified
        // plaintext and is wiped before the throw. The nonce does not advance.
        OPENSSL_cleanse(out.data(), out.size());
        throw NoiseError::decryptFailed();
    }
    out.resize(length);
    ++nonce;
    return out;
}

SymmetricState::SymmetricState(std::string_view protocolName) {
    const std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(protocolName.data()),
                                             protocolName.size());
    // A name that fits in the 32-byte hash is copied, a longer one hashed: ikName has 32
    // characters and goes in as it stands, xxpsk0Name has 36 and is hashed.
    if (name.size() <= h.size())
        std::copy(name.begin(), name.end(), h.begin());
    else
        h = noisecrypto::sha256(name);
    ck = h;
}

void SymmetricState::mixHash(std::span<const std::uint8_t> data) {
    h = noisecrypto::sha256(h, data);
}

// The old ck is an input to the new one, so the result depends on every earlier key mix. The nonce
// may restart at 0 because the key is new.
void SymmetricState::mixKey(std::span<const std::uint8_t> inputKeyMaterial) {
    const auto out = hkdf(ck, inputKeyMaterial, 2);
    ck = out[0];
    cipher.key = out[1];
    cipher.nonce = 0;
}

// Of the three outputs the middle one goes into h, so a differing psk shows in the hash as well as
// in the key.
void SymmetricState::mixKeyAndHash(std::span<const std::uint8_t> inputKeyMaterial) {
    const auto out = hkdf(ck, inputKeyMaterial, 3);
    ck = out[0];
    mixHash(out[1]);
    cipher.key = out[2];
    cipher.nonce = 0;
}

std::vector<std::uint8_t> SymmetricState::encryptAndHash(std::span<const std::uint8_t> plaintext) {
    // The hash from before this message is the associated data; only afterwards is the ciphertext
    // mixed in.
    std::vector<std::uint8_t> c = cipher.encrypt(h, plaintext);
    mixHash(c);
    return c;
}

std::vector<std::uint8_t> SymmetricState::decryptAndHash(std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> plaintext = cipher.decrypt(h, ciphertext);
    // The ciphertext is mixed, not the plaintext, so h matches the writer's. A failed decrypt
    // throws first and leaves h alone.
    mixHash(ciphertext);
    return plaintext;
}

// HKDF over HMAC-SHA256: temp = HMAC(ck, ikm), first = HMAC(temp, 1), second = HMAC(temp, first
// then 2), third = HMAC(temp, second then 3). ikm may be empty, as when transportCiphers splits
// the final ck.
std::vector<NoiseKey> SymmetricState::hkdf(std::span<const std::uint8_t> ck,
                                           std::span<const std::uint8_t> ikm, int outputs) {
    assert(outputs == 2 || outputs == 3);
    const NoiseKey temp = noisecrypto::hmacSHA256(ck, ikm);
    std::vector<NoiseKey> out;
    out.reserve(static_cast<std::size_t>(outputs));
    const std::uint8_t one = 0x01;
    out.push_back(noisecrypto::hmacSHA256(temp, {&one, 1}));
    for (int i = 2; i <= outputs; ++i) {
        const auto counter = static_cast<std::uint8_t>(i);
        out.push_back(noisecrypto::hmacSHA256(temp, out.back(), {&counter, 1}));
    }
    return out;
}

namespace NoiseDH {

// The peer key and context live for this call only, while the private key is borrowed through its
// handle. Swapping roles gives the same secret, which mixDH relies on.
NoiseKey agree(const X25519PrivateKey& privateKey, std::span<const std::uint8_t> publicKey) {
    using namespace noisecrypto;
    if (publicKey.size() != X25519PrivateKey::rawSize) throw CryptoError("an X25519 public key is 32 bytes");
    std::unique_ptr<EVP_PKEY, PKeyFree> peer(
        EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, publicKey.data(), publicKey.size()));
    if (!peer) fail("cannot read the public key");
    std::unique_ptr<EVP_PKEY_CTX, DeriveCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.handle(), nullptr));
    NoiseKey secret{};
    std::size_t length = secret.size();
    // OpenSSL refuses an all-zero result (a low-order public key): it surfaces as CryptoError
    // and ends the handshake.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) <= 0 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &length) <= 0 || length != secret.size())
        fail("X25519 key agreement failed");
    return secret;
}

} // namespace NoiseDH

} // namespace morvane
