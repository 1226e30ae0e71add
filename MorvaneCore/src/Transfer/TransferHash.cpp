/*
 * Computes SHA-256 digests as lowercase hex, either piece by piece through Running or for a whole
 * file through sha256Hex, which feeds a Running in blocks. OpenSSL's context lives behind a
 * private State, and the finished digest is read once, after the last update.
 */
#include "MorvaneCore/Transfer/TransferHash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace morvane::TransferHash {

struct Running::State {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Running::Running() : state_(std::make_unique<State>()) {
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1)
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "sha256");
}

Running::~Running() = default;
// Moving hands over state_ and leaves the source null, so a moved-from Running must not be updated
// or finished.
Running::Running(Running&&) noexcept = default;
Running& Running::operator=(Running&&) noexcept = default;

void Running::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size());
}

// Finalizes the context, so no update may follow. Each byte becomes two digits, high half first:
// 0x0a gives "0a", and the 32-byte digest gives 64 characters.
std::string Running::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context.get(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0xf]);
    }
    return out;
}

std::string sha256Hex(const std::filesystem::path& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    Running digest;
    std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
        digest.update(std::span<const std::uint8_t>(buffer.data(), got));
        // A short read means the end or an error. A file of exactly 1 MiB fills the buffer once,
        // then a read of 0 bytes ends the loop.
        if (got < buffer.size()) {
            if (std::ferror(in.get()))
                throw std::system_error(EIO, std::generic_category(), "read " + file.string());
            if (got == 0 || std::feof(in.get())) break;
        }
    }
    return digest.hex();
}

} // namespace morvane::TransferHash
