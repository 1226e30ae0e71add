/*
 * Provides Unicode-aware text helpers over UTF-8 strings. Most convert to ICU's UTF-16 form, work
 * there and convert back, while plain ASCII takes shortcuts in comparison and case mapping.
 * Counting, cutting and clipping share one break iterator per thread, so a length in characters
 * means the same in all three. Sorting uses a separate collator, also kept per thread.
 */
#include "MorvaneProtocol/Text.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

#include "MorvaneProtocol/ICUSupport.h"

namespace morvane::text {

namespace {

std::string toUTF8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

} // namespace

// The iterator belongs to the calling thread and must not be deleted or handed to another. Each
// user has to call setText first, which also discards the position left by the previous user. The
// result is null when ICU cannot create it, and that null is kept for the life of the thread.
icu::BreakIterator* characterBreakIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> b(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(b) : nullptr;
    }();
    return it.get();
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Normalization leaves ASCII unchanged, so two ASCII strings with different bytes cannot be
    // equivalent. Other text is compared in decomposed form: U+00E9 equals "e" followed by U+0301.
    if (isASCII(a) && isASCII(b)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return false;
    icu::UnicodeString na = nfd->normalize(unicodeFromUTF8(a), status);
    icu::UnicodeString nb = nfd->normalize(unicodeFromUTF8(b), status);
    return U_SUCCESS(status) && na == nb;
}

std::string lowercased(std::string_view s) {
    if (isASCII(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = unicodeFromUTF8(s);
    // The root locale keeps the result independent of the user's language; under Turkish rules "I"
    // would not become "i".
    u.toLower(icu::Locale::getRoot());
    return toUTF8(u);
}

std::string uppercased(std::string_view s) {
    if (isASCII(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString u = unicodeFromUTF8(s);
    u.toUpper(icu::Locale::getRoot());
    return toUTF8(u);
}

std::size_t graphemeCount(std::string_view s) {
    if (s.empty()) return 0;
    icu::UnicodeString u = unicodeFromUTF8(s);
    icu::BreakIterator* it = characterBreakIterator();
    // Without an iterator the count falls back to code points, so a letter with a combining mark
    // counts as two.
    if (!it) return static_cast<std::size_t>(u.countChar32());
    it->setText(u);
    std::size_t n = 0;
    // After setText the iterator stands at 0, so each boundary that next() returns closes one
    // character.
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next())
        ++n;
    return n;
}

std::string prefixCharacters(std::string_view s, std::size_t n) {
    icu::UnicodeString u = unicodeFromUTF8(s);
    icu::BreakIterator* it = characterBreakIterator();
    if (!it) return toUTF8(u.tempSubString(0, u.moveIndex32(0, static_cast<int32_t>(n))));
    it->setText(u);
    int32_t end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int32_t p = it->next();
        // The text has no more than n characters, so all of it is returned.
        if (p == icu::BreakIterator::DONE) return toUTF8(u);
        end = p;
    }
    return toUTF8(u.tempSubString(0, end));
}

// The ellipsis takes one of the allowed places: "abcdef" clipped to 4 gives "abc…". The zero case
// must come before the subtraction, since maxCharacters is unsigned and 0 - 1 would wrap to a huge
// count.
std::string clipped(std::string_view s, std::size_t maxCharacters) {
    if (graphemeCount(s) <= maxCharacters) return std::string(s);
    if (maxCharacters == 0) return {};
    return prefixCharacters(s, maxCharacters - 1) + "\xE2\x80\xA6";
}

std::string trimmed(std::string_view s) {
    icu::UnicodeString u = unicodeFromUTF8(s);
    int32_t start = 0, end = u.length();
    while (start < end) {
        UChar32 c = u.char32At(start);
        if (!u_isUWhiteSpace(c)) break;
        // Indexes count UTF-16 units, so a code point outside the basic plane moves start by two.
        // Text that is all white space ends with start equal to end and gives an empty string.
        start += U16_LENGTH(c);
    }
    while (end > start) {
        int32_t prev = u.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(u.char32At(prev))) break;
        end = prev;
    }
    return toUTF8(u.tempSubString(start, end - start));
}

bool isValidUTF8(std::string_view s) {
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i past the sequence it reads and sets c negative when that sequence is
        // ill-formed.
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string repairedUTF8(std::string_view s) {
    // Valid text comes back byte for byte; only invalid text takes the round trip through UTF-16.
    if (isValidUTF8(s)) return std::string(s);
    return toUTF8(unicodeFromUTF8(s));
}

// Returns a view into the caller's bytes without copying, so it lives no longer than they do. Only
// blanks such as spaces and tabs go; a line break stops the trimming, as does a malformed
// sequence.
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

std::string_view lastPathComponent(std::string_view path) {
    // The size check keeps a lone slash, so "//" ends as "/" and the root is its own last
    // component. "/a/b/" is first cut to "/a/b" and then gives "b".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/") return path;
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

namespace {

// A collator is not to be shared between threads and is dear to make, so each thread keeps one.
const icu::Collator* caseInsensitiveCollator() {
    thread_local const std::unique_ptr<icu::Collator> collator = [] {
        // ICU reads the C locale as en_US_POSIX, whose collation is the ASCII order with every
        // capital first: case-sensitive, the opposite of what is wanted. The root order stands in.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !made) return std::unique_ptr<icu::Collator>();
        // Secondary strength tells base letters and accents apart but ignores case.
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    return collator.get();
}

} // namespace

// Strings that differ only in case are not less than each other either way, so a sort treats them
// as equal and only a stable one keeps their order.
bool localizedCaseInsensitiveLess(std::string_view a, std::string_view b) {
    if (const icu::Collator* collator = caseInsensitiveCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result =
            collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                  icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
        if (U_SUCCESS(status)) return result == UCOL_LESS;
    }
    // Without a collator, case folding keeps the order case-insensitive at least.
    return lowercased(a) < lowercased(b);
}

} // namespace morvane::text
