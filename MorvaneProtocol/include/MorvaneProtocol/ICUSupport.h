#pragma once

// Shared ICU plumbing for the few sources that walk text themselves. It includes ICU, so only
// .cpp files include it; everything else goes through Text.h.

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace morvane::text {

// UTF-8 in, UTF-16 out; ill-formed bytes become U+FFFD.
inline icu::UnicodeString unicodeFromUTF8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Eight bytes at a time: the heuristics ask it of every path, command and pattern they show.
inline bool isASCII(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        high |= word;
    }
    for (; n > 0; ++p, --n)
        high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ULL) == 0;
}

// This thread's grapheme-cluster break iterator (root locale), or null when ICU cannot make
// one. Creating an iterator costs far more than using it, so each thread keeps its own.
icu::BreakIterator* characterBreakIterator();

// Calls `visit(start, end)` with the UTF-16 bounds of each user-perceived character of `u`, or
// of each code point where ICU has no break iterator to give.
template <class Visit> void forEachCharacter(const icu::UnicodeString& u, Visit&& visit) {
    if (icu::BreakIterator* it = characterBreakIterator()) {
        it->setText(u);
        int32_t start = it->first();
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
            visit(start, end);
        return;
    }
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        visit(i, u.moveIndex32(i, 1));
}

} // namespace morvane::text
