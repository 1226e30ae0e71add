#include "MorvaneCore/MDM/MDMCertificateAuthority.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <cmath>
#include <ctime>
#include <optional>

#include "MDMOpenSSLSupport.h"
#include "MorvaneCore/MDM/DERBuilder.h"

namespace morvane {

using namespace mdmssl;
using DERBytes = std::vector<std::uint8_t>;

// MARK: - Certificates, keys and requests

MDMCertificate MDMCertificate::fromDER(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    require(certificate != nullptr, "not a DER certificate");
    if (cursor != der.data() + der.size()) {
        X509_free(certificate);
        throw std::runtime_error("not a DER certificate: trailing bytes");
    }
    return adopt(certificate);
}

MDMCertificate MDMCertificate::fromPEM(std::string_view pem) {
    const PEMDocument document = readPEM(pem);
    if (document.label != "CERTIFICATE")
        throw std::runtime_error("PEM label is \"" + document.label + "\", not \"CERTIFICATE\"");
    return fromDER(document.der);
}

MDMCertificate MDMCertificate::adopt(x509_st* certificate) {
    return MDMCertificate(std::shared_ptr<X509>(certificate, X509_free));
}

std::vector<std::uint8_t> MDMCertificate::der() const {
    return encodeDER(get(), i2d_X509);
}

std::string MDMCertificate::pem() const {
    return pemDocument("CERTIFICATE", der());
}

std::vector<std::uint8_t> MDMCertificate::subjectNameDER() const {
    return encodeDER(X509_get_subject_name(get()), i2d_X509_NAME);
}

std::vector<std::uint8_t> MDMCertificate::issuerNameDER() const {
    return encodeDER(X509_get_issuer_name(get()), i2d_X509_NAME);
}

std::string MDMCertificate::subjectText() const {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr, "subject text");
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(get()), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    const auto bytes = bioBytes(bio.get());
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> MDMCertificate::serialNumberBytes() const {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(get());
    const unsigned char* data = ASN1_STRING_get0_data(serial);
    return {data, data + ASN1_STRING_length(serial)};
}

std::string MDMCertificate::serialNumberHex() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t octet : serialNumberBytes()) {
        text.push_back(digits[octet >> 4]);
        text.push_back(digits[octet & 0x0F]);
    }
    return text;
}

namespace {

Date mdmCADateOf(const ASN1_TIME* time) {
    std::tm parts{};
    require(ASN1_TIME_to_tm(time, &parts) == 1, "certificate time");
    return Date::fromUnixSeconds(static_cast<double>(timegm(&parts)));
}

} // namespace

Date MDMCertificate::notBefore() const {
    return mdmCADateOf(X509_get0_notBefore(get()));
}

Date MDMCertificate::notAfter() const {
    return mdmCADateOf(X509_get0_notAfter(get()));
}

MDMPrivateKey MDMPrivateKey::generateRSA(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    require(key != nullptr, "RSA key generation failed");
    return adopt(key);
}

MDMPrivateKey MDMPrivateKey::fromPEM(std::string_view pem, int minimumBits) {
    // The label is not examined: the body is read as PKCS #8 first, then as PKCS #1.
    const PEMDocument document = readPEM(pem);
    EVP_PKEY* key = nullptr;
    const unsigned char* cursor = document.der.data();
    if (PKCS8_PRIV_KEY_INFO* info =
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(document.der.size()))) {
        key = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (key == nullptr) {
        ERR_clear_error();
        cursor = document.der.data();
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(document.der.size()));
    }
    require(key != nullptr, "not an RSA private key");
    MDMPrivateKey result = adopt(key);
    if (!EVP_PKEY_is_a(key, "RSA")) throw std::runtime_error("not an RSA private key");
    if (result.bits() < minimumBits)
        throw std::runtime_error("RSA key of " + std::to_string(result.bits()) + " bits, fewer than " +
                                 std::to_string(minimumBits));
    return result;
}

