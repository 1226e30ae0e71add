#pragma once

// The lowest layer of the Noise Protocol Framework for 25519/ChaChaPoly/SHA256: the cipher
// state with its counting nonce, the symmetric state (chaining key and handshake hash), the
// framework's HKDF over HMAC-SHA256 and the X25519 agreement. All are plain values without
// locks; one copy is used by one owner at a time.

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneProtocol/NoiseKeys.h"

namespace morvane {

using NoiseKey = std::array<std::uint8_t, 32>;

// The error of all Noise code. The cases carry no sentence of their own; callers test the kind
// (the secure session treats every kind as an authentication failure).
class NoiseError : public std::exception {
public:
    enum class Kind { unexpectedToken, decryptFailed, handshakeNotFinished, messageTooShort, nonceExhausted };

    static NoiseError unexpectedToken(std::string token) {
        return NoiseError(Kind::unexpectedToken, std::move(token));
    }
    static NoiseError decryptFailed() { return NoiseError(Kind::decryptFailed, {}); }
    static NoiseError handshakeNotFinished() { return NoiseError(Kind::handshakeNotFinished, {}); }
    static NoiseError messageTooShort() { return NoiseError(Kind::messageTooShort, {}); }
    static NoiseError nonceExhausted() { return NoiseError(Kind::nonceExhausted, {}); }

    Kind kind() const { return kind_; }
    // The offending token of `unexpectedToken` ("psk without key" for a psk token without a
    // key); empty for the other kinds.
    const std::string& token() const { return token_; }
    const char* what() const noexcept override;

    friend bool operator==(const NoiseError& a, const NoiseError& b) {
        return a.kind_ == b.kind_ && a.token_ == b.token_;
    }

private:
    NoiseError(Kind kind, std::string token) : kind_(kind), token_(std::move(token)) {}
    Kind kind_;
    std::string token_;
};

struct CipherState {
    // The counter value that is never used: reaching it ends the cipher (no rekeying).
    static constexpr std::uint64_t maxNonce = ~std::uint64_t{0};
    static constexpr std::size_t tagSize = 16;

    // Absent until the first key is mixed in; without one data passes through unchanged.
    std::optional<NoiseKey> key;
    // Messages encrypted or decrypted under the current key.
    std::uint64_t nonce = 0;

    // ChaCha20-Poly1305 of `plaintext` under the current counter, then the 16-byte tag; the
    // counter advances on success only. Raises nonceExhausted at maxNonce.
    std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> plaintext);
    // The inverse; raises messageTooShort below 16 bytes and decryptFailed when the tag does not
    // verify, leaving the state exactly as it was.
    std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> ciphertext);
    // The same, worked in the buffer handed in, which becomes the result: a large frame is
    // neither copied nor first cleared into a fresh buffer. After a failed decryption the
    // buffer is wiped and gone. Only a movable vector picks these, so that a braced `{}` or
    // any other argument still means the forms above.
    template <class Buffer>
        requires std::same_as<Buffer, std::vector<std::uint8_t>>
    std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> ad, Buffer&& plaintext) {
        return encryptOwned(ad, std::forward<Buffer>(plaintext));
    }
    template <class Buffer>
        requires std::same_as<Buffer, std::vector<std::uint8_t>>
    std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> ad, Buffer&& ciphertext) {
        return decryptOwned(ad, std::forward<Buffer>(ciphertext));
    }

    // The 12-byte ChaChaPoly nonce of a counter: four zero bytes, then the counter little-endian.
    static std::array<std::uint8_t, 12> noiseNonce(std::uint64_t counter);

private:
    std::vector<std::uint8_t> encryptOwned(std::span<const std::uint8_t> ad, std::vector<std::uint8_t> out);
    std::vector<std::uint8_t> decryptOwned(std::span<const std::uint8_t> ad, std::vector<std::uint8_t> out);
};

struct SymmetricState {
    CipherState cipher;
    NoiseKey ck{};
    NoiseKey h{};

    // A name of at most 32 bytes is used as `h` padded with zeros; a longer one is hashed.
    explicit SymmetricState(std::string_view protocolName);

    void mixHash(std::span<const std::uint8_t> data);
    void mixKey(std::span<const std::uint8_t> inputKeyMaterial);
    // The pre-shared-key step: (ck, temp_h, k) from hkdf; temp_h into the hash, k as the key.
    void mixKeyAndHash(std::span<const std::uint8_t> inputKeyMaterial);
    // Encrypts with `h` as associated data, then hashes the ciphertext.
    std::vector<std::uint8_t> encryptAndHash(std::span<const std::uint8_t> plaintext);
    // Decrypts with `h` as associated data; `h` changes only after the tag verified.
    std::vector<std::uint8_t> decryptAndHash(std::span<const std::uint8_t> ciphertext);

    // The framework's HKDF over HMAC-SHA256: 2 or 3 outputs of 32 bytes, in order.
    static std::vector<NoiseKey> hkdf(std::span<const std::uint8_t> ck, std::span<const std::uint8_t> ikm,
                                      int outputs);
};

namespace NoiseDH {

// The raw 32-byte X25519 shared secret of `privateKey` and the other side's public key bytes.
// Raises CryptoError when the bytes are no key (a wrong length) or the result is all zeros.
NoiseKey agree(const X25519PrivateKey& privateKey, std::span<const std::uint8_t> publicKey);

} // namespace NoiseDH

} // namespace morvane
