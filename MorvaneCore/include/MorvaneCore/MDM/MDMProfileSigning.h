#pragma once

// The CMS SignedData (RFC 5652) that ties MDM traffic to the MDM's own certificate authority:
// the detached signature an enrolled guest sends with every check-in and command request, and a
// configuration profile signed with its content attached. Both shapes: SHA-256, one SignerInfo
// by issuer and serial, no signed attributes, the signing certificate as the only certificate.
// The functions are stateless; every operation may run on any thread at once.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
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

// The check a server makes of every request of its one enrolled device: what
// `MDMSignatureVerifier::verify` with that device as the expected signer decides, at `now`. It
// is made for one CA and one device certificate, and a server makes a new one with every change
// of either. Decoding the certificate a message carries and checking its chain cost most of a
// request, and neither changes while the certificate is the same: once a message carrying
// exactly the device's certificate has passed the whole check, later messages that carry the
// same bytes reuse the parsed certificate and that chain's verdict for as long as both the device
// certificate and the root are within their validity. A device without signed attributes sends
// the same bytes every time but for the signature value: a message that repeats the first such
// one byte for byte up to that value is not decoded again, and its value is checked as CMS checks
// that shape (RSA over the body's SHA-256). The signature over the body is checked every time.
// Every other message, or any at a time outside that validity, gets the whole check. May be used
// from any thread at once.
class MDMDeviceSignatureVerifier {
public:
    MDMDeviceSignatureVerifier(const MDMCertificateAuthority& ca, MDMCertificate device);
    MDMDeviceSignatureVerifier(const MDMDeviceSignatureVerifier&) = delete;
    MDMDeviceSignatureVerifier& operator=(const MDMDeviceSignatureVerifier&) = delete;

    bool verify(const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& detachedCMS,
                Date now) const;

private:
    MDMCertificate root_;
    MDMCertificate device_;
    std::vector<std::uint8_t> deviceDER_;
    // The seconds in which every certificate of the chain is within its validity: from the later
    // notBefore up to, not including, the earlier notAfter.
    std::time_t validFrom_ = 0;
    std::time_t validUntil_ = 0;
    mutable std::atomic<bool> chainVerified_{false};
    // The first message of that repeatable shape, and the length of its signature value, which
    // ends it.
    mutable std::mutex repeatableMutex_;
    mutable std::vector<std::uint8_t> repeatable_;
    mutable std::size_t repeatableSignatureLength_ = 0;

    std::optional<std::size_t> repeatedSignatureLength(const std::vector<std::uint8_t>& detachedCMS) const;
};

} // namespace morvane