MDMPrivateKey MDMPrivateKey::adopt(evp_pkey_st* key) {
    return MDMPrivateKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

std::string MDMPrivateKey::pkcs1PEM() const {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr, "private key PEM");
    require(PEM_write_bio_PrivateKey_traditional(bio.get(), get(), nullptr, nullptr, 0, nullptr, nullptr) ==
                1,
            "private key PEM");
    // Read back and written again so the text has the stored layout (no final line feed).
    const auto bytes = bioBytes(bio.get());
    const PEMDocument document =
        readPEM(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return pemDocument(document.label, document.der);
}

std::vector<std::uint8_t> MDMPrivateKey::pkcs8DER() const {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(get());
    require(info != nullptr, "PKCS #8 encoding failed");
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>> owner(info);
    return encodeDER(info, i2d_PKCS8_PRIV_KEY_INFO);
}

std::vector<std::uint8_t> MDMPrivateKey::publicKeyDER() const {
    return encodeDER(get(), i2d_PUBKEY);
}

int MDMPrivateKey::bits() const {
    return EVP_PKEY_get_bits(get());
}

MDMCertificateRequest MDMCertificateRequest::fromDER(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    X509_REQ* request = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size()));
    require(request != nullptr, "not a DER certificate request");
    return MDMCertificateRequest(std::shared_ptr<X509_REQ>(request, X509_REQ_free));
}

MDMCertificateRequest MDMCertificateRequest::make(const MDMPrivateKey& key,
                                                  const std::string* subjectCommonName) {
    X509ReqPtr request(X509_REQ_new());
    require(request != nullptr, "certificate request");
    require(X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) == 1, "certificate request version");
    if (subjectCommonName)
        require(X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(request.get()), NID_commonName,
                                           V_ASN1_UTF8STRING,
                                           reinterpret_cast<const unsigned char*>(subjectCommonName->data()),
                                           static_cast<int>(subjectCommonName->size()), -1, 0) == 1,
                "certificate request subject");
    require(X509_REQ_set_pubkey(request.get(), key.get()) == 1, "certificate request key");
    require(X509_REQ_sign(request.get(), key.get(), EVP_sha256()) > 0, "certificate request signature");
    return MDMCertificateRequest(std::shared_ptr<X509_REQ>(request.release(), X509_REQ_free));
}

std::vector<std::uint8_t> MDMCertificateRequest::der() const {
    return encodeDER(get(), i2d_X509_REQ);
}

// MARK: - Errors

namespace {

std::string mdmCAErrorPrefix(MDMCertificateAuthorityError::Kind kind) {
    switch (kind) {
    case MDMCertificateAuthorityError::Kind::malformedPEM:
        return "malformed CA PEM material: ";
    case MDMCertificateAuthorityError::Kind::issuance:
        return "certificate issuance failed: ";
    }
    return {};
}

} // namespace

MDMCertificateAuthorityError::MDMCertificateAuthorityError(Kind kind, std::string text)
    : std::runtime_error(mdmCAErrorPrefix(kind) + text), kind_(kind), text_(std::move(text)) {}

// MARK: - Extensions

