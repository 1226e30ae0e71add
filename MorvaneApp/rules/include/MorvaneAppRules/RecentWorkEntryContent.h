#pragma once

// What one entry of a project page's "Recent work" list shows of a chat: its status, title and
// age, then a digest of what the chat did and what comes next, cut from the chat's summary
// into a few lines that still hold their inline markdown. Every part of the entry opens the
// chat; a link in a line is drawn, never followed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

class RelativeTimeFormatter;

namespace RecentWorkEntryContent {

inline constexpr std::string_view noSummaryText = "No summary yet \u2014 open to see the transcript.";
inline constexpr std::size_t maxDigestLines = 6;

struct DigestLine {
    std::string id;      // a fresh UUID, made with the lines
    std::string text;    // still holding its inline markdown
    bool isNext = false; // stands under a heading that announces next steps
};

// The summary's lines, blanks and headings ("**Next steps:**") left out, one list bullet
// ("- ", "* " or "+ ") dropped from each; a line is `isNext` under a heading whose words begin
// with "next", until the next heading. At most `maxDigestLines`; none without a summary.
std::vector<DigestLine> digestLines(const std::optional<std::string>& summary);

// `text` on one line: each line break (a CR LF pair, a line feed, a carriage return, a vertical
// tab, a form feed, U+0085, U+2028 or U+2029) becomes one blank.
std::string oneLine(std::string_view text);

struct Content {
    std::string title;                          // on one line
    SessionStatus status = SessionStatus::idle; // the dot's colour: the bare status
    std::string age;                            // the relative time of the chat's last update
    std::vector<DigestLine> lines;              // empty: the entry offers `noSummaryText`
};

Content content(const Session& session, const RelativeTimeFormatter& formatter, Date now);

} // namespace RecentWorkEntryContent
} // namespace morvane
