#pragma once

// Agent credentials as they travel between the user's devices: sealed to the one device that
// is to receive them, so that only the holder of its sealing key can open them. The box is
// X25519 with a fresh ephemeral key per box, HKDF-SHA256 and ChaCha20-Poly1305, and binds the
// credential's kind as additional data, so a box moved under another kind does not open. The
// box names no sender.

#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/NoiseKeys.h"

namespace morvane {

struct SealedCredentialBox {
    // The key-derivation salt of every box. Every device of the mesh uses this one text:
    // changing it makes every existing box unreadable. A public label, not a secret.
    static constexpr std::string_view context = "morvane-sealed-credential-v1";
    static_assert(context.size() == 28);

    // Why a box could not be sealed or opened. Carries no text of its own.
    class SealedCredentialError : public std::exception {
    public:
        enum class Kind { malformedKey, decryptFailed };
        explicit SealedCredentialError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        const char* what() const noexcept override {
            return kind_ == Kind::malformedKey ? "malformedKey" : "decryptFailed";
        }
        friend bool operator==(const SealedCredentialError& a, const SealedCredentialError& b) {
            return a.kind_ == b.kind_;
        }

    private:
        Kind kind_;
    };

    std::vector<std::uint8_t> ephemeralPublicKey; // raw 32-byte X25519 key of the box's one-time key
    std::vector<std::uint8_t> ciphertext;         // nonce (12), encrypted bytes, tag (16)

    // Seals `plaintext` to the raw 32-byte X25519 key `recipient`. Raises
    // SealedCredentialError(malformedKey) for a key of another form, before drawing any random
    // value; a failure of the cryptography itself (an all-zero shared secret) comes up as
    // CryptoError.
    static SealedCredentialBox seal(std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> recipient,
                                    std::span<const std::uint8_t> additionalData);

    // The plaintext, or SealedCredentialError: malformedKey for a damaged ephemeral key,
    // decryptFailed for everything after it (another key, other additional data, any changed
    // byte). Never a partial plaintext.
    std::vector<std::uint8_t> open(const X25519PrivateKey& privateKey,
                                   std::span<const std::uint8_t> additionalData) const;
};
BOOST_DESCRIBE_STRUCT(SealedCredentialBox, (), (ephemeralPublicKey, ciphertext))

// One sealed credential with its kind and freshness; every field is required.
struct SealedCredentialRecord {
    CredentialKind kind;
    Date updatedAt; // the freshness of the sealed copy as the sender judges it
    SealedCredentialBox box;

    // The box's additional data: the UTF-8 bytes of the kind's text, nothing else.
    std::vector<std::uint8_t> additionalData() const {
        const std::string& raw = kind.rawValue();
        return std::vector<std::uint8_t>(raw.begin(), raw.end());
    }
};
BOOST_DESCRIBE_STRUCT(SealedCredentialRecord, (), (kind, updatedAt, box))

// The sealed credentials one message carries, in the sender's order; may be empty.
struct SealedCredentialEnvelope {
    std::vector<SealedCredentialRecord> records;
};
BOOST_DESCRIBE_STRUCT(SealedCredentialEnvelope, (), (records))

} // namespace morvane
