#include "MorvaneCore/Commands/ConflictDetector.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace morvane::ConflictDetector {

namespace {

bool isTrimmedSpace(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

std::string_view trimSpaces(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isTrimmedSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isTrimmedSpace(c)) break;
        end = previous;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

} // namespace

std::string normalize(std::string_view path) {
    std::string_view s = trimSpaces(path);
    while (s.starts_with("./"))
        s.remove_prefix(2);
    while (s.starts_with('/'))
        s.remove_prefix(1);
    while (s.ends_with('/'))
        s.remove_suffix(1);
    return std::string(s);
}

} // namespace morvane::ConflictDetector
