#pragma once

// The small text rules that the store's operations share when they log, list or cut text: the
// display label of a mesh transport, the log item of the casts received on one channel, and
// three ways of cutting a text into pieces. Pure functions without state; any thread.
//
// The splits walk user-perceived characters (extended grapheme clusters), so a carriage return
// followed by a line feed is one character, and so is a base character with its combining
// marks. A character that passes the split's separator test ends a piece and belongs to none;
// empty pieces are dropped, so empty text, or text of separators only, gives no piece. Pieces
// keep their bytes as they stand in the input: no trimming, no change of case, and ill-formed
// UTF-8 (read as U+FFFD, which separates nothing) passed through unchanged.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

namespace morvane {

struct WireCast;

struct StoreTextRules {
    // "Direct (LAN)", "Tailnet", "Relay", "Direct".
    static std::string transportLabel(SyncTransportHint transport);
    // One label per member, in the set's order; callers sort them for display.
    static std::vector<std::string> transportLabels(const std::set<SyncTransportHint>& transports);

    // The channel name, "×" and the number of casts in decimal, with nothing between them
    // ("activity×12").
    static std::string castIngestItem(std::string_view channel, const std::vector<WireCast>& casts);
    // The casts grouped by channel, one item per channel, in no promised order.
    static std::vector<std::string> castIngestItems(const std::vector<WireCast>& casts);

    // Separators: a character whose first code point is a line break (U+000A to U+000D,
    // U+0085, U+2028, U+2029).
    static std::vector<std::string> lineSplit(std::string_view text);
    // Separators: a character that is exactly one space or exactly one horizontal tab; other
    // white space (a line feed, a no-break space) and a space carrying a combining mark do not
    // separate.
    static std::vector<std::string> commandWordSplit(std::string_view text);
    // Separators: a character whose first code point has the Unicode White_Space property (a
    // space with a combining mark goes as a whole); the zero-width space is no white space.
    static std::vector<std::string> whiteSpaceSplit(std::string_view text);
};

} // namespace morvane
