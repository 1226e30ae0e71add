#include "Transcript/TranscriptRowMeasure.h"

#include <QApplication>
#include <QFont>

#include "Foundation/UserDefaults.h"
#include "GroupCards/OrchestrationCard.h"
#include "GroupCards/SubagentCard.h"
#include "GroupCards/ToolGroupRow.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/EventRows.h"
#include "MorvaneAppRules/TranscriptRowRoute.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "TranscriptRows/EventRowViews.h"
#include "TranscriptRows/ToolCallRow.h"
#include "WorkCards/UserMessageBubble.h"

namespace morvane {

namespace {

// The text fonts of the symbol rows as their labels end up with them: what the row sets, the
// rest from the application's. Kept while the application's font stays the same, since a font
// made afresh looks its face up again each time it lays text out.
struct RowFonts {
    QFont application;
    QFont status, toolResult, thinking;
};

const RowFonts& rowFonts() {
    static RowFonts fonts;
    static bool made = false;
    const QFont application = QApplication::font();
    if (!made || fonts.application != application) {
        fonts = {application, StatusLabelRow::textFont().resolve(application),
                 ToolResultRow::textFont().resolve(application),
                 ThinkingRow::textFont().resolve(application)};
        made = true;
    }
    return fonts;
}

int symbolTextHeight(const SymbolTextLayout& spec, const QFont& font, const std::string& text, int width) {
    return spec.heightForWidth(rowText(text), font, width);
}

// An event's row; none for the rows drawn by a card of their own.
std::optional<int> eventHeight(const AgentEvent& event, const TranscriptItemRow& row,
                               const TranscriptRowState& state, int width) {
    const std::optional<EventRows::EventRow> shown =
        EventRows::eventRow(event, row.surroundings->resolvedStalls);
    if (!shown) return 0;
    if (const auto* label = std::get_if<EventRows::StatusLabel>(&*shown))
        return symbolTextHeight(StatusLabelRow::layoutFor(label->tone), rowFonts().status, label->text,
                                width);
    if (const auto* line = std::get_if<EventRows::ToolResultLine>(&*shown))
        return symbolTextHeight(ToolResultRow::layoutSpec, rowFonts().toolResult, line->text, width);
    // A bubble or an answer of no height still gets the row's padding from its view: left to it.
    if (const auto* message = std::get_if<EventRows::UserMessage>(&*shown)) {
        // Attachment previews measure from the images they read: only the bubble knows those.
        const AttachmentMaterializer::SplitMessage split = AttachmentMaterializer::split(message->text);
        if (!split.attachmentPaths.empty()) return std::nullopt;
        const int height = UserMessageBubble::textOnlyHeight(split.text, TranscriptRowView::isExpanded(state),
                                                             bool(row.input.actions.onRevert), width);
        return height > 0 ? std::optional(height) : std::nullopt;
    }
    if (const auto* answer = std::get_if<EventRows::AssistantAnswer>(&*shown)) {
        const int height =
            MarkdownText::measuredHeight(answer->text, RowRoute::AssistantAnswer::bodySize, width);
        return height > 0 ? std::optional(height) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<int> fastTranscriptRowHeight(const TranscriptItemRow& row, const TranscriptRowState& state,
                                           int width, const TranscriptRowEnvironment* environment) {
    const ToolCallDisplay::SummaryLineSource* summaryLines =
        environment ? environment->summaryLines : nullptr;
    const TranscriptRowContext context{row.surroundings->worktreePath, row.surroundings->projectRoot,
                                       bool(row.input.actions.onSkip)};
    const TranscriptRowRoute route = routeTranscriptRow(row.input.item, context);
    std::optional<int> height;
    switch (route.kind()) {
    case TranscriptRouteKind::event:
        height = eventHeight(**route.as<RowRoute::EventRow>()->event, row, state, width);
        break;
    case TranscriptRouteKind::assistant:
        // The copy button lies over the answer's corner: it adds no height.
        height = MarkdownText::measuredHeight(route.as<RowRoute::AssistantAnswer>()->text,
                                              RowRoute::AssistantAnswer::bodySize, width);
        break;
    case TranscriptRouteKind::thinking: {
        const std::optional<std::string> text =
            EventRows::thinkingText(route.as<RowRoute::ThinkingRow>()->text);
        // Only blanks thought: the view draws nothing.
        if (!text) return 0;
        height = symbolTextHeight(ThinkingRow::layoutSpec, rowFonts().thinking, *text, width);
        break;
    }
    case TranscriptRouteKind::thinkingTokens: {
        const auto* tokens = route.as<RowRoute::ThinkingTokensLabel>();
        height = symbolTextHeight(
            StatusLabelRow::layoutSpec, rowFonts().status,
            TranscriptDisplay::thinkingTokensText(tokens->totalTokens, tokens->deltaTokens, tokens->elapsed),
            width);
        break;
    }
    case TranscriptRouteKind::toolCall: {
        // An open call shows its result: only the row measures that.
        if (TranscriptRowView::isExpanded(state)) return std::nullopt;
        const auto* value = route.as<RowRoute::ToolCallRow>();
        ToolCallRowInput input;
        input.call = value->tool->call;
        input.result = value->tool->result;
        input.finished = value->tool->finished;
        input.worktreeRoot = value->worktreeRoot;
        input.settings = row.surroundings->settings;
        input.lockLines = &row.lockLines;
        input.summaryLines = summaryLines;
        if (value->skippable) input.onSkip = [] {};
        height = ToolCallRow::collapsedHeight(input);
        break;
    }
    case TranscriptRouteKind::toolGroup: {
        // An open group lists its calls: only the card measures those.
        if (TranscriptRowView::isExpanded(state)) return std::nullopt;
        const auto* value = route.as<RowRoute::ToolGroupRow>();
        ToolGroupRowInputs inputs;
        inputs.entries = {value->entries.begin(), value->entries.end()};
        inputs.lockLines = row.lockLines;
        inputs.worktreeRoot = row.surroundings->worktreePath;
        const SettingsStore* settings =
            environment && environment->defaults ? &environment->defaults->store() : nullptr;
        const ToolGroup::ModelLines* modelLines = environment ? environment->modelLines.get() : nullptr;
        height = ToolGroupRow::collapsedHeight(ToolGroupRow::headOf(inputs, settings, modelLines), width);
        break;
    }
    case TranscriptRouteKind::subagent: {
        const TranscriptItem::Tool& tool = *route.as<RowRoute::SubagentCard>()->tool;
        // An open card lists its stream: only the card measures that.
        const SubagentCard::ViewState shown{TranscriptRowView::isExpanded(state)};
        if (SubagentCard::isOpen(tool.result.get(), tool.children.size(), shown)) return std::nullopt;
        height = SubagentCard::closedHeight(*tool.call, tool.result.get(), tool.children.size(), width);
        break;
    }
    case TranscriptRouteKind::orchestration: {
        const std::span<const TranscriptToolEntry> entries = route.as<RowRoute::OrchestrationCard>()->entries;
        // A row open onto its stream: only the card measures that.
        for (const TranscriptToolEntry& entry : entries) {
            const OrchestrationCard::RowState shown{
                TranscriptRowView::isExpanded(state.child(entry.call->toolCallID))};
            if (OrchestrationCard::isRowOpen(entry, shown)) return std::nullopt;
        }
        height = OrchestrationCard::closedHeight(entries, width);
        break;
    }
    default:
        return std::nullopt;
    }
    // A row that draws nothing has no padding either.
    if (!height || *height == 0) return height;
    return *height + (route.padded() ? 2 * nonResponsePadding : 0);
}

} // namespace morvane
