#include "MorvaneProtocol/WireIntelligence.h"

#include <unicode/uchar.h>

#include <limits>
#include <vector>

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::AppleSiliconChip {
namespace {

// A user-perceived character is a letter or a number by its first code point.
bool chipTokenCharacter(UChar32 c) {
    const int8_t category = u_charType(c);
    return (U_MASK(category) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 ||
           u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

bool chipNumericCharacter(UChar32 c) {
    return u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

// The characters of the lowered brand as UTF-16 ranges, split into tokens of letters and numbers.
std::vector<std::vector<icu::UnicodeString>> chipTokens(const icu::UnicodeString& lowered) {
    std::vector<std::vector<icu::UnicodeString>> tokens(1);
    text::forEachCharacter(lowered, [&](int32_t start, int32_t end) {
        if (chipTokenCharacter(lowered.char32At(start))) {
            tokens.back().push_back(lowered.tempSubStringBetween(start, end));
        } else if (!tokens.back().empty()) {
            tokens.emplace_back();
        }
    });
    if (tokens.back().empty()) tokens.pop_back();
    return tokens;
}

// The number after the first token that is `letter` followed only by numbers; none when no token
// is, or when that token's number is not plain ASCII digits within 64 bits.
std::optional<std::int64_t> chipFirstNumber(char16_t letter,
                                            const std::vector<std::vector<icu::UnicodeString>>& tokens) {
    for (const auto& token : tokens) {
        if (token.size() < 2 || token[0] != icu::UnicodeString(letter)) continue;
        bool numeric = true;
        for (std::size_t i = 1; i < token.size() && numeric; ++i)
            numeric = token[i].countChar32() == 1 && chipNumericCharacter(token[i].char32At(0));
        if (!numeric) continue;
        std::int64_t value = 0;
        for (std::size_t i = 1; i < token.size(); ++i) {
            const UChar32 c = token[i].char32At(0);
            if (c < u'0' || c > u'9') return std::nullopt;
            if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - u'0', &value))
                return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

// a * b + c, held at the largest value rather than wrapping.
std::int64_t chipSaturated(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out) || __builtin_add_overflow(out, c, &out))
        return std::numeric_limits<std::int64_t>::max();
    return out;
}

} // namespace

std::int64_t rank(std::string_view brand) {
    const std::string lowered = text::lowercased(brand);
    const std::int64_t tier = lowered.find("ultra") != std::string::npos ? 3
                              : lowered.find("max") != std::string::npos ? 2
                              : lowered.find("pro") != std::string::npos ? 1
                                                                         : 0;
    const auto tokens = chipTokens(text::unicodeFromUTF8(lowered));
    if (const auto m = chipFirstNumber(u'm', tokens)) return chipSaturated(*m, 10, 1000 + 100 * tier);
    if (const auto a = chipFirstNumber(u'a', tokens)) return chipSaturated(*a, 10, 5 * tier);
    return 0;
}

} // namespace morvane::AppleSiliconChip
