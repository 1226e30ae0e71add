/*
 * Turns a name into a lowercase slug in one pass over its code points, so "Fix: login/Page_2 "
 * becomes "fix-login-page-2". Runs of separators collapse to one dash, and characters neither kept
 * nor separating vanish.
 */
#include "MorvaneCore/Store/Slug.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "MorvaneProtocol/Text.h"

namespace morvane::Slug {

namespace {

bool isSeparator(UChar32 c) {
    return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_';
}

bool isKept(UChar32 c) {
    return (c >= '0' && c <= '9') || u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

} // namespace

std::string sanitize(std::string_view name, std::string_view fallback) {
    const std::string lower = text::lowercased(name);
    std::string out;
    bool lastWasDash = false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
    const auto length = static_cast<int32_t>(lower.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        // Moves i past the whole code point and sets c negative on malformed UTF-8, which the c >=
        // 0 test below then drops.
        U8_NEXT(bytes, i, length, c);
        if (isSeparator(c)) {
            if (!lastWasDash && !out.empty()) {
                out.push_back('-');
                lastWasDash = true;
            }
        } else if (c >= 0 && isKept(c)) {
            out.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
            lastWasDash = false;
        }
    }
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    // The fallback is returned as given, without being sanitized.
    return out.empty() ? std::string(fallback) : out;
}

} // namespace morvane::Slug
