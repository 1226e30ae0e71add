#pragma once

// The CMS SignedData (RFC 5652) that ties MDM traffic to the MDM's own certificate authority:
// the detached signature an enrolled guest sends with every check-in and command request, and a
// configuration profile signed with its content attached. Both shapes: SHA-256, one SignerInfo
// by issuer and serial, no signed attributes, the signing certificate as the only certificate.
// Stateless; every operation may run on any thread at once.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneCore/MDM/MDMCertificateAuthority.h"
#include "MorvaneCore/MDM/MDMDeviceIdentity.h"

namespace morvane {

// "profile CMS signing failed: " + message.
class MDMProfileSigningError : public std::runtime_error {
public:
    explicit MDMProfileSigningError(std::string message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

namespace MDMProfileSigner {

// The profile wrapped in a SignedData with the profile attached, signed by a fresh "Morvane
// Profile Signing" leaf of `ca` valid for 1825 days. Throws what the CA throws when issuing the
// leaf, MDMProfileSigningError for every later failure.
std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& profile, const MDMCertificateAuthority& ca);

} // namespace MDMProfileSigner

namespace MDMSignatureVerifier {

// True when `detachedCMS` is a valid detached signature over `body`: exactly one signer, no
// content of its own, the signer's certificate in the message and chaining to the CA's root
// alone (the system's trust store is never consulted), within its validity and fit for client
// authentication; when `expectedSigner` is given, the signer must be that very certificate.
// False for anything else, malformed bytes included; never throws.
bool verify(const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& detachedCMS,
            const MDMCertificateAuthority& ca, const MDMCertificate* expectedSigner = nullptr);

// The detached SignedData over `body` made with the device identity, as a guest sends it
// (base64 of these bytes is its "Mdm-Signature" header). Throws std::runtime_error with
// OpenSSL's reason.
std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& body, const MDMDeviceIdentity& identity);

} // namespace MDMSignatureVerifier

} // namespace morvane
