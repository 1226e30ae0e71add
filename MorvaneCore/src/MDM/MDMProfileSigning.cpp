#include "MorvaneCore/MDM/MDMProfileSigning.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "MorvaneCore/MDM/DERBuilder.h"

namespace morvane {

MDMProfileSigningError::MDMProfileSigningError(std::string message)
    : std::runtime_error("profile CMS signing failed: " + message), message_(std::move(message)) {}

namespace {

struct MDMSigningFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
template <class T> using MDMSigningHandle = std::unique_ptr<T, MDMSigningFree>;

// OpenSSL's reason for the last failure, with the queue cleared so that it does not leak into a
// later caller on this thread.
std::string mdmSigningOpenSSLReason(const char* step) {
    std::string reason = step;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason += ": ";
        reason += text;
    }
    ERR_clear_error();
    return reason;
}

MDMSigningHandle<BIO> mdmSigningMemoryBIO(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
    // An empty vector may have no storage at all, which the BIO refuses.
    static const std::uint8_t none = 0;
    return MDMSigningHandle<BIO>(
        BIO_new_mem_buf(bytes.empty() ? &none : bytes.data(), static_cast<int>(bytes.size())));
}

// Throws std::runtime_error with OpenSSL's reason; the caller decides how that is wrapped.
std::vector<std::uint8_t> mdmSigningSign(const std::vector<std::uint8_t>& content,
                                         const MDMCertificate& certificate, const MDMPrivateKey& key,
                                         bool detached) {
    auto input = mdmSigningMemoryBIO(content);
    if (!input) throw std::runtime_error(mdmSigningOpenSSLReason("content buffer"));
    unsigned int flags = CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP;
    if (detached) flags |= CMS_DETACHED;
    MDMSigningHandle<CMS_ContentInfo> cms(
        CMS_sign(certificate.get(), key.get(), nullptr, input.get(), flags));
    if (!cms) throw std::runtime_error(mdmSigningOpenSSLReason("CMS_sign"));
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0) throw std::runtime_error(mdmSigningOpenSSLReason("i2d_CMS_ContentInfo"));
    std::vector<std::uint8_t> result(der, der + length);
    OPENSSL_free(der);
    return result;
}

// The one SignerInfo of a detached SignedData that the whole of `detachedCMS` is, or nothing;
// OpenSSL's error queue is left empty either way.
MDMSigningHandle<CMS_ContentInfo> mdmSigningDetachedSignedData(const std::vector<std::uint8_t>& detachedCMS) {
    if (detachedCMS.empty() ||
        detachedCMS.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
        return nullptr;
    const unsigned char* cursor = detachedCMS.data();
    MDMSigningHandle<CMS_ContentInfo> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(detachedCMS.size())));
    // Trailing bytes after the ContentInfo would be unsigned data riding along.
    if (!cms || cursor != detachedCMS.data() + detachedCMS.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        return nullptr;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1 || CMS_is_detached(cms.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return cms;
}

// Whether the verified message's signer is `expected` itself.
bool mdmSigningSignerIs(CMS_ContentInfo* cms, const MDMCertificate& expected) {
    STACK_OF(X509)* signerCertificates = CMS_get0_signers(cms);
    const bool pinned = signerCertificates && sk_X509_num(signerCertificates) == 1 &&
                        X509_cmp(sk_X509_value(signerCertificates, 0), expected.get()) == 0;
    sk_X509_free(signerCertificates);
    ERR_clear_error();
    return pinned;
}

// The whole check: the signer's certificate taken from the message and its chain verified at
// `at` (the clock when not given) against `root` alone.
bool mdmSigningVerify(const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& detachedCMS,
                      const MDMCertificate& root, const MDMCertificate* expectedSigner,
                      std::optional<std::time_t> at) {
    auto cms = mdmSigningDetachedSignedData(detachedCMS);
    if (!cms) return false;
    // The one trust anchor, and the purpose a device's signature serves: a certificate the CA
    // issued for another use (the server's TLS leaf, a profile signer) does not sign requests.
    MDMSigningHandle<X509_STORE> store(X509_STORE_new());
    auto content = mdmSigningMemoryBIO(body);
    if (!store || !content || X509_STORE_add_cert(store.get(), root.get()) != 1 ||
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
        ERR_clear_error();
        return false;
    }
    if (at) X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), *at);
    const bool valid = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) == 1;
    if (!valid) {
        ERR_clear_error();
        return false;
    }
    if (!expectedSigner) return true;
    return mdmSigningSignerIs(cms.get(), *expectedSigner);
}

// One element of a DER encoding: where it starts, where its contents start and where it ends.
struct MDMSigningElement {
    std::uint8_t identifier = 0;
    std::size_t begin = 0;
    std::size_t contents = 0;
    std::size_t end = 0;
};

