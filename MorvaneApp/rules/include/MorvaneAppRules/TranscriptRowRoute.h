#pragma once

// Which view stands for a transcript item, and what that view is given: the event row, the
// answer as markdown, thinking, a thinking-token label, one of the tool cards (answered
// question, plan, git commit, host command, subagent, generic call), the orchestration card or
// the tool group row. (What a row is built from and its equality: TranscriptRowInput.)
//
// A route borrows from the item it was made from (spans and views into it) and must not
// outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MorvaneCore/Commands/GitCommandSummary.h"
#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane {

// What the routing reads besides the item.
struct TranscriptRowContext {
    std::optional<std::string> worktreePath; // the open chat's
    std::optional<std::string> projectRoot;  // the open chat's project's root
    bool hasOnSkip = false;
};

namespace RowRoute {

struct EventRow {
    const SharedAgentEvent* event;
};
struct AssistantAnswer {
    static constexpr double bodySize = 15;
    static constexpr std::string_view copyHelp = "Copy response";
    std::string_view text; // drawn whole even while partial
};
struct ThinkingRow {
    std::string_view text;
    bool partial = false;
};
struct ThinkingTokensLabel {
    static constexpr std::string_view symbol = "brain";
    std::int64_t totalTokens = 0;
    std::int64_t deltaTokens = 0;
    double elapsed = 0;
};
struct AnsweredQuestionCard {
    std::vector<AskUserQuestion::Question> questions;
    AskUserQuestion::Selections answers; // never empty
};
struct PlanCard {
    ExitPlanMode::Plan plan;
};
struct GitCommitCard {
    GitCommandSummary::Block block; // a commit
    std::string_view command;
    std::optional<std::string> output; // the result's text unless empty
};
// The command as the agent wrote it: the card expands its environment references for display
// against `workingDirectory`.
struct HostExecCard {
    std::string_view command;                    // never empty
    std::optional<std::string> workingDirectory; // the input's "cwd", else the open worktree
    std::optional<std::string> output;           // the result's text, or the cancellation note
    bool finished = false;
    bool isError = false; // never set when the cancellation note stands for the output
    bool skippable = false;
    std::optional<std::string> projectRoot;
    std::optional<std::string> worktreeRoot;
};
struct SubagentCard {
    const TranscriptItem::Tool* tool; // call, result, finished and children
};
struct ToolCallRow {
    const TranscriptItem::Tool* tool;
    std::optional<std::string> worktreeRoot;
    bool skippable = false;
};
struct OrchestrationCard {
    std::span<const TranscriptToolEntry> entries; // each with its children
};
struct ToolGroupRow {
    std::int64_t signature = 0;
    std::span<const TranscriptToolEntry> entries; // children are not read
};

} // namespace RowRoute

// The kinds of view, in the order of `TranscriptRowRoute::View`'s alternatives.
enum class TranscriptRouteKind {
    event,
    assistant,
    thinking,
    thinkingTokens,
    answeredQuestion,
    plan,
    gitCommit,
    hostExec,
    subagent,
    toolCall,
    orchestration,
    toolGroup,
};

struct TranscriptRowRoute {
    using View =
        std::variant<RowRoute::EventRow, RowRoute::AssistantAnswer, RowRoute::ThinkingRow,
                     RowRoute::ThinkingTokensLabel, RowRoute::AnsweredQuestionCard, RowRoute::PlanCard,
                     RowRoute::GitCommitCard, RowRoute::HostExecCard, RowRoute::SubagentCard,
                     RowRoute::ToolCallRow, RowRoute::OrchestrationCard, RowRoute::ToolGroupRow>;
    View view;

    TranscriptRouteKind kind() const { return static_cast<TranscriptRouteKind>(view.index()); }
    // Every view but the answer gets the rows' vertical padding.
    bool padded() const { return kind() != TranscriptRouteKind::assistant; }
    template <class V> const V* as() const { return std::get_if<V>(&view); }
};

// Vertical padding above and below every view but the answer.
inline constexpr int nonResponsePadding = 8;

TranscriptRowRoute routeTranscriptRow(const TranscriptItem& item, const TranscriptRowContext& context);

} // namespace morvane
