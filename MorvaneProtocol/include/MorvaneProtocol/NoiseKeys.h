#pragma once

// The two kinds of long-term and ephemeral key the mesh uses, held as OpenSSL keys so that a
// key agreement or a signature does not re-derive the public half from the private bytes each
// time. Both are values: copies share one immutable key.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

struct evp_pkey_st;

namespace morvane {

// A failure of the cryptographic library itself (a key it cannot read, a key agreement that
// yields the all-zero secret, a signature it cannot make). Distinct from NoiseError: the Noise
// layer passes these up unchanged.
class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(const std::string& what) : std::runtime_error(what) {}
};

// An X25519 (RFC 7748) key-agreement private key.
class X25519PrivateKey {
public:
    static constexpr std::size_t rawSize = 32;

    // A fresh key from the system's secure random source.
    static X25519PrivateKey generate();
    // The 32 raw private bytes; raises CryptoError for any other length.
    static X25519PrivateKey fromRaw(std::span<const std::uint8_t> raw);

    std::array<std::uint8_t, rawSize> rawRepresentation() const;
    const std::array<std::uint8_t, rawSize>& publicKey() const { return public_; }

    // The key for the cryptographic layer of this module; never null.
    evp_pkey_st* handle() const { return key_.get(); }

private:
    explicit X25519PrivateKey(std::shared_ptr<evp_pkey_st> key);
    std::shared_ptr<evp_pkey_st> key_;
    std::array<std::uint8_t, rawSize> public_{};
};

// An Ed25519 (RFC 8032) signing private key, held by its 32-byte seed.
class Ed25519PrivateKey {
public:
    static constexpr std::size_t rawSize = 32;
    static constexpr std::size_t signatureSize = 64;

    static Ed25519PrivateKey generate();
    // The 32-byte seed; raises CryptoError for any other length.
    static Ed25519PrivateKey fromRaw(std::span<const std::uint8_t> raw);

    std::array<std::uint8_t, rawSize> rawRepresentation() const;
    const std::array<std::uint8_t, rawSize>& publicKey() const { return public_; }

    // The 64-byte signature of `data`; raises CryptoError when the library fails.
    std::array<std::uint8_t, signatureSize> sign(std::span<const std::uint8_t> data) const;

private:
    explicit Ed25519PrivateKey(std::shared_ptr<evp_pkey_st> key);
    std::shared_ptr<evp_pkey_st> key_;
    std::array<std::uint8_t, rawSize> public_{};
};

} // namespace morvane
