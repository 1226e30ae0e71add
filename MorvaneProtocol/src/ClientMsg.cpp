#include "MorvaneProtocol/ClientMsg.h"

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

MORVANE_DEFINE_UNION_MEMBERS(ClientMsg);
MORVANE_DEFINE_VALUE_EQUALITY(ClientMsg);
MORVANE_DEFINE_CBOR_CODING(ClientMsg);

std::string uuidText(std::string text) {
    if (auto uuid = parseUUIDString(text)) return std::move(*uuid);
    return text;
}

// The host compares queued messages by their identifier text, so one written in lower case by
// another client is brought to the form this side writes.
void ClientMsgCancelQueuedMessage::didDecode() {
    auto uuid = parseUUIDString(messageID);
    if (!uuid) {
        CodingError error(CodingError::Kind::dataCorrupted,
                          "Attempted to decode UUID from invalid UUID string.");
        error.prependPath("messageID");
        throw error;
    }
    messageID = std::move(*uuid);
}

} // namespace morvane