namespace {

constexpr DERIdentifier mdmCABooleanTag = DERIdentifier::universal(1);

DERBytes mdmCAPrimitive(DERIdentifier identifier, std::span<const std::uint8_t> content) {
    return DERBuilder::primitive(identifier,
                                 [&](DERBytes& out) { out.assign(content.begin(), content.end()); });
}

DERBytes mdmCAText(DERIdentifier identifier, const std::string& text) {
    return mdmCAPrimitive(identifier,
                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A GeneralName dNSName: [2] IA5String. A name that IA5String cannot hold is refused here, before
// any certificate is built.
DERBytes mdmCADNSName(const std::string& name) {
    for (unsigned char c : name)
        if (c > 0x7F) throw std::invalid_argument("DNS name is not ASCII: " + name);
    return mdmCAText({DERTagClass::contextSpecific, 2}, name);
}

DERBytes mdmCAIPAddress(std::span<const std::uint8_t> octets) {
    return mdmCAPrimitive({DERTagClass::contextSpecific, 7}, octets);
}

// The four octets of an IPv4 text: split at every ".", empty pieces dropped, four decimal
// pieces of 0 to 255. Anything else (IPv6, host names) gives nothing.
std::optional<std::array<std::uint8_t, 4>> mdmCAIPv4(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text + ".") {
        if (c != '.') {
            piece.push_back(c);
            continue;
        }
        if (!piece.empty()) pieces.push_back(piece);
        piece.clear();
    }
    if (pieces.size() != 4) return std::nullopt;
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < 4; ++i) {
        int value = 0;
        for (char digit : pieces[i]) {
            if (digit < '0' || digit > '9') return std::nullopt;
            value = value * 10 + (digit - '0');
            if (value > 255) return std::nullopt;
        }
        octets[i] = static_cast<std::uint8_t>(value);
    }
    return octets;
}

struct MDMCAExtension {
    int nid;
    bool critical;
    DERBytes value;
};

void mdmCAAddExtensions(X509* certificate, const std::vector<MDMCAExtension>& extensions) {
    for (const MDMCAExtension& extension : extensions) {
        ASN1OctetStringPtr value(ASN1_OCTET_STRING_new());
        require(value && ASN1_OCTET_STRING_set(value.get(), extension.value.data(),
                                               static_cast<int>(extension.value.size())) == 1,
                "extension value");
        X509ExtensionPtr built(
            X509_EXTENSION_create_by_NID(nullptr, extension.nid, extension.critical ? 1 : 0, value.get()));
        require(built != nullptr, "extension");
        require(X509_add_ext(certificate, built.get(), -1) == 1, "extension");
    }
}

// SHA-1 of the subjectPublicKey BIT STRING's contents (RFC 5280 4.2.1.2, method 1).
DERBytes mdmCAKeyIdentifier(const MDMPrivateKey& key) {
    X509_PUBKEY* publicKey = nullptr;
    require(X509_PUBKEY_set(&publicKey, key.get()) == 1, "public key");
    std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY_free>> owner(publicKey);
    const unsigned char* bits = nullptr;
    int length = 0;
    require(X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, publicKey) == 1, "public key");
    DERBytes digest(20);
    require(EVP_Digest(bits, static_cast<std::size_t>(length), digest.data(), nullptr, EVP_sha1(), nullptr) ==
                1,
            "SHA-1");
    return digest;
}

DERBytes mdmCAKeyIdentifierOf(EVP_PKEY* key) {
    EVP_PKEY_up_ref(key);
    return mdmCAKeyIdentifier(MDMPrivateKey::adopt(key));
}

DERBytes mdmCASubjectKeyIdentifier(EVP_PKEY* key) {
    return DERBuilder::octetString(mdmCAKeyIdentifierOf(key));
}

DERBytes mdmCAAuthorityKeyIdentifier(const DERBytes& rootKeyIdentifier) {
    return DERBuilder::constructed(DERBuilder::sequenceTag,
                                   {mdmCAPrimitive({DERTagClass::contextSpecific, 0}, rootKeyIdentifier)});
}

DERBytes mdmCAExtendedKeyUsage(std::string_view purpose) {
    return DERBuilder::constructed(DERBuilder::sequenceTag, {DERBuilder::objectIdentifier(purpose)});
}

// Permitted: the server's DNS name and each of its IPv4 addresses (/32). With no IPv4 address
// permitted, every IP address (both families) is excluded, since a name type without permitted
// subtrees is otherwise unconstrained.
DERBytes mdmCANameConstraints(const MDMNameConstraints& scope) {
    if (scope.dnsName.empty())
        throw std::invalid_argument("the CA's name constraints need the server's DNS name");
    auto subtree = [](DERBytes base) {
        return DERBuilder::constructed(DERBuilder::sequenceTag, {std::move(base)});
    };
    std::vector<DERBytes> permitted{subtree(mdmCADNSName(scope.dnsName))};
    for (const std::string& text : scope.ipAddresses)
        if (auto octets = mdmCAIPv4(text)) {
            const std::uint8_t addressAndMask[8] = {(*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3],
                                                    0xFF,         0xFF,         0xFF,         0xFF};
            permitted.push_back(subtree(mdmCAIPAddress(addressAndMask)));
        }
    std::vector<DERBytes> parts{DERBuilder::constructed(DERIdentifier::contextSpecific(0), permitted)};
    if (permitted.size() == 1) {
        const std::uint8_t anyV4[8] = {};
        const std::uint8_t anyV6[32] = {};
        parts.push_back(
            DERBuilder::constructed(DERIdentifier::contextSpecific(1),
                                    {subtree(mdmCAIPAddress(anyV4)), subtree(mdmCAIPAddress(anyV6))}));
    }
    return DERBuilder::constructed(DERBuilder::sequenceTag, parts);
}

