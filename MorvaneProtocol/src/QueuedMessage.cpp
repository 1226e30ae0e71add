#include "MorvaneProtocol/QueuedMessage.h"

#include <string_view>

namespace morvane {

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The upper-case form of a UUID text (8-4-4-4-12 hexadecimal digits, either case); raises the
// data-corrupted error at key "id" for any other text.
std::string normalizedUUIDText(std::string_view text) {
    bool valid = text.size() == 36;
    for (std::size_t i = 0; valid && i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        valid = dash ? text[i] == '-' : isHexDigit(text[i]);
    }
    if (!valid) {
        CodingError error(CodingError::Kind::dataCorrupted,
                          "Attempted to decode UUID from invalid UUID string.");
        error.prependPath("id");
        throw error;
    }
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    return out;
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
