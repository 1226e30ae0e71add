#pragma once

// A device's long-term key material in the mesh: the X25519 static key of every Noise
// handshake and an Ed25519 signing key. The host identifier (hex SHA-256 of the static public
// key) names the device throughout the mesh; the fingerprint is its first 16 characters.

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "MorvaneProtocol/NoiseKeys.h"

namespace morvane {

// The error of the secure-channel layer. Equatable; no sentence of its own.
class SecureChannelError : public std::exception {
public:
    enum class Kind {
        // A raw identity is not 64 bytes, or a pairing code cannot be read.
        badIdentityBlob,
        // A session was asked of an unfinished handshake or one without a remote static key.
        handshakeIncomplete,
        notEstablished,
    };

    explicit SecureChannelError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;

    friend bool operator==(const SecureChannelError& a, const SecureChannelError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

class DeviceIdentity {
public:
    static constexpr std::size_t rawExportSize = 64;

    DeviceIdentity(X25519PrivateKey staticKey, Ed25519PrivateKey signingKey);
    // A new identity of two freshly generated keys.
    static DeviceIdentity generate();
    // The 64 bytes of exportRaw(): raises SecureChannelError(badIdentityBlob) for any other
    // length, CryptoError when the library refuses a key.
    static DeviceIdentity importingRaw(std::span<const std::uint8_t> raw);

    const X25519PrivateKey& staticKey() const { return staticKey_; }
    const Ed25519PrivateKey& signingKey() const { return signingKey_; }
    std::vector<std::uint8_t> staticPublicKey() const;
    std::vector<std::uint8_t> signingPublicKey() const;

    std::string hostID() const { return hostID(staticKey_.publicKey()); }
    std::string fingerprint() const { return fingerprint(staticKey_.publicKey()); }
    // Lower-case hex of SHA-256 of whatever bytes they are given: 64 and 16 characters.
    static std::string hostID(std::span<const std::uint8_t> staticKey);
    static std::string fingerprint(std::span<const std::uint8_t> staticKey);

    // The static key's raw bytes, then the signing seed: secret material for the keychain only.
    std::vector<std::uint8_t> exportRaw() const;

    // The 64-byte Ed25519 signature of `data`; raises CryptoError if the library fails.
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> data) const;
    // True for a valid signature; false for an invalid one or public-key bytes that are no key.
    static bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> publicKey);

private:
    X25519PrivateKey staticKey_;
    Ed25519PrivateKey signingKey_;
};

} // namespace morvane
