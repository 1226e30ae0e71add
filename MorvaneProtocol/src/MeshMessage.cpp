#include "MorvaneProtocol/MeshMessage.h"

#include <utility>

#include "MorvaneProtocol/Text.h"

namespace morvane {

// Message identities are compared as text, so one written in lower case by another device is
// brought to the form this side writes.
void MeshMessage::didDecode() {
    std::optional<std::string> uuid = parseUUIDString(id);
    if (!uuid) {
        CodingError error(CodingError::Kind::dataCorrupted,
                          "Attempted to decode UUID from invalid UUID string.");
        error.prependPath("id");
        throw error;
    }
    id = std::move(*uuid);
}

ComposerTypingState::ComposerTypingState(SessionID sessionID, std::string deviceID, std::string deviceName,
                                         std::string_view text, Date at)
    : sessionID(std::move(sessionID)), deviceID(std::move(deviceID)), deviceName(std::move(deviceName)),
      text(text::prefixCharacters(text, maxTextChars)), at(at) {}

} // namespace morvane
