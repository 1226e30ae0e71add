/*
 * Pure decisions for the transcript: how near the list is to its end, which parts of the layout
 * show, which row controls are offered and what the progress line says. The functions keep no
 * state and touch no view, so a caller passes in measurements and session data and applies the
 * answer. progressText picks one phrase by a fixed order of precedence; workingLineText can split
 * off its ellipsis, which leaves the dots to ellipsisStep and ellipsisDotOpacity.
 */
#include "MorvaneAppRules/TranscriptScrollRules.h"

#include <climits>
#include <cmath>

#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane::TranscriptScroll {

namespace {

constexpr std::string_view working = "Working\u2026";

std::string downloadOrWorking(const ProgressWording& wording) {
    return wording.downloadText ? *wording.downloadText : std::string(working);
}

// The gerund callback is optional; without one, a tool call reads as the plain working text.
std::string gerundOf(const ProgressWording& wording, const std::string& toolName) {
    if (wording.gerund) return wording.gerund(toolName);
    return std::string(working);
}

// The text the event gives, or nothing when it says nothing of what the agent does now.
std::optional<std::string> progressOf(const AgentEvent& event, const ProgressWording& wording) {
    // A thinking-token report arrives as an event of its own kind; it still means thinking.
    if (TranscriptProjection::parseThinkingTokens(event)) return "Thinking\u2026";
    const AgentEvent::Kind& kind = event.kind;
    if (kind.is<kind::UserText>()) return downloadOrWorking(wording);
    // A finished text gives nothing, so the backward search in progressText moves on to the event
    // before it.
    if (const auto* text = kind.payloadIf<kind::AssistantText>())
        return text->isPartial ? std::optional<std::string>("Writing\u2026") : std::nullopt;
    if (kind.is<kind::Thinking>()) return "Thinking\u2026";
    if (const auto* call = kind.payloadIf<kind::ToolCallStarted>()) return gerundOf(wording, call->name);
    if (const auto* call = kind.payloadIf<kind::ToolCallCompleted>()) return gerundOf(wording, call->name);
    if (kind.is<kind::ToolResult>()) return std::string(working);
    return std::nullopt;
}

} // namespace

// Content 1000 high in a view of 400 with an offset of 500 leaves 100. The result is negative when
// the content is shorter than the view or scrolled past its end.
double distanceFromEnd(double contentHeight, double visibleHeight, double contentOffset) {
    return contentHeight - visibleHeight - contentOffset;
}

bool isAtBottom(double distance) {
    return distance <= bottomFollowThreshold;
}

int roundedContentHeight(double contentHeight) {
    // Casting NaN, an infinity or an out-of-range double to int is undefined, so non-finite
    // heights become 0 and the rest are held at the int limits.
    if (!std::isfinite(contentHeight)) return 0;
    const double rounded = std::round(contentHeight);
    if (rounded >= double(INT_MAX)) return INT_MAX;
    if (rounded <= double(INT_MIN)) return INT_MIN;
    return int(rounded);
}

bool summaryCardShown(bool hasResponse, bool isBusy) {
    return hasResponse || isBusy;
}

// The room outside the content column is split in two, and one half must hold the card and its
// gap. If the column were 700 wide, a width of 1300 would offer 300; an exact fit counts.
bool summaryCardBeside(double width) {
    return summaryCardMaxWidth + summaryCardColumnGap <= (width - contentMaxWidth) * 0.5;
}

// Later fields read earlier ones, so the order of assignments matters. An empty transcript turns
// off everything that hangs on the list, but the card can still show.
TranscriptLayout transcriptLayout(const TranscriptLayoutInputs& inputs) {
    TranscriptLayout layout;
    layout.cardShown = summaryCardShown(inputs.hasResponse, inputs.isBusy);
    layout.cardBeside = layout.cardShown && summaryCardBeside(inputs.width);
    layout.showsList = !inputs.transcriptEmpty;
    layout.reservesCardSpace = layout.showsList && layout.cardShown && !layout.cardBeside;
    layout.workingLine = layout.showsList && inputs.isBusy;
    layout.lockBanner = layout.showsList && inputs.hasLockWait && !inputs.onAnotherMachine;
    return layout;
}

TranscriptRowControls transcriptRowControls(bool isBusy, bool archived, bool onAnotherMachine) {
    TranscriptRowControls controls;
    controls.revert = !isBusy && !archived;
    controls.skip = !archived && !onAnotherMachine;
    controls.resolveStall = controls.skip;
    return controls;
}

SignInService signInServiceFor(std::optional<BackendID> openBackend) {
    return openBackend && isCodexFamily(*openBackend) ? SignInService::codex : SignInService::claude;
}

// Approvals win over waitText, which wins over the events; the newest event with something to say
// comes next. With a tool result followed by a finished assistant text, the text is passed over
// and the result gives the working phrase.
std::string progressText(std::span<const ApprovalRequest> approvals, std::span<const SharedAgentEvent> events,
                         const ProgressWording& wording) {
    if (!approvals.empty())
        return approvals.front().toolName == AskUserQuestion::toolName ? "Waiting for answers\u2026"
                                                                       : "Waiting for approval\u2026";
    if (wording.waitText) return *wording.waitText;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (!*it) continue;
        if (std::optional<std::string> text = progressOf(**it, wording)) return std::move(*text);
    }
    return downloadOrWorking(wording);
}

// "Building…" gives "Building" and true. The ellipsis takes several bytes in UTF-8, so the cut
// uses its size; three full stops are left in place.
WorkingLineText workingLineText(std::string_view text) {
    constexpr std::string_view ellipsis = "\u2026";
    if (text.ends_with(ellipsis)) return {std::string(text.substr(0, text.size() - ellipsis.size())), true};
    return {std::string(text), false};
}

// Integer division rounds toward zero, so a time just before the reference would share tick 0 with
// the time just after it. Lowering an inexact negative quotient by one keeps every tick equally
// long.
int ellipsisStep(std::chrono::milliseconds sinceReference) {
    // Whole milliseconds, so that a tick's date falls on the step it names.
    std::int64_t ticks = sinceReference.count() / ellipsisTick.count();
    // A date before the reference counts on in the same cycle.
    if (sinceReference.count() < 0 && sinceReference.count() % ellipsisTick.count() != 0) --ticks;
    // The remainder keeps the sign of ticks: tick -1 gives -1, which becomes step 3. The result is
    // therefore from 0 to 3.
    const int step = int(ticks % 4);
    return step < 0 ? step + 4 : step;
}

// Step 0 leaves all dots dim, and step 2 lights the dots at index 0 and 1.
double ellipsisDotOpacity(int step, int index) {
    return index < step ? 1.0 : 0.2;
}

} // namespace morvane::TranscriptScroll
