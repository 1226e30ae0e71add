#include "MorvaneCore/Store/SearchQuery.h"

#include <unicode/normalizer2.h>

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// Length in bytes of the separator that starts at `i`, or 0. The text is well-formed UTF-8
// (it comes out of the lower-casing), so multi-byte separators are matched by their bytes.
std::size_t separatorLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || (c >= 0x0A && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(s[i + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

// Substring search on composed forms is what makes canonically equivalent spellings match.
std::string composed(std::string_view s) {
    if (text::isASCII(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    const icu::UnicodeString normal = nfc->normalize(text::unicodeFromUTF8(s), status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

} // namespace

SearchQuery::SearchQuery(std::string_view searchText) {
    const std::string lower = composed(text::lowercased(searchText));
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < lower.size()) {
        const std::size_t length = separatorLength(lower, i);
        if (length == 0) {
            ++i;
            continue;
        }
        if (i > start) tokens.emplace_back(lower, start, i - start);
        i += length;
        start = i;
    }
    if (lower.size() > start) tokens.emplace_back(lower, start, lower.size() - start);
}

bool SearchQuery::matches(std::string_view candidate) const {
    if (tokens.empty()) return true;
    const std::string haystack = composed(text::lowercased(candidate));
    for (const std::string& token : tokens)
        if (haystack.find(token) == std::string::npos) return false;
    return true;
}

} // namespace morvane
