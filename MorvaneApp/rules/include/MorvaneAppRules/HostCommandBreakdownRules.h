#pragma once

// What the breakdown of a host command shows, decided from its summary alone: the likely purpose
// and its risk banner, the working directory, and either the one invocation's chips and detail
// rows or a list of step rows. Nothing here comes from the agent's words.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Commands/HostCommandSummary.h"

namespace morvane::HostBreakdown {

inline constexpr std::string_view purposeCaption = "Likely purpose · inferred from the command";
inline constexpr std::string_view purposeTooltip =
    "Inferred by Morvane from the command itself — not from anything the agent said.";
inline constexpr std::size_t shownSteps = 7;

// Which palette colour a piece takes: the breakdown's accent or the palette's danger.
enum class Tone { accent, danger };

struct RiskBanner {
    std::string symbol; // "lock.shield" or "trash"
    std::string text;
    bool operator==(const RiskBanner&) const = default;
};

struct Chip {
    std::string text;
    Tone tone = Tone::accent;
    bool filled = false; // filled: a tinted capsule; otherwise an outline
    bool operator==(const Chip&) const = default;
};

struct DetailRow {
    std::string symbol;
    std::vector<std::string> lines;
    bool operator==(const DetailRow&) const = default;
};

struct InvocationView {
    std::vector<Chip> chips;
    std::vector<DetailRow> details; // assignments, flags, arguments, each when present
    bool operator==(const InvocationView&) const = default;
};

struct StepRow {
    int id = 0;
    std::string symbol;
    Tone tone = Tone::accent;
    std::string headline; // monospaced, semibold
    std::string tail;     // after one space, regular; empty for none
    bool operator==(const StepRow&) const = default;
};

struct Model {
    std::optional<std::string> purpose; // inline markdown, with the caption and tooltip above
    std::optional<RiskBanner> risk;
    std::optional<std::string> workingDirectory; // the whole line: "in " and the abbreviated folder
    std::optional<InvocationView> invocation;    // exactly one plain invocation
    std::vector<StepRow> steps;                  // any other shape, at most `shownSteps`
    std::optional<std::string> moreSteps;        // "+3 more steps"
    bool operator==(const Model&) const = default;
};

// The assignments, flags and arguments of an invocation as one text.
std::string stepTail(const HostCommandSummary::Invocation& invocation);

StepRow stepRow(const HostCommandSummary::Invocation& invocation);
InvocationView invocationView(const HostCommandSummary::Invocation& invocation);

Model model(const HostCommandSummary::Summary& summary, bool showPurpose,
            const std::optional<std::string>& projectRoot, const std::optional<std::string>& worktreeRoot);

// A purpose sentence cut into plain text and `code` pieces, the backticks dropped; an unclosed
// backtick is plain text.
struct PurposeRun {
    std::string text;
    bool code = false;
    bool operator==(const PurposeRun&) const = default;
};
std::vector<PurposeRun> purposeRuns(std::string_view purpose);

} // namespace morvane::HostBreakdown
