#include "MorvaneProtocol/FeedEvent.h"

namespace morvane {

// Event identities are compared as text, so one written in lower case by another device is
// brought to the form this side writes before anyone compares it.
void FeedEvent::didDecode() {
    std::optional<std::string> uuid = parseUUIDString(id);
    if (!uuid) {
        CodingError error(CodingError::Kind::dataCorrupted,
                          "Attempted to decode UUID from invalid UUID string.");
        error.prependPath("id");
        throw error;
    }
    id = std::move(*uuid);
}

} // namespace morvane
