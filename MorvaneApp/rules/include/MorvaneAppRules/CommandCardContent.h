#pragma once

// What the command steps card and the git block card show of a shell command line, and when a
// host shows them. The cards draw whatever content they are given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Commands/GitCommandSummary.h"
#include "MorvaneCore/Commands/ShellCommandSummary.h"
#include "MorvaneProtocol/AgentEventPayloads.h"

namespace morvane {

namespace CommandDisclosureText {
inline constexpr std::string_view show = "Show command";
inline constexpr std::string_view hide = "Hide command";
inline std::string_view toggleTitle(bool expanded) {
    return expanded ? hide : show;
}
} // namespace CommandDisclosureText

namespace CommandStepsContent {

// Which colour a step's icon takes: a destructive step always stands out in the attention
// colour, whatever tint the card was given.
enum class IconColour { card, attention };

struct Row {
    int id = 0;
    std::string label;
    std::string symbol;
    IconColour iconColour = IconColour::card;
    bool emphasised = false; // semibold in the primary text colour; otherwise regular, secondary

    bool operator==(const Row&) const = default;
};

struct Content {
    std::vector<Row> rows;
    std::optional<std::string> disclosedCommand; // present only when not empty

    bool operator==(const Content&) const = default;
};

Content content(const ShellCommandSummary::Block& block, const std::optional<std::string>& rawCommand);

// Whether an approval of this command line is worth explaining step by step: two steps or
// more, or a single destructive one.
bool worthShowing(const ShellCommandSummary::Block& block);

} // namespace CommandStepsContent

namespace GitBlockContent {

inline constexpr std::string_view commitCaption = "Commit";
inline constexpr std::string_view amendCaption = "Amend commit";
inline constexpr std::string_view commitSymbol = "checkmark.seal";
inline constexpr std::string_view amendSymbol = "pencil.circle";
inline constexpr std::string_view outputSymbol = "arrow.turn.down.right";
inline constexpr int outputLineLimit = 3;
inline constexpr std::size_t lineByteLimit = 2000;

struct CommitSection {
    std::string symbol;
    std::string caption;
    std::optional<std::string> subject; // present only when not empty
    std::optional<std::string> body;    // markdown; present only when not empty

    bool operator==(const CommitSection&) const = default;
};

struct Content {
    std::optional<CommitSection> commit;
    std::vector<GitCommandSummary::Block::Step> steps; // empty unless the block has two or more
    std::optional<std::string> output;                 // present only when not empty
    std::optional<std::string> disclosedCommand;       // present only when not empty

    bool operator==(const Content&) const = default;
};

Content content(const GitCommandSummary::Block& block, const std::optional<std::string>& rawCommand,
                const std::optional<std::string>& output);

// The card a finished or running shell call shows in the transcript: its "command" must
// summarise to a commit. The output is `resultText` (the result's display text) when a result
// is present and the text is not empty.
struct ForToolCall {
    GitCommandSummary::Block block;
    std::string rawCommand;
    std::optional<std::string> output;

    bool operator==(const ForToolCall&) const = default;
};
std::optional<ForToolCall> forToolCall(const ToolCall& call, const ToolResult* result,
                                       std::string_view resultText);

// The first lines of the output that fit the line limit, the last of them ending in "…" when
// more lines follow. A line longer than `lineByteLimit` keeps only its start (whole characters)
// and ends in "…": three lines of a card never show more, and a single-line megabyte of output
// is not laid out whole. Lines too wide for the card are cut again where they are drawn.
struct OutputPreview {
    std::vector<std::string> lines;
    bool truncated = false;

    bool operator==(const OutputPreview&) const = default;
};
OutputPreview outputPreview(std::string_view output, int lineLimit = outputLineLimit);

} // namespace GitBlockContent

} // namespace morvane
