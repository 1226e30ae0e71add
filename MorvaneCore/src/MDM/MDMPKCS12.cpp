#include "MorvaneCore/MDM/MDMPKCS12.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include "MDMOpenSSLSupport.h"
#include "MorvaneCore/MDM/DERBuilder.h"
#include "MorvaneCore/MDM/MDMTripleDES.h"

namespace morvane {

PKCS12Error::PKCS12Error(std::string message)
    : std::runtime_error("PKCS#12 build failed: " + message), message_(std::move(message)) {}

namespace {

using PFXBytes = std::vector<std::uint8_t>;

constexpr std::string_view pfxDataOID = "1.2.840.113549.1.7.1";
constexpr std::string_view pfxCertBagOID = "1.2.840.113549.1.12.10.1.3";
constexpr std::string_view pfxShroudedKeyBagOID = "1.2.840.113549.1.12.10.1.2";
constexpr std::string_view pfxX509CertificateOID = "1.2.840.113549.1.9.22.1";
constexpr std::string_view pfxFriendlyNameOID = "1.2.840.113549.1.9.20";
constexpr std::string_view pfxLocalKeyIDOID = "1.2.840.113549.1.9.21";
constexpr std::string_view pfxTripleDESPBEOID = "1.2.840.113549.1.12.1.3";
constexpr std::string_view pfxSHA1OID = "1.3.14.3.2.26";

// The Unicode scalars of a UTF-8 text; a malformed sequence reads as U+FFFD, one byte at a time.
std::vector<char32_t> pfxScalars(std::string_view text) {
    std::vector<char32_t> scalars;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80           ? 0
                          : (lead >> 5) == 0x6  ? 1
                          : (lead >> 4) == 0xE  ? 2
                          : (lead >> 3) == 0x1E ? 3
                                                : -1;
        char32_t value = extra == 0   ? lead
                         : extra == 1 ? (lead & 0x1F)
                         : extra == 2 ? (lead & 0x0F)
                                      : (lead & 0x07);
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size() + (extra == 0 ? 1 : 0);
        for (int k = 1; ok && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            ok = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (ok && (value < smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)))
            ok = false;
        scalars.push_back(ok ? value : U'\uFFFD');
        i += ok ? static_cast<std::size_t>(extra) + 1 : 1;
    }
    return scalars;
}

// Two big-endian bytes per scalar; above U+FFFF the replacement character, never a surrogate pair.
PFXBytes pfxBMPBytes(std::string_view text) {
    PFXBytes out;
    for (char32_t scalar : pfxScalars(text)) {
        const char32_t unit = scalar > 0xFFFF ? 0xFFFD : scalar;
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    }
    return out;
}

PFXBytes pfxSequence(std::vector<PFXBytes> children) {
    return DERBuilder::constructed(DERBuilder::sequenceTag, children);
}

PFXBytes pfxSet(std::vector<PFXBytes> children) {
    return DERBuilder::constructed(DERBuilder::setTag, children);
}

PFXBytes pfxExplicitZero(PFXBytes child) {
    return DERBuilder::constructed(DERBuilder::contextZeroTag, {std::move(child)});
}

PFXBytes pfxDataContentInfo(const PFXBytes& content) {
    return pfxSequence(
        {DERBuilder::objectIdentifier(pfxDataOID), pfxExplicitZero(DERBuilder::octetString(content))});
}

// Attributes in the order friendlyName, localKeyID, as written; DER would sort the shorter
// localKeyID first, and the guest's importer reads either.
PFXBytes pfxSafeBag(std::string_view bagID, PFXBytes bagValue, const PFXBytes& localKeyID) {
    PFXBytes friendly = pfxSequence({DERBuilder::objectIdentifier(pfxFriendlyNameOID),
                                     pfxSet({MDMPKCS12::bmpString(MDMPKCS12::friendlyName)})});
    PFXBytes keyID = pfxSequence(
        {DERBuilder::objectIdentifier(pfxLocalKeyIDOID), pfxSet({DERBuilder::octetString(localKeyID)})});
    return pfxSequence({DERBuilder::objectIdentifier(bagID), pfxExplicitZero(std::move(bagValue)),
                        pfxSet({std::move(friendly), std::move(keyID)})});
}

PFXBytes pfxDraw(const MDMPKCS12::RandomBytes& randomBytes, std::size_t count) {
    PFXBytes bytes = randomBytes(count);
    if (bytes.size() != count)
        throw PKCS12Error("the random source gave " + std::to_string(bytes.size()) + " bytes for " +
                          std::to_string(count));
    return bytes;
}

PFXBytes pfxShroud(const PFXBytes& privateKeyInfo, std::string_view password, int iterations,
                   const MDMPKCS12::RandomBytes& randomBytes) {
    const PFXBytes salt = pfxDraw(randomBytes, 8);
    const PFXBytes key = MDMPKCS12::pkcs12KDF(password, salt, 1, iterations, 24);
    const PFXBytes iv = MDMPKCS12::pkcs12KDF(password, salt, 2, iterations, 8);
    PFXBytes ciphertext;
    try {
        ciphertext = TripleDES::encryptCBC(privateKeyInfo, key, iv);
    } catch (const std::exception& error) {
        throw PKCS12Error(std::string("3DES-CBC: ") + error.what());
    }
    PFXBytes parameters = pfxSequence({DERBuilder::octetString(salt), DERBuilder::integer(iterations)});
    return pfxSequence(
        {pfxSequence({DERBuilder::objectIdentifier(pfxTripleDESPBEOID), std::move(parameters)}),
         DERBuilder::octetString(ciphertext)});
}

PFXBytes pfxDigest(const EVP_MD* digest, std::span<const std::uint8_t> data) {
    PFXBytes out(static_cast<std::size_t>(EVP_MD_get_size(digest)));
    if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, digest, nullptr) != 1)
        throw PKCS12Error("digest: " + mdmssl::takeError("failed"));
    return out;
}

} // namespace

