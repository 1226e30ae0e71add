#pragma once

// Counting and cutting text by user-perceived characters for the heuristics. Most of what they
// read (paths, commands, patterns, English words) is ASCII, where every byte is a character but
// a carriage return with its line feed; such text is walked bytewise, anything else through ICU.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicCharacters {

template <class Word> Word wordAt(std::string_view s, std::size_t at) {
    Word w;
    std::memcpy(&w, s.data() + at, sizeof w);
    return w;
}

// Whether two texts hold the same bytes. The heuristics compare tool names, input keys, family
// keys and glob segments, a few bytes each, for every call shown: in place rather than through a
// call, and with two words that may overlap for any text of 4 to 16 bytes, so that most compare
// in two steps rather than one a byte.
[[gnu::always_inline]] inline bool sameBytes(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16)
        return wordAt<std::uint64_t>(a, 0) == wordAt<std::uint64_t>(b, 0) &&
               wordAt<std::uint64_t>(a, n - 8) == wordAt<std::uint64_t>(b, n - 8);
    if (n >= 4 && n < 8)
        return wordAt<std::uint32_t>(a, 0) == wordAt<std::uint32_t>(b, 0) &&
               wordAt<std::uint32_t>(a, n - 4) == wordAt<std::uint32_t>(b, n - 4);
    if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A few bytes looked for in text, as their list and as a table of all bytes.
struct ByteSet {
    std::string_view bytes;
    std::array<bool, 256> table{};

    constexpr explicit ByteSet(std::string_view of) : bytes(of) {
        for (const char c : of)
            table[static_cast<unsigned char>(c)] = true;
    }
};

#if defined(__SSE2__)
// The bytes of `set` among the sixteen of `text` at `at`, as the bits of a mask.
inline unsigned bytesOfSetAt(std::string_view text, std::size_t at, const ByteSet& set) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    __m128i hits = _mm_setzero_si128();
    for (const char c : set.bytes)
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(c)));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// Where the first byte of `set` lies in `text` at or after `from`; npos when none does. The
// heuristics look for a few bytes that most of a text does not hold: sixteen bytes at a time are
// compared with each of them where the machine has the instructions for it, the rest a byte at a
// time against the table.
inline std::size_t findAny(std::string_view text, std::size_t from, const ByteSet& set) {
    std::size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= text.size(); i += 16)
        if (const unsigned mask = bytesOfSetAt(text, i, set))
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    // The last few bytes of a text of sixteen or more are the end of its last sixteen, which
    // overlap those already read: one more block, with the bits of those dropped.
    if (i < text.size() && text.size() >= 16) {
        const std::size_t last = text.size() - 16;
        const unsigned mask = bytesOfSetAt(text, last, set) >> (i - last);
        return mask ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : std::string_view::npos;
    }
#endif
    for (; i < text.size(); ++i)
        if (set.table[static_cast<unsigned char>(text[i])]) return i;
    return std::string_view::npos;
}

// Calls `visit(i)` with each place `i` of a byte of `set` in `text`, in order. `visit` returns
// the last place it has read, `i` or further on, and the walk goes on after it. Each sixteen bytes
// are compared with the set once, however many of its bytes they hold, rather than once for each
// search from one byte to the next.
template <class Visit> void forEachAny(std::string_view text, const ByteSet& set, Visit&& visit) {
    std::size_t next = 0; // the first place neither visited nor read by `visit`
#if defined(__SSE2__)
    // The places of `mask`, whose bit 0 is `base`, from `next` on.
    const auto walk = [&](std::size_t base, unsigned mask) {
        while (mask) {
            if (next >= base + 16) return;
            if (next > base) mask &= ~0u << (next - base);
            if (!mask) return;
            next = visit(base + static_cast<std::size_t>(__builtin_ctz(mask))) + 1;
        }
    };
    std::size_t at = 0;
    for (; at + 16 <= text.size(); at += 16)
        walk(at, bytesOfSetAt(text, at, set));
    if (text.size() >= 16) {
        // The last few bytes are the end of the last sixteen, whose places before `at` the walk
        // has been through.
        if (at < text.size()) {
            next = std::max(next, at);
            walk(text.size() - 16, bytesOfSetAt(text, text.size() - 16, set));
        }
        return;
    }
#endif
    for (std::size_t i = next; i < text.size(); ++i)
        if (set.table[static_cast<unsigned char>(text[i])]) i = visit(i);
}

// The bytes that hold the first `n` characters of ASCII text.
inline std::size_t asciiPrefixBytes(std::string_view s, std::size_t n) {
    // Without a carriage return among them, the first n bytes are the first n characters.
    if (const std::size_t head = std::min(n, s.size()); head == 0 || !std::memchr(s.data(), '\r', head))
        return head;
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < s.size(); ++count)
        i += (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    return i;
}

// The first `n` characters (all of a shorter text).
inline std::string prefix(std::string_view s, std::size_t n) {
    if (s.size() <= n) return std::string(s); // never more characters than bytes
    if (text::isASCII(s)) return std::string(s.substr(0, asciiPrefixBytes(s, n)));
    return text::prefixCharacters(s, n);
}

// The first `n` characters as a view: of `s` itself, or of `scratch` when cutting needs ICU.
inline std::string_view prefixView(std::string_view s, std::size_t n, std::string& scratch) {
    if (s.size() <= n) return s; // never more characters than bytes
    if (text::isASCII(s)) return s.substr(0, asciiPrefixBytes(s, n));
    scratch = text::prefixCharacters(s, n);
    return scratch;
}

// The characters of ASCII text.
inline std::size_t asciiCount(std::string_view s) {
    std::size_t n = s.size();
    if (n == 0 || !std::memchr(s.data(), '\r', n)) return n;
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '\r' && s[i + 1] == '\n') --n;
    return n;
}

inline std::size_t count(std::string_view s) {
    return text::isASCII(s) ? asciiCount(s) : text::graphemeCount(s);
}

// The length of the line break that begins at `i`, or 0: LF, VT, FF, CR, U+0085, U+2028 and
// U+2029. A CR LF pair is two breaks with nothing between them.
inline std::size_t lineBreakAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return c >= 0x0A && c <= 0x0D ? 1 : 0;
    if (c == 0xC2) return i + 1 < s.size() && s[i + 1] == '\x85' ? 2 : 0;
    if (c == 0xE2)
        return i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9') ? 3 : 0;
    return 0;
}

} // namespace morvane::HeuristicCharacters