// The element at `at` when it is one in the definite length form that ends by `limit`.
// Indefinite lengths and multi-octet identifiers are left to OpenSSL's own reader.
std::optional<MDMSigningElement> mdmSigningElement(std::span<const std::uint8_t> bytes, std::size_t at,
                                                   std::size_t limit) {
    if (limit > bytes.size() || at >= limit || limit - at < 2) return std::nullopt;
    const std::uint8_t identifier = bytes[at];
    if ((identifier & 0x1F) == 0x1F) return std::nullopt;
    std::size_t cursor = at + 1;
    std::size_t length = bytes[cursor++];
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || octets > limit - cursor) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = (length << 8) | bytes[cursor++];
    }
    if (length > limit - cursor) return std::nullopt;
    return MDMSigningElement{identifier, at, cursor, cursor + length};
}

// The SignedData of `detachedCMS` without its certificates, when these are exactly the one
// certificate `signerDER` and no revocation lists ride along: the same message but for a set
// that no signature covers, which lets OpenSSL skip decoding a certificate already held. Nothing
// for any other shape, which then takes the whole check.
std::optional<std::vector<std::uint8_t>> mdmSigningWithoutSigner(const std::vector<std::uint8_t>& detachedCMS,
                                                                 const std::vector<std::uint8_t>& signerDER) {
    constexpr std::uint8_t sequence = 0x30, contextZero = 0xA0, contextOne = 0xA1;
    const std::span<const std::uint8_t> bytes(detachedCMS);
    const auto info = mdmSigningElement(bytes, 0, bytes.size());
    if (!info || info->identifier != sequence || info->end != bytes.size()) return std::nullopt;
    const auto type = mdmSigningElement(bytes, info->contents, info->end);
    if (!type) return std::nullopt;
    const auto content = mdmSigningElement(bytes, type->end, info->end);
    if (!content || content->identifier != contextZero || content->end != info->end) return std::nullopt;
    const auto signedData = mdmSigningElement(bytes, content->contents, content->end);
    if (!signedData || signedData->identifier != sequence || signedData->end != content->end)
        return std::nullopt;
    // The version, the digest algorithms and the encapsulated content come before the
    // certificates.
    std::size_t at = signedData->contents;
    for (int field = 0; field < 3; ++field) {
        const auto element = mdmSigningElement(bytes, at, signedData->end);
        if (!element) return std::nullopt;
        at = element->end;
    }
    const auto certificates = mdmSigningElement(bytes, at, signedData->end);
    if (!certificates || certificates->identifier != contextZero) return std::nullopt;
    const auto only = mdmSigningElement(bytes, certificates->contents, certificates->end);
    if (!only || only->end != certificates->end ||
        !std::equal(bytes.begin() + only->begin, bytes.begin() + only->end, signerDER.begin(),
                    signerDER.end()))
        return std::nullopt;
    const auto next = mdmSigningElement(bytes, certificates->end, signedData->end);
    if (!next || next->identifier == contextOne) return std::nullopt;

    const auto slice = [&](std::size_t from, std::size_t to) {
        return DERBuilder::Bytes(bytes.begin() + from, bytes.begin() + to);
    };
    return DERBuilder::constructed(
        DERBuilder::sequenceTag,
        {slice(type->begin, type->end),
         DERBuilder::constructed(DERBuilder::contextZeroTag,
                                 {DERBuilder::constructed(DERBuilder::sequenceTag,
                                                          {slice(signedData->contents, certificates->begin),
                                                           slice(certificates->end, signedData->end)})})});
}

// The signature of a message whose signer's certificate and chain are already known good:
// `withoutSigner` is the message without its certificates, `signer` the certificate it carried.
bool mdmSigningVerifyKnownSigner(const std::vector<std::uint8_t>& body,
                                 const std::vector<std::uint8_t>& withoutSigner,
                                 const MDMCertificate& signer) {
    auto cms = mdmSigningDetachedSignedData(withoutSigner);
    auto content = mdmSigningMemoryBIO(body);
    if (!cms || !content) return false;
    STACK_OF(X509)* certificates = sk_X509_new_null();
    if (!certificates || sk_X509_push(certificates, signer.get()) != 1) {
        sk_X509_free(certificates);
        ERR_clear_error();
        return false;
    }
    const bool valid = CMS_verify(cms.get(), certificates, nullptr, content.get(), nullptr,
                                  CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    sk_X509_free(certificates);
    if (!valid) {
        ERR_clear_error();
        return false;
    }
    return mdmSigningSignerIs(cms.get(), signer);
}

// The length of the signature value of a verified message whose later messages repeat it but for
// that value: one SignerInfo without signed or unsigned attributes, SHA-256 with RSA PKCS #1,
// the value ending the message. Nothing for any other shape.
std::optional<std::size_t> mdmSigningRepeatableSignature(const std::vector<std::uint8_t>& detachedCMS) {
    auto cms = mdmSigningDetachedSignedData(detachedCMS);
    if (!cms) return std::nullopt;
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    const ASN1_OBJECT* digestAlgorithm = nullptr;
    const ASN1_OBJECT* signatureAlgorithm = nullptr;
    if (digest) X509_ALGOR_get0(&digestAlgorithm, nullptr, nullptr, digest);
    if (signature) X509_ALGOR_get0(&signatureAlgorithm, nullptr, nullptr, signature);
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    const bool repeatable =
        CMS_signed_get_attr_count(signer) < 0 && CMS_unsigned_get_attr_count(signer) < 0 && digestAlgorithm &&
        OBJ_obj2nid(digestAlgorithm) == NID_sha256 && signatureAlgorithm &&
        OBJ_obj2nid(signatureAlgorithm) == NID_rsaEncryption && value && value->length > 0 &&
        static_cast<std::size_t>(value->length) < detachedCMS.size() &&
        std::equal(value->data, value->data + value->length, detachedCMS.end() - value->length);
    ERR_clear_error();
    if (!repeatable) return std::nullopt;
    return static_cast<std::size_t>(value->length);
}

// What CMS checks of a signature of that shape: the signer's RSA key over the SHA-256 of the body.
bool mdmSigningVerifyRepeated(const std::vector<std::uint8_t>& body, std::span<const std::uint8_t> signature,
                              const MDMCertificate& signer) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(signer.get()), nullptr), &EVP_PKEY_CTX_free);
    const bool valid =
        context && EVP_Digest(body.data(), body.size(), digest, &digestLength, EVP_sha256(), nullptr) == 1 &&
        EVP_PKEY_verify_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest, digestLength) == 1;
    ERR_clear_error();
    return valid;
}

