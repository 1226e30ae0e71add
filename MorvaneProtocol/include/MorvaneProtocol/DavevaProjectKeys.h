#pragma once

// Daveva project keys as they travel to another of the user's computers, so that it can open
// the Copies it replicates and check the lock fences of the project. Each key is sealed to the one
// computer that is to hold it, in the box agent credentials travel in; the box binds the project,
// so a key moved under another project's name does not open. Only a computer linked at control
// scope is sent keys or takes them. A computer linked at a lower scope is sent only the project's
// newer keys, each sealed under an older key of the project before it is sealed to it: it opens
// the ones of a project it already holds a key of, and nothing of any other.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/SealedCredential.h"

namespace morvane {

struct DavevaSealedProjectKey {
    // Before the project in the box's additional data: a box sealed for a credential kind never
    // opens as a project key, nor the reverse.
    static constexpr std::string_view additionalDataPrefix = "morvane-daveva-project-key:";
    static constexpr std::size_t keySize = 32;

    std::string projectUUID; // upper-case
    SealedCredentialBox box;

    // Seals the 32 key bytes of `projectUUID` to the raw X25519 key `recipient`. Raises
    // std::invalid_argument for a key of another size or a text that is no UUID, and what
    // SealedCredentialBox::seal raises.
    static DavevaSealedProjectKey seal(std::span<const std::uint8_t> key, std::string_view projectUUID,
                                       std::span<const std::uint8_t> recipient);
    // The 32 key bytes; SealedCredentialBox's errors, and decryptFailed for a plaintext of
    // another size.
    std::vector<std::uint8_t> open(const X25519PrivateKey& privateKey) const;
    std::vector<std::uint8_t> additionalData() const;

    void didDecode(); // raises for a "projectUUID" that is no UUID
};
BOOST_DESCRIBE_STRUCT(DavevaSealedProjectKey, (), (projectUUID, box))

// One key of a project sealed under another of its keys (what that seals is the caller's: a
// Daveva blob), then to the computer that is to hold it, under its own box's additional data.
struct DavevaSealedKeyRotation {
    static constexpr std::string_view additionalDataPrefix = "morvane-daveva-key-rotation:";

    std::string projectUUID; // upper-case
    SealedCredentialBox box;

    // Raises std::invalid_argument for a text that is no UUID, and what SealedCredentialBox::seal
    // raises.
    static DavevaSealedKeyRotation seal(std::span<const std::uint8_t> wrapped, std::string_view projectUUID,
                                        std::span<const std::uint8_t> recipient);
    // The wrapped key; SealedCredentialBox's errors.
    std::vector<std::uint8_t> open(const X25519PrivateKey& privateKey) const;
    std::vector<std::uint8_t> additionalData() const;

    void didDecode(); // raises for a "projectUUID" that is no UUID
};
BOOST_DESCRIBE_STRUCT(DavevaSealedKeyRotation, (), (projectUUID, box))

struct DavevaProjectKeys {
    std::vector<DavevaSealedProjectKey> keys; // in no particular order; may be empty
    // Written only when there are any: a computer of an earlier build reads the message as before.
    std::vector<DavevaSealedKeyRotation> rotations;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "rotations" ? FieldRule::omitWhenEmpty : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(DavevaProjectKeys, (), (keys, rotations))

} // namespace morvane