std::vector<std::uint8_t> MDMPKCS12::secureRandom(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw PKCS12Error("random bytes: " + mdmssl::takeError("failed"));
    return bytes;
}

std::vector<std::uint8_t> MDMPKCS12::bmpString(std::string_view text) {
    const PFXBytes content = pfxBMPBytes(text);
    return DERBuilder::primitive(DERBuilder::bmpStringTag, [&](PFXBytes& out) { out = content; });
}

std::vector<std::uint8_t> MDMPKCS12::pkcs12KDF(std::string_view password, std::span<const std::uint8_t> salt,
                                               std::uint8_t id, int iterations, std::size_t keyLength) {
    // P0 ends with the 00 00 terminator, so an empty password derives from 00 00, not from
    // nothing; OpenSSL takes the BMP bytes exactly as given.
    PFXBytes bmp = pfxBMPBytes(password);
    bmp.push_back(0);
    bmp.push_back(0);
    PFXBytes out(keyLength);
    PFXBytes saltCopy(salt.begin(), salt.end());
    if (PKCS12_key_gen_uni(bmp.data(), static_cast<int>(bmp.size()), saltCopy.data(),
                           static_cast<int>(saltCopy.size()), id, iterations, static_cast<int>(keyLength),
                           out.data(), EVP_sha1()) != 1)
        throw PKCS12Error("key derivation: " + mdmssl::takeError("failed"));
    OPENSSL_cleanse(bmp.data(), bmp.size());
    return out;
}

std::vector<std::uint8_t> MDMPKCS12::exportIdentity(const MDMCertificate& certificate,
                                                    const MDMPrivateKey& privateKey,
                                                    std::string_view password, int iterations,
                                                    const RandomBytes& randomBytes) {
    if (iterations < 1) throw PKCS12Error("iteration count " + std::to_string(iterations) + " is below 1");
    const PFXBytes certificateDER = certificate.der();
    PFXBytes localKeyID = pfxDigest(EVP_sha256(), certificateDER);
    localKeyID.resize(20);

    PFXBytes certBag = pfxSequence({DERBuilder::objectIdentifier(pfxX509CertificateOID),
                                    pfxExplicitZero(DERBuilder::octetString(certificateDER))});
    PFXBytes certificateSafe =
        pfxDataContentInfo(pfxSequence({pfxSafeBag(pfxCertBagOID, std::move(certBag), localKeyID)}));

    PFXBytes privateKeyInfo = privateKey.pkcs8DER();
    PFXBytes shrouded = pfxShroud(privateKeyInfo, password, iterations, randomBytes);
    OPENSSL_cleanse(privateKeyInfo.data(), privateKeyInfo.size());
    PFXBytes keySafe =
        pfxDataContentInfo(pfxSequence({pfxSafeBag(pfxShroudedKeyBagOID, std::move(shrouded), localKeyID)}));

    const PFXBytes authenticatedSafe = pfxSequence({std::move(certificateSafe), std::move(keySafe)});

    const PFXBytes macSalt = pfxDraw(randomBytes, 8);
    PFXBytes macKey = pkcs12KDF(password, macSalt, 3, iterations, 20);
    PFXBytes mac(20);
    std::size_t macLength = 0;
    const bool macked = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, macKey.data(), macKey.size(),
                                  authenticatedSafe.data(), authenticatedSafe.size(), mac.data(), mac.size(),
                                  &macLength) != nullptr;
    OPENSSL_cleanse(macKey.data(), macKey.size());
    if (!macked || macLength != 20) throw PKCS12Error("HMAC-SHA-1: " + mdmssl::takeError("failed"));

    PFXBytes macData =
        pfxSequence({pfxSequence({pfxSequence({DERBuilder::objectIdentifier(pfxSHA1OID), DERBuilder::null()}),
                                  DERBuilder::octetString(mac)}),
                     DERBuilder::octetString(macSalt), DERBuilder::integer(iterations)});
    return pfxSequence({DERBuilder::integer(3), pfxDataContentInfo(authenticatedSafe), std::move(macData)});
}

} // namespace morvane
