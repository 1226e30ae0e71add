#include "MorvaneCore/Store/Todo.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "MorvaneProtocol/Text.h"

namespace morvane {

int severity(TriageLevel level) {
    switch (level) {
    case TriageLevel::critical:
        return 3;
    case TriageLevel::high:
        return 2;
    case TriageLevel::medium:
        return 1;
    case TriageLevel::low:
        return 0;
    }
    return 0;
}

std::string_view plainLabel(TriageLevel level) {
    switch (level) {
    case TriageLevel::critical:
        return "Critical";
    case TriageLevel::high:
        return "High";
    case TriageLevel::medium:
        return "Medium";
    case TriageLevel::low:
        return "Low";
    }
    return {};
}

std::string_view encouragingLabel(TriageLevel level) {
    switch (level) {
    case TriageLevel::critical:
        return "Max Impact";
    case TriageLevel::high:
        return "High Impact";
    case TriageLevel::medium:
        return "Worthwhile";
    case TriageLevel::low:
        return "Someday";
    }
    return {};
}

namespace {

// Tabs and the Unicode space separators; line breaks are not horizontal space.
std::string_view trimmedHorizontalSpace(std::string_view s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isblank(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !u_isblank(c)) break;
        end = previous;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

} // namespace

std::optional<TriageLevel> triageLevelFromToken(std::string_view token) {
    const std::string lower = text::lowercased(token);
    const std::string_view word = trimmedHorizontalSpace(lower);
    if (word == "critical" || word == "crit") return TriageLevel::critical;
    if (word == "high") return TriageLevel::high;
    if (word == "medium" || word == "med") return TriageLevel::medium;
    if (word == "low") return TriageLevel::low;
    return std::nullopt;
}

} // namespace morvane
