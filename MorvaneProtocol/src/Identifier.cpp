/*
 * Checks and makes UUID text in one uppercase form, and cuts session identifiers to their first
 * eight characters.
 */
#include "MorvaneProtocol/Identifier.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/SecureRandom.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

std::optional<std::string> parseUUIDString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
        } else if (c >= 'a' && c <= 'f') {
            // Lower case is folded up, so both spellings of one UUID give equal strings: "ab"
            // becomes "AB".
            c = char(c - 'a' + 'A');
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
    }
    return out;
}

std::string makeUUIDString() {
    std::array<std::byte, 16> bytes;
    secureRandomBytes(bytes);
    std::uint64_t hi, lo;
    std::memcpy(&hi, bytes.data(), 8);
    std::memcpy(&lo, bytes.data() + 8, 8);
    hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull; // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, A or B; 0xFFFF there turns
    // into 0xBFFF.
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull; // RFC 4122 variant
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", unsigned(hi >> 32),
                  unsigned((hi >> 16) & 0xFFFF), unsigned(hi & 0xFFFF), unsigned(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return buf;
}

std::string SessionID::shortForm() const {
    const std::string& raw = rawValue();
    // Generated identifiers are ASCII; only other texts need the grapheme walk.
    bool ascii = true;
    // Nine bytes are checked for a cut after eight, because a non-ASCII combining mark in ninth
    // place would belong to the eighth character.
    for (std::size_t i = 0; i < raw.size() && i < 9; ++i)
        ascii = ascii && static_cast<unsigned char>(raw[i]) < 0x80;
    if (ascii) return raw.substr(0, 8);
    return text::prefixCharacters(raw, 8);
}

} // namespace morvane
