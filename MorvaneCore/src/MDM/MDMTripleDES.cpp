#include "MorvaneCore/MDM/MDMTripleDES.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace morvane {

namespace {

std::string tripleDESMessage(TripleDESError::Kind kind, std::size_t count) {
    switch (kind) {
    case TripleDESError::Kind::badKeyLength:
        return "3DES needs a 24-byte key, got " + std::to_string(count);
    case TripleDESError::Kind::badIVLength:
        return "3DES-CBC needs an 8-byte IV, got " + std::to_string(count);
    }
    return {};
}

struct TripleDESContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

} // namespace

TripleDESError::TripleDESError(Kind kind, std::size_t count)
    : std::runtime_error(tripleDESMessage(kind, count)), kind_(kind), count_(count) {}

std::vector<std::uint8_t> TripleDES::encryptCBC(std::span<const std::uint8_t> plaintext,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> iv) {
    if (key.size() != 24) throw TripleDESError(TripleDESError::Kind::badKeyLength, key.size());
    if (iv.size() != 8) throw TripleDESError(TripleDESError::Kind::badIVLength, iv.size());
    std::unique_ptr<EVP_CIPHER_CTX, TripleDESContextFree> context(EVP_CIPHER_CTX_new());
    std::vector<std::uint8_t> out(plaintext.size() + 8);
    int written = 0;
    int last = 0;
    // EVP pads by PKCS #7 unless told otherwise: 1 to 8 bytes of the pad count, a full block for
    // a plaintext already a multiple of 8.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1) {
        char reason[256] = "cipher unavailable";
        if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
        ERR_clear_error();
        throw std::runtime_error(reason);
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

} // namespace morvane
