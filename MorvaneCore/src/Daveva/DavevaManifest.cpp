#include "MorvaneCore/Daveva/DavevaManifest.h"

#include "MorvaneProtocol/CBORCoding.h"

namespace morvane {

// A project written in lower case by another device is brought to the form this side writes
// and compares by.
void DavevaProjectRef::didDecode() {
    uuid = decodedUUIDText(uuid, "uuid");
}

// The coder writes every map sorted by its encoded keys and leaves absent optionals out, which
// is exactly the canonical form: no ordering of our own is needed here.
std::vector<std::uint8_t> DavevaManifest::canonicalCBOR() const {
    return CBOREncoder().encode(*this);
}

DavevaManifest DavevaManifest::decode(std::span<const std::uint8_t> canonical) {
    return CBORDecoder().decode<DavevaManifest>(canonical);
}

DavevaCrypto::Sealed DavevaManifest::sealed(const DavevaCrypto& crypto) const {
    return crypto.seal(canonicalCBOR());
}

DavevaManifest DavevaManifest::open(std::span<const std::uint8_t> blob, const DavevaCrypto& crypto) {
    return decode(crypto.open(blob));
}

DavevaHead DavevaManifest::head(std::string manifestID) const {
    return DavevaHead{
        .key = DavevaStreamKey{.projectUUID = project.uuid, .stream = stream, .sessionID = sessionID},
        .manifestID = std::move(manifestID),
        .ownerGeneration = ownerGeneration,
        .snapshotSeq = snapshotSeq,
        .keyMissing = false,
    };
}

std::string davevaChatTranscriptStream(const std::string& sessionID) {
    return sessionID + std::string(davevaChatTranscriptSuffix);
}

std::string davevaStreamChat(const std::string& streamSessionID) {
    if (streamSessionID.size() > davevaChatTranscriptSuffix.size() &&
        streamSessionID.ends_with(davevaChatTranscriptSuffix))
        return streamSessionID.substr(0, streamSessionID.size() - davevaChatTranscriptSuffix.size());
    return streamSessionID;
}

} // namespace morvane