std::time_t mdmSigningSeconds(Date date) {
    return static_cast<std::time_t>(std::floor(date.secondsSince1970()));
}

} // namespace

namespace MDMProfileSigner {

std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& profile, const MDMCertificateAuthority& ca) {
    const auto issued = ca.issueProfileSigningCertificate("Morvane Profile Signing", 1825, Date::now());
    try {
        return mdmSigningSign(profile, issued.certificate, issued.privateKey, false);
    } catch (const std::exception& error) {
        throw MDMProfileSigningError(error.what());
    }
}

} // namespace MDMProfileSigner

namespace MDMSignatureVerifier {

std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& body, const MDMDeviceIdentity& identity) {
    return mdmSigningSign(body, identity.certificate, identity.privateKey, true);
}

bool verify(const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& detachedCMS,
            const MDMCertificateAuthority& ca, const MDMCertificate* expectedSigner) {
    return mdmSigningVerify(body, detachedCMS, ca.rootCertificate(), expectedSigner, std::nullopt);
}

} // namespace MDMSignatureVerifier

MDMDeviceSignatureVerifier::MDMDeviceSignatureVerifier(const MDMCertificateAuthority& ca,
                                                       MDMCertificate device)
    : root_(ca.rootCertificate()), device_(std::move(device)), deviceDER_(device_.der()) {
    // A validity that cannot be read leaves the window empty: every message then gets the whole
    // check, which refuses such a certificate itself.
    try {
        validFrom_ = std::max(mdmSigningSeconds(root_.notBefore()), mdmSigningSeconds(device_.notBefore()));
        validUntil_ = std::min(mdmSigningSeconds(root_.notAfter()), mdmSigningSeconds(device_.notAfter()));
    } catch (const std::exception&) {
        validFrom_ = validUntil_ = 0;
    }
}

std::optional<std::size_t>
MDMDeviceSignatureVerifier::repeatedSignatureLength(const std::vector<std::uint8_t>& detachedCMS) const {
    std::lock_guard lock(repeatableMutex_);
    if (repeatableSignatureLength_ == 0 || detachedCMS.size() != repeatable_.size() ||
        !std::equal(detachedCMS.begin(),
                    detachedCMS.end() - static_cast<std::ptrdiff_t>(repeatableSignatureLength_),
                    repeatable_.begin()))
        return std::nullopt;
    return repeatableSignatureLength_;
}

bool MDMDeviceSignatureVerifier::verify(const std::vector<std::uint8_t>& body,
                                        const std::vector<std::uint8_t>& detachedCMS, Date now) const {
    const std::time_t at = mdmSigningSeconds(now);
    const bool withinValidity = at >= validFrom_ && at < validUntil_;
    if (withinValidity) {
        if (const auto length = repeatedSignatureLength(detachedCMS))
            return mdmSigningVerifyRepeated(body, std::span(detachedCMS).last(*length), device_);
    }
    const auto withoutSigner = mdmSigningWithoutSigner(detachedCMS, deviceDER_);
    if (withoutSigner && withinValidity && chainVerified_.load(std::memory_order_acquire))
        return mdmSigningVerifyKnownSigner(body, *withoutSigner, device_);
    const bool valid = mdmSigningVerify(body, detachedCMS, root_, &device_, at);
    // Only a message that carried the device's certificate alone proves that chain's verdict.
    if (!valid || !withoutSigner) return valid;
    if (const auto length = mdmSigningRepeatableSignature(detachedCMS)) {
        std::lock_guard lock(repeatableMutex_);
        if (repeatableSignatureLength_ == 0) {
            repeatable_ = detachedCMS;
            repeatableSignatureLength_ = *length;
        }
    }
    chainVerified_.store(true, std::memory_order_release);
    return valid;
}

} // namespace morvane
