/*
 * Turns a session into what one recent work entry shows: a title without line breaks, its status,
 * a relative time, and a few digest lines cut from the summary. The summary is walked once from
 * the top, and a heading is not shown itself but sets the flag carried by the lines after it.
 * Title and summary are treated apart, since a line break is a blank in one and a separator in the
 * other.
 */
#include "MorvaneAppRules/RecentWorkEntryContent.h"

#include <algorithm>

#include "MorvaneAppRules/Markdown.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::RecentWorkEntryContent {

namespace {

bool isHeading(std::string_view line) {
    return line.starts_with("**") && line.ends_with(":**");
}

// Whether a heading announces next steps: its words without the emphasis, the colon and the
// blanks around them.
bool announcesNext(std::string_view heading) {
    // For "**Next steps:**" the asterisks go first, leaving "Next steps:", and the trim then gives
    // "Next steps". A heading of only colons and blanks makes first pass last, and must leave
    // before &*first reads the end.
    std::string words;
    std::remove_copy(heading.begin(), heading.end(), std::back_inserter(words), '*');
    const auto edge = [](char c) { return c == ':' || c == ' '; };
    const auto first = std::find_if_not(words.begin(), words.end(), edge);
    const auto last = std::find_if_not(words.rbegin(), words.rend(), edge).base();
    if (first >= last) return false;
    return text::lowercased(std::string_view(&*first, std::size_t(last - first))).starts_with("next");
}

std::string_view withoutBullet(std::string_view line) {
    for (const std::string_view bullet : {"- ", "* ", "+ "})
        if (line.starts_with(bullet)) return line.substr(bullet.size());
    return line;
}

} // namespace

std::vector<DigestLine> digestLines(const std::optional<std::string>& summary) {
    std::vector<DigestLine> lines;
    if (!summary) return lines;
    std::string_view rest = *summary;
    bool next = false;
    // Later lines cannot change the first ones, so reading stops once enough are made.
    while (!rest.empty() && lines.size() < maxDigestLines) {
        const std::size_t feed = rest.find('\n');
        const std::string_view line = markdown::trimmed(rest.substr(0, feed));
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        if (line.empty()) continue;
        if (isHeading(line)) {
            // Assigned, not or-ed, so a heading of another kind ends the run of next steps.
            next = announcesNext(line);
            continue;
        }
        lines.push_back({makeUUIDString(), std::string(withoutBullet(line)), next});
    }
    return lines;
}

std::string oneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The skipped "\r" leaves its "\n" to write the blank: "a\r\nb" becomes "a b".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue; // the pair is one break
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            line += ' ';
        } else if (text.substr(i, 2) == "\xC2\x85") {
            line += ' ';
            // U+0085 takes two bytes in UTF-8, so one more is stepped over; U+2028 and U+2029
            // below take three.
            i += 1;
        } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
            line += ' ';
            i += 2;
        } else {
            line += c;
        }
    }
    return line;
}

Content content(const Session& session, const RelativeTimeFormatter& formatter, Date now) {
    return {oneLine(session.title), session.status, formatter.text(session.updatedAt, now),
            digestLines(session.summary)};
}

} // namespace morvane::RecentWorkEntryContent
