#include "MorvaneProtocol/DavevaHead.h"

#include "MorvaneProtocol/Identifier.h"

namespace morvane {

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
