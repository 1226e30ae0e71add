#pragma once

// What the MDM area's OpenSSL code shares: owners for OpenSSL objects, OpenSSL's error queue as
// text, and PEM documents in the one layout the stored MDM state uses. Private to the area.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::mdmssl {

template <auto Free> struct Deleter {
    template <class T> void operator()(T* object) const { Free(object); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using ASN1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using ASN1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using ASN1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;

// The oldest error on OpenSSL's queue as text (or `fallback` when the queue is empty); the
// queue is cleared, so a later failure does not report this one.
std::string takeError(std::string_view fallback);
// Throws std::runtime_error(context + ": " + takeError()) unless `ok`.
void require(bool ok, std::string_view context);

// A PEM document of `der` under `label`: 64-character base64 lines, a single line feed between
// lines, none after the end line.
std::string pemDocument(std::string_view label, std::span<const std::uint8_t> der);
// One PEM document's label and body; throws std::runtime_error when the text holds none.
struct PEMDocument {
    std::string label;
    std::vector<std::uint8_t> der;
};
PEMDocument readPEM(std::string_view text);

// Everything the BIO holds.
std::vector<std::uint8_t> bioBytes(BIO* bio);

// DER of an object through its i2d function.
template <class T, class Encode> std::vector<std::uint8_t> encodeDER(const T* object, Encode encode) {
    const int length = encode(object, nullptr);
    require(length > 0, "DER encoding failed");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    unsigned char* cursor = out.data();
    require(encode(object, &cursor) == length, "DER encoding failed");
    return out;
}

} // namespace morvane::mdmssl
