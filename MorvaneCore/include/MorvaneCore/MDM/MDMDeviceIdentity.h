#pragma once

// The client identity of an enrolled guest towards the embedded MDM server: an RSA key, the
// certificate the server's CA issued for it, and the password that protects the pair when it
// travels inside the enrollment profile as PKCS #12. An immutable value, readable from any
// thread; `issue` and `pkcs12()` do their CPU-heavy work on the caller's thread.
//
// The stored form holds the private key and the password in clear: its writer keeps it 0600.

#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneCore/MDM/MDMCertificateAuthority.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

// The stored form, the value of "deviceIdentity" in the MDM state file.
struct MDMDeviceIdentityPersisted {
    std::string certificatePEM;
    std::string privateKeyPEM; // secret
    std::string password;      // secret
};
BOOST_DESCRIBE_STRUCT(MDMDeviceIdentityPersisted, (), (certificatePEM, privateKeyPEM, password))

struct MDMDeviceIdentity {
    using Persisted = MDMDeviceIdentityPersisted;

    MDMCertificate certificate;
    MDMPrivateKey privateKey;
    std::string password;

    // A new 2048-bit key, a request for CN = deviceName signed with it, the CA's device
    // certificate for it (1825 days from `now`) and a fresh password. Throws what the key
    // generation, the request or the CA throws.
    static MDMDeviceIdentity issue(const MDMCertificateAuthority& ca, const std::string& deviceName,
                                   Date now);
    // 32 characters of the URL-safe base64 alphabet carrying 24 secure random bytes.
    static std::string randomPassword();

    Persisted persisted() const;
    // Throws std::runtime_error when the certificate is no PEM "CERTIFICATE" document or the
    // key text holds no RSA private key (its PEM label is not examined).
    static MDMDeviceIdentity fromPersisted(const Persisted& persisted);

    // This identity as a PKCS #12 file under `password`, 2048 iterations, fresh random salts.
    std::vector<std::uint8_t> pkcs12() const;
};

} // namespace morvane
