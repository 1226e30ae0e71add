#include "MorvaneCore/Intelligence/HeuristicTitle.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "MorvaneProtocol/ICUSupport.h"

namespace morvane::HeuristicTitle {

namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

struct Prefix {
    std::size_t end = 0;                  // bytes of the first `max` characters
    std::optional<std::size_t> lastSpace; // where the last of them that is a space begins
    bool longer = false;                  // whether more characters follow
};

// Walks at most max + 1 characters of `s`. Without ICU's help (no iterator, or a text too large
// for its offsets) each byte counts as a character, except a carriage return with its line feed.
Prefix measure(std::string_view s, std::size_t max) {
    Prefix p;
    std::size_t count = 0, start = 0;
    auto visit = [&](std::size_t end) {
        if (count == max) {
            p.longer = true;
            return false;
        }
        if (s.substr(start, end - start) == " ") p.lastSpace = start;
        ++count;
        p.end = start = end;
        return true;
    };

    // Only the bytes that can hold the first max + 1 characters decide whether the byte walk
    // below is exact: in ASCII every character is one byte but a carriage return with its line
    // feed.
    const std::size_t window = std::min(s.size(), 4 * max + 8);
    bool ascii = true;
    for (std::size_t i = 0; i < window && ascii; ++i)
        ascii = static_cast<unsigned char>(s[i]) < 0x80;
    icu::BreakIterator* it = ascii ? nullptr : text::characterBreakIterator();
    if (it && s.size() <= static_cast<std::size_t>(INT32_MAX)) {
        UErrorCode status = U_ZERO_ERROR;
        UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
        if (U_SUCCESS(status)) it->setText(ut, status);
        utext_close(ut); // the iterator keeps its own clone over the same bytes
        if (U_SUCCESS(status)) {
            for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
                const auto end = static_cast<std::size_t>(b);
                if (end <= start || end > s.size()) continue;
                if (!visit(end)) return p;
            }
            if (start < s.size()) visit(s.size());
            return p;
        }
    }
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        if (!visit(i + n)) return p;
        i += n;
    }
    return p;
}

} // namespace

std::string clip(std::string_view text, std::size_t max) {
    const std::string_view t = trimSpacesAndTabs(text);
    if (t.size() <= max) return std::string(t); // never more characters than bytes
    const Prefix p = measure(t, max);
    if (!p.longer) return std::string(t);
    const std::string_view head = t.substr(0, p.end);
    if (p.lastSpace) {
        const std::string_view beforeSpace = trimSpacesAndTabs(head.substr(0, *p.lastSpace));
        if (!beforeSpace.empty()) return std::string(beforeSpace);
    }
    return std::string(trimSpacesAndTabs(head));
}

} // namespace morvane::HeuristicTitle
