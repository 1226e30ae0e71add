#pragma once

// The PKCS #12 container that hands a certificate and its RSA key to a peer that accepts only
// that form (the guest's profile installer, a TLS identity import). One fixed shape: the
// certificate in a plain data safe, the key as a shrouded key bag under
// pbeWithSHAAnd3-KeyTripleDES-CBC, an HMAC-SHA-1 integrity MAC in password mode; both bags named
// "Morvane Device Identity" with one local key ID. The weak scheme is what the guest's importer
// reads; the primitives are OpenSSL's. Export only: nothing here parses a container.
//
// Pure functions of their arguments and the random source; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/MDM/MDMCertificateAuthority.h"

namespace morvane {

// "PKCS#12 build failed: " + message.
class PKCS12Error : public std::runtime_error {
public:
    explicit PKCS12Error(std::string message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Named apart from OpenSSL's own `PKCS12` type, which the files that use both would mix up.
namespace MDMPKCS12 {

// Count to exactly that many bytes.
using RandomBytes = std::function<std::vector<std::uint8_t>(std::size_t)>;

inline constexpr std::string_view friendlyName = "Morvane Device Identity";

// `count` bytes from the system's secure random generator.
std::vector<std::uint8_t> secureRandom(std::size_t count);

// The PFX bytes. `randomBytes` is called exactly twice, each for 8 bytes: first the key-bag
// salt, then the MAC salt, so a fixed source gives byte-identical containers. Throws
// PKCS12Error (a crypto step failed, or iterations < 1) or std::runtime_error (the certificate
// or key would not serialise).
std::vector<std::uint8_t> exportIdentity(const MDMCertificate& certificate, const MDMPrivateKey& privateKey,
                                         std::string_view password, int iterations,
                                         const RandomBytes& randomBytes = secureRandom);

// RFC 7292 appendix B.2 with SHA-1; `id` 1 key, 2 IV, 3 MAC. The password is taken as UTF-8
// and written as BMP (a character above U+FFFF as U+FFFD) with the 00 00 terminator.
std::vector<std::uint8_t> pkcs12KDF(std::string_view password, std::span<const std::uint8_t> salt,
                                    std::uint8_t id, int iterations, std::size_t keyLength);

// The BMPString element of a UTF-8 text: two big-endian bytes per character, U+FFFD above U+FFFF.
std::vector<std::uint8_t> bmpString(std::string_view text);

} // namespace MDMPKCS12

} // namespace morvane
