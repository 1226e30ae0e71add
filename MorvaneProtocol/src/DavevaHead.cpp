/*
 * Normalises UUID text taken from decoded messages and computes hashes for stream keys and heads.
 * Each hash folds its fields one after another into a running value, and a head's hash starts from
 * that of its key.
 */
#include "MorvaneProtocol/DavevaHead.h"

#include "MorvaneProtocol/Identifier.h"

namespace morvane {

// Returns the form parseUUIDString produces, or throws a CodingError whose path carries the field
// name, so the caller can tell which member was bad.
std::string decodedUUIDText(const std::string& text, std::string_view field) {
    std::optional<std::string> uuid = parseUUIDString(text);
    if (!uuid) {
        CodingError error(CodingError::Kind::dataCorrupted,
                          "Attempted to decode UUID from invalid UUID string.");
        error.prependPath(std::string(field));
        throw error;
    }
    return std::move(*uuid);
}

// Stream keys are compared as text, so a project written in lower case by another device is
// brought to the form this side writes.
void DavevaStreamKey::didDecode() {
    projectUUID = decodedUUIDText(projectUUID, "projectUUID");
}

} // namespace morvane

namespace {

void mixDavevaHash(std::size_t& h, std::size_t v) {
    // The shifted copies of the running hash make the result depend on the order in which fields
    // are mixed.
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

} // namespace

std::size_t
std::hash<morvane::DavevaStreamKey>::operator()(const morvane::DavevaStreamKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.projectUUID);
    mixDavevaHash(h, static_cast<std::size_t>(key.stream));
    // The added one keeps absence distinct: a session whose hash is 0 mixes in 1, while no session
    // mixes in 0.
    mixDavevaHash(h, key.sessionID ? std::hash<std::string>{}(*key.sessionID) + 1 : 0);
    return h;
}

std::size_t std::hash<morvane::DavevaHead>::operator()(const morvane::DavevaHead& head) const noexcept {
    std::size_t h = std::hash<morvane::DavevaStreamKey>{}(head.key);
    mixDavevaHash(h, std::hash<std::string>{}(head.manifestID));
    mixDavevaHash(h, std::hash<std::uint64_t>{}(head.ownerGeneration));
    mixDavevaHash(h, std::hash<std::uint64_t>{}(head.snapshotSeq));
    mixDavevaHash(h, head.keyMissing ? 1 : 0);
    return h;
}
