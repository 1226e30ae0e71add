#include "MorvaneCore/MDM/MDMProfileSigning.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <limits>
#include <memory>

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
    if (detachedCMS.empty() ||
        detachedCMS.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
        return false;
    const unsigned char* cursor = detachedCMS.data();
    MDMSigningHandle<CMS_ContentInfo> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(detachedCMS.size())));
    // Trailing bytes after the ContentInfo would be unsigned data riding along.
    if (!cms || cursor != detachedCMS.data() + detachedCMS.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        return false;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1 || CMS_is_detached(cms.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    // The one trust anchor, and the purpose a device's signature serves: a certificate the CA
    // issued for another use (the server's TLS leaf, a profile signer) does not sign requests.
    MDMSigningHandle<X509_STORE> store(X509_STORE_new());
    auto content = mdmSigningMemoryBIO(body);
    if (!store || !content || X509_STORE_add_cert(store.get(), ca.rootCertificate().get()) != 1 ||
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
        ERR_clear_error();
        return false;
    }
    const bool valid = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) == 1;
    if (!valid) {
        ERR_clear_error();
        return false;
    }
    if (!expectedSigner) return true;
    STACK_OF(X509)* signerCertificates = CMS_get0_signers(cms.get());
    const bool pinned = signerCertificates && sk_X509_num(signerCertificates) == 1 &&
                        X509_cmp(sk_X509_value(signerCertificates, 0), expectedSigner->get()) == 0;
    sk_X509_free(signerCertificates);
    ERR_clear_error();
    return pinned;
}

} // namespace MDMSignatureVerifier

} // namespace morvane