const DERBytes mdmCABasicConstraintsLeaf{0x30, 0x00};
const DERBytes mdmCABasicConstraintsRoot{0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x01};
const DERBytes mdmCAKeyUsageRoot{0x03, 0x02, 0x01, 0x06};
const DERBytes mdmCAKeyUsageEncipher{0x03, 0x02, 0x05, 0xA0};
const DERBytes mdmCAKeyUsageSign{0x03, 0x02, 0x07, 0x80};
constexpr std::string_view mdmCAServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view mdmCAClientAuth = "1.3.6.1.5.5.7.3.2";

// MARK: - Names, times, serials

void mdmCAAddNameEntry(X509_NAME* name, int nid, const std::string& value) {
    require(X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) == 1,
            "name attribute");
}

std::time_t mdmCAWholeSeconds(double unixSeconds) {
    return static_cast<std::time_t>(std::llround(unixSeconds));
}

// ASN1_TIME_set writes UTCTime for 1950 to 2049 and GeneralizedTime otherwise (RFC 5280 4.1.2.5).
void mdmCASetTime(ASN1_TIME* field, double unixSeconds) {
    require(ASN1_TIME_set(field, mdmCAWholeSeconds(unixSeconds)) != nullptr, "validity time");
}

// 16 octets from the secure generator, top bit of the first cleared and a first octet of 0 made
// 1: a positive INTEGER already in its minimal 16-octet form.
std::array<std::uint8_t, 16> mdmCARandomSerialBytes() {
    std::array<std::uint8_t, 16> octets{};
    require(RAND_bytes(octets.data(), static_cast<int>(octets.size())) == 1, "random serial");
    octets[0] &= 0x7F;
    if (octets[0] == 0) octets[0] = 1;
    return octets;
}

void mdmCASetSerial(X509* certificate, std::span<const std::uint8_t> octets) {
    BNPtr number(BN_bin2bn(octets.data(), static_cast<int>(octets.size()), nullptr));
    require(number != nullptr, "serial number");
    ASN1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    require(serial && X509_set_serialNumber(certificate, serial.get()) == 1, "serial number");
}

void mdmCASign(X509* certificate, EVP_PKEY* key) {
    require(X509_sign(certificate, key, EVP_sha256()) > 0, "signing");
}

} // namespace

// MARK: - The authority

MDMCertificateAuthority::MDMCertificateAuthority(MDMCertificate root, MDMPrivateKey key,
                                                 std::int64_t nextSerial)
    : rootCertificate_(std::move(root)), rootKey_(std::move(key)), caName_(rootCertificate_.subjectNameDER()),
      nextSerial_(nextSerial) {}

