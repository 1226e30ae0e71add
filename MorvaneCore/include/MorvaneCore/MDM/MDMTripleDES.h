#pragma once

// DES-EDE3 in CBC mode with block padding, encryption only: the key cipher of the PKCS #12
// shrouded key bag. OpenSSL does the cipher; this checks the lengths the way the bag's callers
// expect and pads every plaintext, an empty one included.
//
// Pure function; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace morvane {

class TripleDESError : public std::runtime_error {
public:
    enum class Kind {
        badKeyLength, // "3DES needs a 24-byte key, got " + count
        badIVLength,  // "3DES-CBC needs an 8-byte IV, got " + count
    };
    TripleDESError(Kind kind, std::size_t count);

    Kind kind() const { return kind_; }
    std::size_t count() const { return count_; }

private:
    Kind kind_;
    std::size_t count_;
};

namespace TripleDES {

// The ciphertext, a non-zero multiple of 8 bytes, 1 to 8 bytes longer than the plaintext. The
// key is K1 ‖ K2 ‖ K3 (parity bits ignored). Throws TripleDESError: the key length is checked
// first, then the IV length.
std::vector<std::uint8_t> encryptCBC(std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);

} // namespace TripleDES

} // namespace morvane
