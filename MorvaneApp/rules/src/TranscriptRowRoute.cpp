/*
 * Chooses which view shows a transcript item and gathers what that view needs. routeTranscriptRow
 * branches on the item's type; a tool call goes on to toolRoute, which tries the special cards in
 * turn and ends with a plain tool row. A card helper returns nothing when it does not apply, which
 * lets the next one try. Some routes hold pointers into the item, so the item must stay alive and
 * in place as long as its route is used.
 */
#include "MorvaneAppRules/TranscriptRowRoute.h"

#include "MorvaneAppRules/SubagentRules.h"
#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"

namespace morvane {

namespace {

const std::string* stringMember(const JSONValue& input, std::string_view key) {
    const JSONValue* member = input[key];
    // Null covers both a missing member and one that is not a string, so callers need a single
    // test.
    return member ? member->stringValue() : nullptr;
}

std::optional<TranscriptRowRoute::View> answeredQuestion(const ToolCall& call, const ToolResult* result) {
    // This card needs a successful result; until there is one, or after an error, the call falls
    // through to the later routes.
    if (call.name != AskUserQuestion::toolName || !result || result->isError) return std::nullopt;
    std::optional<std::vector<AskUserQuestion::Question>> questions = AskUserQuestion::questions(call.input);
    if (!questions) return std::nullopt;
    // The answers are read back from the result text against the questions, so this has to happen
    // before the questions are moved into the card. Without any answers there is no card.
    AskUserQuestion::Selections answers =
        AskUserQuestion::answers(TranscriptDisplay::resultText(result->content), *questions);
    if (answers.empty()) return std::nullopt;
    return RowRoute::AnsweredQuestionCard{std::move(*questions), std::move(answers)};
}

std::optional<TranscriptRowRoute::View> planCard(const ToolCall& call) {
    if (call.name != ExitPlanMode::toolName) return std::nullopt;
    std::optional<ExitPlanMode::Plan> plan = ExitPlanMode::plan(call.input);
    if (!plan) return std::nullopt;
    return RowRoute::PlanCard{std::move(*plan)};
}

std::optional<TranscriptRowRoute::View> gitCommitCard(const ToolCall& call, const ToolResult* result) {
    if (call.name != "Bash") return std::nullopt;
    const std::string* command = stringMember(call.input, "command");
    if (!command) return std::nullopt;
    std::optional<GitCommandSummary::Block> block = GitCommandSummary::block(*command);
    if (!block || !block->isCommit()) return std::nullopt;
    // Stays unset both while there is no result and when the result has no text, so an empty
    // string is never passed on as output.
    std::optional<std::string> output;
    if (result)
        if (std::string text = TranscriptDisplay::resultText(result->content); !text.empty())
            output = std::move(text);
    return RowRoute::GitCommitCard{std::move(*block), *command, std::move(output)};
}

std::optional<TranscriptRowRoute::View> hostExecCard(const TranscriptItem::Tool& tool,
                                                     const TranscriptRowContext& context, bool skippable) {
    const ToolCall& call = *tool.call;
    if (call.name != MCPToolNames::qualifiedHostExecToolName) return std::nullopt;
    const std::string* command = stringMember(call.input, "command");
    if (!command || command->empty()) return std::nullopt;
    RowRoute::HostExecCard card;
    card.command = *command;
    // The worktree path stands in when "cwd" is missing or is not a string.
    if (const std::string* cwd = stringMember(call.input, "cwd"))
        card.workingDirectory = *cwd;
    else
        card.workingDirectory = context.worktreePath;
    bool canceled = false;
    if (tool.result) {
        if (std::string text = TranscriptDisplay::resultText(tool.result->content); !text.empty()) {
            // A canceled command shows the short note in place of its raw text and is not marked
            // as an error, even when the result carries isError.
            if (std::optional<std::string> note = TranscriptDisplay::canceledResultNote(text)) {
                card.output = std::move(*note);
                canceled = true;
            } else {
                card.output = std::move(text);
            }
        }
    }
    card.finished = tool.finished;
    card.isError = !canceled && tool.result && tool.result->isError;
    card.skippable = skippable;
    card.projectRoot = context.projectRoot;
    card.worktreeRoot = context.worktreePath;
    return card;
}

TranscriptRowRoute::View toolRoute(const TranscriptItem::Tool& tool, const TranscriptRowContext& context) {
    const ToolCall& call = *tool.call;
    const ToolResult* result = tool.result.get();
    // Skipping is offered only while the call is unfinished, for a tool that the approval server
    // can skip, and when the context has a skip handler.
    const bool skippable = !tool.finished && MCPApprovalServer::isSkippable(call.name) && context.hasOnSkip;
    if (auto view = answeredQuestion(call, result)) return std::move(*view);
    if (auto view = planCard(call)) return std::move(*view);
    if (auto view = gitCommitCard(call, result)) return std::move(*view);
    if (auto view = hostExecCard(tool, context, skippable)) return std::move(*view);
    if (Subagent::isSubagentTool(call.name)) return RowRoute::SubagentCard{&tool};
    return RowRoute::ToolCallRow{&tool, context.worktreePath, skippable};
}

TranscriptRowRoute::View groupRoute(const TranscriptItem::ToolGroup& group) {
    // A single ordinary call makes this a plain tool group. The orchestration card is left for
    // groups in which no such call is found, which includes an empty one.
    for (const TranscriptToolEntry& entry : group.calls)
        if (!Subagent::isSubagentTool(entry.call->name))
            return RowRoute::ToolGroupRow{group.signature, group.calls};
    return RowRoute::OrchestrationCard{group.calls};
}

} // namespace

TranscriptRowRoute routeTranscriptRow(const TranscriptItem& item, const TranscriptRowContext& context) {
    return std::visit(
        [&context](const auto& value) -> TranscriptRowRoute {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, TranscriptItem::Event>) {
                return {RowRoute::EventRow{&value.event}};
            } else if constexpr (std::is_same_v<T, TranscriptItem::Assistant>) {
                return {RowRoute::AssistantAnswer{value.text}};
            } else if constexpr (std::is_same_v<T, TranscriptItem::Thinking>) {
                return {RowRoute::ThinkingRow{value.text, value.partial}};
            } else if constexpr (std::is_same_v<T, TranscriptItem::Tool>) {
                return {toolRoute(value, context)};
            } else if constexpr (std::is_same_v<T, TranscriptItem::ToolGroup>) {
                return {groupRoute(value)};
            } else {
                // This branch takes whatever type the tests above leave. A new item type without
                // its own branch would land here and compile only if it had these same fields.
                return {RowRoute::ThinkingTokensLabel{value.totalTokens, value.deltaTokens, value.elapsed}};
            }
        },
        item.value());
}

} // namespace morvane
