#pragma once

// The sealing of every Daveva blob (manifests, payload shards, lock-ledger entries) under a
// project's key, and the blob identifier that names it. Sealing is deterministic: the nonce is
// derived from the plaintext, so the same plaintext under the same project key gives the same
// blob, and so the same identifier, on every computer that holds the key.
//
// A sealed blob is nonce (12 bytes) || AES-256-GCM ciphertext (as long as the plaintext) ||
// tag (16 bytes), nothing else; its identifier is SHA-256 of all of it in lowercase hex.
//
// Every type here is an immutable value; every operation is pure and may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvane {

// Why a key or blob was refused. Carries no sentence for the user: callers treat a bad key as
// absent and a bad blob as missing.
class DavevaCryptoError final : public std::exception {
public:
    // Key material of another length than 32 bytes; `length` is what was supplied.
    struct InvalidKeyLength {
        std::size_t length = 0;
        friend bool operator==(const InvalidKeyLength&, const InvalidKeyLength&) = default;
    };
    // Shorter than the 28 bytes of nonce and tag.
    struct MalformedBlob {
        friend bool operator==(const MalformedBlob&, const MalformedBlob&) = default;
    };
    // The tag did not verify: another key, or any byte changed.
    struct IntegrityFailure {
        friend bool operator==(const IntegrityFailure&, const IntegrityFailure&) = default;
    };
    using Case = std::variant<InvalidKeyLength, MalformedBlob, IntegrityFailure>;

    explicit DavevaCryptoError(Case which) : case_(which) {}

    const Case& which() const { return case_; }
    // The case's name, for logs.
    const char* what() const noexcept override;

    friend bool operator==(const DavevaCryptoError& a, const DavevaCryptoError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

class DavevaCrypto {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    // How much longer a blob is than its plaintext, and so the length of the smallest blob.
    static constexpr std::size_t overhead = nonceSize + tagSize;

    // The HKDF-SHA256 info texts of the two working keys (no salt, no terminating zero). Every
    // computer that shares a project's data must use these exact bytes.
    static constexpr std::string_view encryptionLabel = "morvane.daveva.enc.v1";
    static constexpr std::string_view nonceLabel = "morvane.daveva.siv.v1";

    // The 32 bytes of key material of one project.
    class ProjectKey {
    public:
        // Raises DavevaCryptoError::InvalidKeyLength unless `bytes` is exactly 32 bytes long.
        explicit ProjectKey(std::span<const std::uint8_t> bytes);
        // Fresh bytes from the system's secure random generator; raises std::runtime_error when
        // it has none to give.
        static ProjectKey random();

        const std::array<std::uint8_t, keySize>& bytes() const { return bytes_; }
        friend bool operator==(const ProjectKey&, const ProjectKey&) = default;

    private:
        std::array<std::uint8_t, keySize> bytes_{};
    };

    // The keys a computer holds for one project: its own, which seals, and those of the user's
    // other computers that made the project's key apart before they were linked, which only
    // open what those computers sealed.
    struct KeyRing {
        KeyRing(ProjectKey own) : sealing(own) {} // NOLINT(google-explicit-constructor): a lone key is a ring
        KeyRing(ProjectKey own, std::vector<ProjectKey> others)
            : sealing(own), alsoOpens(std::move(others)) {}

        ProjectKey sealing;
        std::vector<ProjectKey> alsoOpens;
        friend bool operator==(const KeyRing&, const KeyRing&) = default;
    };

    struct Sealed {
        std::string id;                       // 64 lowercase hexadecimal characters
        std::vector<std::uint8_t> ciphertext; // the whole sealed blob
        friend bool operator==(const Sealed&, const Sealed&) = default;
    };

    // Derives the encryption and nonce keys. Raises std::runtime_error only when the crypto
    // library lacks HKDF.
    explicit DavevaCrypto(const ProjectKey& projectKey);
    // Seals under the ring's own key; opens under any of its keys, its own first.
    explicit DavevaCrypto(const KeyRing& ring);
    DavevaCrypto(const DavevaCrypto&) = default;
    DavevaCrypto& operator=(const DavevaCrypto&) = default;
    ~DavevaCrypto();

    // Any plaintext, the empty one included. Raises std::runtime_error only when the crypto
    // library itself fails.
    Sealed seal(std::span<const std::uint8_t> plaintext) const;
    // The plaintext of a blob sealed under the same project key (or one of the ring's others).
    // Raises DavevaCryptoError:
    // MalformedBlob below 28 bytes (nothing is decrypted), IntegrityFailure when the tag does not
    // verify.
    std::vector<std::uint8_t> open(std::span<const std::uint8_t> blob) const;

    // SHA-256 of `bytes` in 64 lowercase hexadecimal characters: the name of a sealed blob, and
    // the check of a stored or received one against its name.
    static std::string blobID(std::span<const std::uint8_t> bytes);

private:
    std::array<std::uint8_t, keySize> encKey_{};
    std::array<std::uint8_t, keySize> sivKey_{};
    std::vector<std::array<std::uint8_t, keySize>> otherEncKeys_;
};

} // namespace morvane
