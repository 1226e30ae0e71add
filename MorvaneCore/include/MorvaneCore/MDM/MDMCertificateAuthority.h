#pragma once

// The embedded MDM server's own certificate authority: one self-signed RSA root per MDM state,
// which signs the server's TLS leaf, the profile-signing leaf and the enrolled guest's device
// certificate. A plain value: it holds the root certificate, the root's private key, the root's
// name and a serial counter, and every operation is a function of these and its arguments, so
// copies may be used from any thread at once. RSA key generation runs on the calling thread.
//
// The root is trusted by the guest for every use, so it carries a critical nameConstraints
// extension: it can vouch only for the MDM server's own DNS name and IP addresses, never for
// another TLS server. Its private key is a secret: the stored form (`persisted()`) holds it in
// clear, and whoever writes that record keeps it in a 0600 file inside a 0700 folder.
//
// OpenSSL stays out of this header: certificates, keys and requests are opaque shared handles
// (`get()` gives the OpenSSL object to code that talks OpenSSL itself), and everything else is
// DER or PEM bytes.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"

struct x509_st;
struct X509_req_st;
struct evp_pkey_st;

namespace morvane {

// An X.509 certificate. Immutable; copies share one OpenSSL object.
class MDMCertificate {
public:
    // Throws std::runtime_error (OpenSSL's reason) for bytes that are no DER certificate.
    static MDMCertificate fromDER(std::span<const std::uint8_t> der);
    // Reads one PEM document whose label is exactly "CERTIFICATE"; throws std::runtime_error
    // for any other label or a body that is no certificate.
    static MDMCertificate fromPEM(std::string_view pem);
    // Takes over one reference of `certificate` (X509_up_ref is the caller's business).
    static MDMCertificate adopt(x509_st* certificate);

    std::vector<std::uint8_t> der() const;
    // The DER in PEM text under "CERTIFICATE": 64-character lines, no line feed after the end line.
    std::string pem() const;
    // The DER of the subject and of the issuer Name (the SEQUENCE of RDNs).
    std::vector<std::uint8_t> subjectNameDER() const;
    std::vector<std::uint8_t> issuerNameDER() const;
    // The subject as one line of RFC 2253 text, last RDN first, for logs ("O=Morvane,CN=Morvane MDM Root
    // CA").
    std::string subjectText() const;
    // The serial number INTEGER's content octets (the root's is the one octet 01), and as
    // upper-case hexadecimal text.
    std::vector<std::uint8_t> serialNumberBytes() const;
    std::string serialNumberHex() const;
    Date notBefore() const;
    Date notAfter() const;

    x509_st* get() const { return handle_.get(); }
    friend bool operator==(const MDMCertificate& a, const MDMCertificate& b) { return a.der() == b.der(); }

private:
    explicit MDMCertificate(std::shared_ptr<x509_st> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<x509_st> handle_;
};

// An RSA private key. Immutable; copies share one OpenSSL object.
class MDMPrivateKey {
public:
    // A new RSA key of `bits` bits with public exponent 65537. Throws std::runtime_error.
    static MDMPrivateKey generateRSA(int bits = 2048);
    // Reads one PEM document whatever its label says, its body as PKCS #8 PrivateKeyInfo or else
    // PKCS #1 RSAPrivateKey; refuses a key that is not RSA or has fewer than `minimumBits` bits.
    // Throws std::runtime_error with the reason.
    static MDMPrivateKey fromPEM(std::string_view pem, int minimumBits = 2048);
    static MDMPrivateKey adopt(evp_pkey_st* key);

    // The PKCS #1 RSAPrivateKey in PEM text under "RSA PRIVATE KEY" (64-character lines, no line
    // feed after the end line), and the PKCS #8 PrivateKeyInfo DER.
    std::string pkcs1PEM() const;
    std::vector<std::uint8_t> pkcs8DER() const;
    // The SubjectPublicKeyInfo DER of the public half.
    std::vector<std::uint8_t> publicKeyDER() const;
    int bits() const;

    evp_pkey_st* get() const { return handle_.get(); }

private:
    explicit MDMPrivateKey(std::shared_ptr<evp_pkey_st> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<evp_pkey_st> handle_;
};

// A parsed PKCS #10 certificate signing request.
class MDMCertificateRequest {
public:
    // Throws std::runtime_error for bytes that are no DER request.
    static MDMCertificateRequest fromDER(std::span<const std::uint8_t> der);
    // A request for `subjectCommonName` (one RDN; none when the text is absent) with the public
    // half of `key`, no attributes, signed with `key` (SHA-256). Throws std::runtime_error.
    static MDMCertificateRequest make(const MDMPrivateKey& key, const std::string* subjectCommonName);

