/*
 * Checks a URL's text by its characters alone, without parsing scheme, host or path.
 */
#include "MorvaneProtocol/WireURL.h"

#include <cctype>

namespace morvane {

bool WireURL::isValidText(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Rejects spaces, control characters and every byte outside ASCII, so international text
        // must arrive percent-encoded.
        if (c <= 0x20 || c >= 0x7F) return false;
        switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return false;
        case '%':
            // Two hex digits must follow: "%4" at the end fails, "%4F" passes.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            i += 2;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace morvane