MDMCertificateAuthority MDMCertificateAuthority::generate(const std::string& commonName,
                                                          const std::string& organization,
                                                          std::int64_t validityYears, Date now,
                                                          const MDMNameConstraints& scope) {
    MDMPrivateKey key = MDMPrivateKey::generateRSA(2048);
    X509Ptr certificate(X509_new());
    require(certificate != nullptr, "certificate");
    require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    mdmCAAddNameEntry(name, NID_commonName, commonName);
    mdmCAAddNameEntry(name, NID_organizationName, organization);
    require(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
    const double start = now.secondsSince1970();
    mdmCASetTime(X509_getm_notBefore(certificate.get()), start - 3600);
    mdmCASetTime(X509_getm_notAfter(certificate.get()),
                 start + static_cast<double>(validityYears) * 365.0 * 86400.0);
    const std::uint8_t one[] = {1};
    mdmCASetSerial(certificate.get(), one);
    require(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");
    mdmCAAddExtensions(certificate.get(),
                       {
                           {NID_basic_constraints, true, mdmCABasicConstraintsRoot},
                           {NID_key_usage, true, mdmCAKeyUsageRoot},
                           {NID_subject_key_identifier, false, mdmCASubjectKeyIdentifier(key.get())},
                           {NID_name_constraints, true, mdmCANameConstraints(scope)},
                       });
    mdmCASign(certificate.get(), key.get());
    return MDMCertificateAuthority(MDMCertificate::adopt(certificate.release()), std::move(key), 2);
}

namespace {

MDMCertificate mdmCAReadRoot(const std::string& pem) {
    try {
        return MDMCertificate::fromPEM(pem);
    } catch (const std::exception& error) {
        throw MDMCertificateAuthorityError(MDMCertificateAuthorityError::Kind::malformedPEM,
                                           std::string("root cert: ") + error.what());
    }
}

MDMPrivateKey mdmCAReadRootKey(const std::string& pem) {
    try {
        return MDMPrivateKey::fromPEM(pem, 2048);
    } catch (const std::exception& error) {
        throw MDMCertificateAuthorityError(MDMCertificateAuthorityError::Kind::malformedPEM,
                                           std::string("root key: ") + error.what());
    }
}

} // namespace

// Members initialise in declaration order, so the certificate is read (and reported) before the key.
MDMCertificateAuthority::MDMCertificateAuthority(const Persisted& persisted)
    : rootCertificate_(mdmCAReadRoot(persisted.rootCertPEM)),
      rootKey_(mdmCAReadRootKey(persisted.rootKeyPEM)), caName_(rootCertificate_.subjectNameDER()),
      nextSerial_(persisted.nextSerial) {}

MDMCertificateAuthority::Persisted MDMCertificateAuthority::persisted() const {
    return Persisted{rootCertificate_.pem(), rootKey_.pkcs1PEM(), nextSerial_};
}

namespace {

// The common path of every leaf: validity bounded by the root, a random serial, the CA as
// issuer, signed with the root key. Failures from the validity on are the issuance error.
MDMCertificate mdmCASignLeaf(const MDMCertificateAuthority& ca, X509_NAME* subject, EVP_PKEY* publicKey,
                             const std::vector<MDMCAExtension>& extensions, std::int64_t validityDays,
                             Date now) {
    try {
        X509Ptr certificate(X509_new());
        require(certificate != nullptr, "certificate");
        require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
        const double start = now.secondsSince1970();
        mdmCASetTime(X509_getm_notBefore(certificate.get()), start - 3600);
        const double candidate = start + static_cast<double>(validityDays) * 86400.0;
        const ASN1_TIME* rootEnd = X509_get0_notAfter(ca.rootCertificate().get());
        if (ca.rootCertificate().notAfter().secondsSince1970() <
            static_cast<double>(mdmCAWholeSeconds(candidate)))
            require(X509_set1_notAfter(certificate.get(), rootEnd) == 1, "validity time");
        else
            mdmCASetTime(X509_getm_notAfter(certificate.get()), candidate);
        mdmCASetSerial(certificate.get(), mdmCARandomSerialBytes());
        require(X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca.rootCertificate().get())) ==
                    1,
                "issuer");
        require(X509_set_subject_name(certificate.get(), subject) == 1, "subject");
        require(X509_set_pubkey(certificate.get(), publicKey) == 1, "public key");
        mdmCAAddExtensions(certificate.get(), extensions);
        mdmCASign(certificate.get(), ca.rootKey().get());
        return MDMCertificate::adopt(certificate.release());
    } catch (const MDMCertificateAuthorityError&) {
        throw;
    } catch (const std::exception& error) {
        throw MDMCertificateAuthorityError(MDMCertificateAuthorityError::Kind::issuance, error.what());
    }
}

X509NamePtr mdmCACommonName(const std::string& commonName) {
    X509NamePtr name(X509_NAME_new());
    require(name != nullptr, "name");
    mdmCAAddNameEntry(name.get(), NID_commonName, commonName);
    return name;
}

} // namespace