    std::vector<std::uint8_t> der() const;
    X509_req_st* get() const { return handle_.get(); }

private:
    explicit MDMCertificateRequest(std::shared_ptr<X509_req_st> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<X509_req_st> handle_;
};

// A new leaf and the new key its certificate carries.
struct MDMIssuedCertificate {
    MDMCertificate certificate;
    MDMPrivateKey privateKey;
};

// What the root may vouch for: the MDM server's DNS name (and the names below it) and its IPv4
// addresses. Texts that are no IPv4 address are skipped, as for the server's SANs; with none
// left, the root vouches for no IP address at all.
struct MDMNameConstraints {
    std::string dnsName;
    std::vector<std::string> ipAddresses;
};

// The stored form, the value of "ca" in the MDM state file.
struct MDMCertificateAuthorityPersisted {
    std::string rootCertPEM;
    std::string rootKeyPEM; // the root's private key in clear: keep the record 0600
    std::int64_t nextSerial = 0;
};
BOOST_DESCRIBE_STRUCT(MDMCertificateAuthorityPersisted, (), (rootCertPEM, rootKeyPEM, nextSerial))

class MDMCertificateAuthorityError : public std::runtime_error {
public:
    enum class Kind {
        malformedPEM, // "malformed CA PEM material: " + text
        issuance,     // "certificate issuance failed: " + text
    };
    MDMCertificateAuthorityError(Kind kind, std::string text);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

class MDMCertificateAuthority {
public:
    using Persisted = MDMCertificateAuthorityPersisted;
    using CAError = MDMCertificateAuthorityError;

    // A new root: RSA 2048, subject CN = commonName then O = organization, serial 1, valid from
    // an hour before `now` for validityYears × 365 days, limited to `scope`. Throws what OpenSSL
    // reports, unwrapped.
    static MDMCertificateAuthority generate(const std::string& commonName, const std::string& organization,
                                            std::int64_t validityYears, Date now,
                                            const MDMNameConstraints& scope);

    // The authority a stored record describes. Throws CAError::malformedPEM with "root cert: "
    // or "root key: " and the cause (the certificate is read first); a key that is not RSA or
    // has fewer than 2048 bits is refused.
    explicit MDMCertificateAuthority(const Persisted& persisted);

    Persisted persisted() const;
    std::vector<std::uint8_t> rootCertificateDER() const { return rootCertificate_.der(); }

    const MDMCertificate& rootCertificate() const { return rootCertificate_; }
    const MDMPrivateKey& rootKey() const { return rootKey_; }
    // The root's subject Name, the issuer of every leaf, in DER.
    const std::vector<std::uint8_t>& caName() const { return caName_; }
    std::int64_t nextSerial() const { return nextSerial_; }

    // The TLS leaf of the MDM listener: CN and first SAN = dnsName, then an iPAddress SAN per
    // entry of ipSANs that reads as IPv4 (others skipped), serverAuth. Never outlives the root.
    MDMIssuedCertificate issueServerCertificate(const std::string& dnsName,
                                                const std::vector<std::string>& ipSANs,
                                                std::int64_t validityDays, Date now) const;
    // The leaf that signs configuration profiles: CN = commonName, digitalSignature only.
    MDMIssuedCertificate issueProfileSigningCertificate(const std::string& commonName,
                                                        std::int64_t validityDays, Date now) const;
    // The device certificate for a request: its subject (CN "Morvane Managed Device" when it has
    // no RDN) and public key, clientAuth. The request's own signature must verify first, or
    // CAError::issuance is thrown.
    MDMCertificate issueDeviceCertificate(const MDMCertificateRequest& csr, std::int64_t validityDays,
                                          Date now) const;

private:
    MDMCertificateAuthority(MDMCertificate root, MDMPrivateKey key, std::int64_t nextSerial);

    MDMCertificate rootCertificate_;
    MDMPrivateKey rootKey_;
    std::vector<std::uint8_t> caName_;
    std::int64_t nextSerial_ = 0;
};

} // namespace morvane
