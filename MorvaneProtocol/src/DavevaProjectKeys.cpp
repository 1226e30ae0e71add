/*
 * Seals a project key, or the wrapped bytes of a key rotation, to a recipient and opens them with
 * an X25519 private key. Both kinds pass a prefix followed by the project UUID as the box's
 * additional data, so sealing and opening must build identical bytes. Sealing stores the parsed
 * UUID and decoding normalises the received one, which keeps the two sides in step.
 */
#include "MorvaneProtocol/DavevaProjectKeys.h"

#include <optional>
#include <stdexcept>

#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace {

std::vector<std::uint8_t>
davevaProjectKeyAdditionalData(std::string_view projectUUID,
                               std::string_view prefix = DavevaSealedProjectKey::additionalDataPrefix) {
    // The two texts are joined with no separator or terminator, and the UUID's letter case counts.
    std::vector<std::uint8_t> data(prefix.begin(), prefix.end());
    data.insert(data.end(), projectUUID.begin(), projectUUID.end());
    return data;
}

} // namespace

DavevaSealedProjectKey DavevaSealedProjectKey::seal(std::span<const std::uint8_t> key,
                                                    std::string_view projectUUID,
                                                    std::span<const std::uint8_t> recipient) {
    if (key.size() != keySize) throw std::invalid_argument("A Daveva project key is 32 bytes");
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) throw std::invalid_argument("A Daveva project key needs a project UUID");
    DavevaSealedProjectKey sealed;
    // Must be set before the box is sealed, because additionalData() reads the UUID from this
    // object.
    sealed.projectUUID = std::move(*uuid);
    sealed.box = SealedCredentialBox::seal(key, recipient, sealed.additionalData());
    return sealed;
}

std::vector<std::uint8_t> DavevaSealedProjectKey::open(const X25519PrivateKey& privateKey) const {
    std::vector<std::uint8_t> key = box.open(privateKey, additionalData());
    // A box that opens to the wrong length is reported as decryptFailed, so a caller never
    // receives a key that is not keySize bytes long.
    if (key.size() != keySize)
        throw SealedCredentialBox::SealedCredentialError(
            SealedCredentialBox::SealedCredentialError::Kind::decryptFailed);
    return key;
}

std::vector<std::uint8_t> DavevaSealedProjectKey::additionalData() const {
    return davevaProjectKeyAdditionalData(projectUUID);
}

void DavevaSealedProjectKey::didDecode() {
    projectUUID = decodedUUIDText(projectUUID, "projectUUID");
}

DavevaSealedKeyRotation DavevaSealedKeyRotation::seal(std::span<const std::uint8_t> wrapped,
                                                      std::string_view projectUUID,
                                                      std::span<const std::uint8_t> recipient) {
    // Only the UUID is checked here; unlike a project key, the wrapped bytes have no fixed length
    // imposed on them.
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) throw std::invalid_argument("A Daveva key rotation needs a project UUID");
    DavevaSealedKeyRotation sealed;
    sealed.projectUUID = std::move(*uuid);
    sealed.box = SealedCredentialBox::seal(wrapped, recipient, sealed.additionalData());
    return sealed;
}

std::vector<std::uint8_t> DavevaSealedKeyRotation::open(const X25519PrivateKey& privateKey) const {
    return box.open(privateKey, additionalData());
}

std::vector<std::uint8_t> DavevaSealedKeyRotation::additionalData() const {
    // Passes the prefix explicitly, since the helper's default is the one for sealed project keys.
    return davevaProjectKeyAdditionalData(projectUUID, additionalDataPrefix);
}

void DavevaSealedKeyRotation::didDecode() {
    projectUUID = decodedUUIDText(projectUUID, "projectUUID");
}

} // namespace morvane
