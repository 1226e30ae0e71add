#include "MDMOpenSSLSupport.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace morvane::mdmssl {

std::string takeError(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    return reason;
}

void require(bool ok, std::string_view context) {
    if (!ok) throw std::runtime_error(std::string(context) + ": " + takeError("unknown OpenSSL failure"));
}

std::vector<std::uint8_t> bioBytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0) return {};
    return {reinterpret_cast<const std::uint8_t*>(data),
            reinterpret_cast<const std::uint8_t*>(data) + length};
}

std::string pemDocument(std::string_view label, std::span<const std::uint8_t> der) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr, "PEM encoding failed");
    const std::string name(label);
    // PEM_write_bio writes the 64-character lines of RFC 7468 and ends every line, the end line
    // too, with a line feed; the stored form has none after the end line.
    require(PEM_write_bio(bio.get(), name.c_str(), "", der.data(), static_cast<long>(der.size())) > 0,
            "PEM encoding failed");
    const std::vector<std::uint8_t> bytes = bioBytes(bio.get());
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

PEMDocument readPEM(std::string_view text) {
    BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    require(bio != nullptr, "PEM read failed");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
        throw std::runtime_error("no PEM document: " + takeError("no PEM data"));
    PEMDocument document{name, {data, data + length}};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return document;
}

} // namespace morvane::mdmssl
