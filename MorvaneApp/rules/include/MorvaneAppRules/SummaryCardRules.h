#pragma once

// What the conversation summary card over the open chat's transcript shows, decided without
// Qt. The card has no state of its own: its header says in one word what the chat is doing,
// and once the user opens it, it shows the summary the store's intelligence wrote. While the
// chat works the card stays closed whatever the host's flag holds, so that it opens again by
// itself when the work ends.

#include <optional>
#include <string>
#include <string_view>

namespace morvane::SummaryCard {

inline constexpr std::string_view workingTitle = "Working\u2026";
// While a token of the chat's run waits for a sign-in under way.
inline constexpr std::string_view waitingTitle = "Waiting\u2026";
inline constexpr std::string_view doneTitle = "Done";
inline constexpr std::string_view summaryTitle = "Summary";
inline constexpr std::string_view summarizingText = "Summarizing\u2026";
inline constexpr std::string_view noSummaryText = "No summary yet.";
inline constexpr std::string_view regenerateHelp = "Regenerate summary";

inline constexpr int openWidth = 240;
inline constexpr int closedWidth = 150;
inline constexpr int padding = 10;
inline constexpr int bodyWidth = openWidth - 2 * padding;
inline constexpr int cornerRadius = 10;
// From the top of the transcript to the top of the card.
inline constexpr int topInset = 14;

struct Inputs {
    std::string text;
    bool summarizing = false;
    bool completed = false;
    bool working = false;
    bool isExpanded = false;
    // Working, but a token of the run waits for a sign-in: said instead of working.
    bool waiting = false;
};

enum class Status { working, done, summary };
// The palette role the status symbol is drawn in.
enum class SymbolColour { accent, success };
enum class Body { none, summarizing, noSummary, summary };

struct Look {
    Status status = Status::summary;
    std::string_view symbol;
    SymbolColour symbolColour = SymbolColour::accent;
    std::string_view title;
    bool open = false;
    int width = closedWidth;
    bool headerEnabled = true;
    bool spinner = false;
    bool regenerate = false;
    // Empty: no chevron.
    std::string_view chevron;
    Body body = Body::none;
    // The markdown the body shows when `body` is `summary`.
    std::string shownText;

    bool operator==(const Look&) const = default;
};

Look look(const Inputs& inputs);

// Where the card floats over the transcript `width` wide, whose chat column is at most
// `columnMaxWidth` wide and inset by `columnInset`: beside the column when there is room for it
// and its gap, otherwise over the column's top trailing corner.
struct Placement {
    bool beside = false;
    // The card's leading edge from the transcript's leading edge, for a card `cardWidth` wide.
    int x = 0;
};
Placement placement(int width, int cardWidth, int columnMaxWidth, int columnInset, int cardMaxWidth,
                    int columnGap);

} // namespace morvane::SummaryCard
