#include "MorvaneProtocol/QueuedMessage.h"

#include <string_view>

#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace {

// The upper-case form of a UUID text; raises the data-corrupted error at key "id" for any other
// text.
std::string normalizedUUIDText(std::string_view text) {
    auto uuid = parseUUIDString(text);
    if (!uuid) {
        CodingError error(CodingError::Kind::dataCorrupted,
                          "Attempted to decode UUID from invalid UUID string.");
        error.prependPath("id");
        throw error;
    }
    return std::move(*uuid);
}

} // namespace

// Identifiers are compared as text, so one written in lower case by another writer is brought
// to the form this side writes before anyone compares it.
void QueuedAttachment::didDecode() {
    id = normalizedUUIDText(id);
}

void QueuedMessage::didDecode() {
    id = normalizedUUIDText(id);
}

} // namespace morvane