MDMIssuedCertificate MDMCertificateAuthority::issueServerCertificate(const std::string& dnsName,
                                                                     const std::vector<std::string>& ipSANs,
                                                                     std::int64_t validityDays,
                                                                     Date now) const {
    MDMPrivateKey key = MDMPrivateKey::generateRSA(2048);
    std::vector<DERBytes> names{mdmCADNSName(dnsName)};
    for (const std::string& text : ipSANs)
        if (auto octets = mdmCAIPv4(text)) names.push_back(mdmCAIPAddress(*octets));
    X509NamePtr subject = mdmCACommonName(dnsName);
    const DERBytes rootKeyID = mdmCAKeyIdentifierOf(rootKey_.get());
    MDMCertificate certificate = mdmCASignLeaf(
        *this, subject.get(), key.get(),
        {
            {NID_basic_constraints, true, mdmCABasicConstraintsLeaf},
            {NID_key_usage, false, mdmCAKeyUsageEncipher},
            {NID_ext_key_usage, false, mdmCAExtendedKeyUsage(mdmCAServerAuth)},
            {NID_subject_alt_name, false, DERBuilder::constructed(DERBuilder::sequenceTag, names)},
            {NID_subject_key_identifier, false, mdmCASubjectKeyIdentifier(key.get())},
            {NID_authority_key_identifier, false, mdmCAAuthorityKeyIdentifier(rootKeyID)},
        },
        validityDays, now);
    return {std::move(certificate), std::move(key)};
}

MDMIssuedCertificate MDMCertificateAuthority::issueProfileSigningCertificate(const std::string& commonName,
                                                                             std::int64_t validityDays,
                                                                             Date now) const {
    MDMPrivateKey key = MDMPrivateKey::generateRSA(2048);
    X509NamePtr subject = mdmCACommonName(commonName);
    const DERBytes rootKeyID = mdmCAKeyIdentifierOf(rootKey_.get());
    MDMCertificate certificate =
        mdmCASignLeaf(*this, subject.get(), key.get(),
                      {
                          {NID_basic_constraints, true, mdmCABasicConstraintsLeaf},
                          {NID_key_usage, false, mdmCAKeyUsageSign},
                          {NID_subject_key_identifier, false, mdmCASubjectKeyIdentifier(key.get())},
                          {NID_authority_key_identifier, false, mdmCAAuthorityKeyIdentifier(rootKeyID)},
                      },
                      validityDays, now);
    return {std::move(certificate), std::move(key)};
}

MDMCertificate MDMCertificateAuthority::issueDeviceCertificate(const MDMCertificateRequest& csr,
                                                               std::int64_t validityDays, Date now) const {
    // The request may one day come from outside: it must prove possession of its key.
    EVP_PKEY* publicKey = X509_REQ_get0_pubkey(csr.get());
    if (publicKey == nullptr || X509_REQ_verify(csr.get(), publicKey) != 1)
        throw CAError(CAError::Kind::issuance,
                      "the certificate request's signature does not verify: " + takeError("no public key"));
    X509NamePtr subject;
    X509_NAME* requested = X509_REQ_get_subject_name(csr.get());
    if (requested != nullptr && X509_NAME_entry_count(requested) > 0)
        subject.reset(X509_NAME_dup(requested));
    else
        subject = mdmCACommonName("Morvane Managed Device");
    require(subject != nullptr, "subject");
    const DERBytes rootKeyID = mdmCAKeyIdentifierOf(rootKey_.get());
    return mdmCASignLeaf(*this, subject.get(), publicKey,
                         {
                             {NID_basic_constraints, true, mdmCABasicConstraintsLeaf},
                             {NID_key_usage, false, mdmCAKeyUsageEncipher},
                             {NID_ext_key_usage, false, mdmCAExtendedKeyUsage(mdmCAClientAuth)},
                             {NID_subject_key_identifier, false, mdmCASubjectKeyIdentifier(publicKey)},
                             {NID_authority_key_identifier, false, mdmCAAuthorityKeyIdentifier(rootKeyID)},
                         },
                         validityDays, now);
}

} // namespace morvane
