#include "MorvaneCore/MDM/MDMDeviceIdentity.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "MDMOpenSSLSupport.h"
#include "MorvaneCore/MDM/MDMPKCS12.h"

namespace morvane {

MDMDeviceIdentity MDMDeviceIdentity::issue(const MDMCertificateAuthority& ca, const std::string& deviceName,
                                           Date now) {
    MDMPrivateKey key = MDMPrivateKey::generateRSA(2048);
    const MDMCertificateRequest request = MDMCertificateRequest::make(key, &deviceName);
    MDMCertificate certificate = ca.issueDeviceCertificate(request, 1825, now);
    return MDMDeviceIdentity{std::move(certificate), std::move(key), randomPassword()};
}

std::string MDMDeviceIdentity::randomPassword() {
    unsigned char bytes[24];
    mdmssl::require(RAND_bytes(bytes, sizeof bytes) == 1, "random password");
    // 24 bytes are exactly 32 base64 characters, with no padding to strip.
    unsigned char encoded[33];
    const int length = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    std::string password(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    OPENSSL_cleanse(encoded, sizeof encoded);
    std::replace(password.begin(), password.end(), '+', '-');
    std::replace(password.begin(), password.end(), '/', '_');
    std::erase(password, '=');
    return password;
}

MDMDeviceIdentity::Persisted MDMDeviceIdentity::persisted() const {
    return Persisted{certificate.pem(), privateKey.pkcs1PEM(), password};
}

MDMDeviceIdentity MDMDeviceIdentity::fromPersisted(const Persisted& persisted) {
    MDMCertificate certificate = MDMCertificate::fromPEM(persisted.certificatePEM);
    MDMPrivateKey key = MDMPrivateKey::fromPEM(persisted.privateKeyPEM, 2048);
    return MDMDeviceIdentity{std::move(certificate), std::move(key), persisted.password};
}

std::vector<std::uint8_t> MDMDeviceIdentity::pkcs12() const {
    return MDMPKCS12::exportIdentity(certificate, privateKey, password, 2048);
}

} // namespace morvane
