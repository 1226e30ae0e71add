/*
 * Turns one agent event into the row a transcript shows for it, or into nothing when the event
 * gets no row here. eventRow tests the event's payload against one kind after another, and the
 * first match builds the row, either directly or through a helper for the kinds with more cases.
 * Text that reads as an authentication failure becomes a row of its own instead of a plain error
 * label. Nothing is kept between calls: the set of resolved stalls comes in from the caller.
 */
#include "MorvaneAppRules/EventRows.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::EventRows {

namespace {

// Upper limit, in characters, on the payload text that rawText appends.
constexpr std::size_t rawPayloadLength = 160;

// The symbol is copied into its own string because noteRow passes a view of a temporary.
StatusLabel label(std::string_view symbol, std::string text, Tone tone) {
    return {std::string(symbol), std::move(text), tone};
}

// Without a weekly figure the text ends in a dash, so missing data never reads as 0%.
std::string codexUsageText(const CodexUsage& usage) {
    if (!usage.weekly) return "Codex usage: \u2014";
    // Rounding happens before printing because "%.0f" alone may send a tie to the even digit: 12.5
    // becomes 13 here, where printf would usually give 12.
    const double rounded = std::round(usage.weekly->utilization); // halves away from zero
    char buffer[64];
    // A small negative such as -0.3 rounds to negative zero, which would print as "-0"; the
    // comparison with 0 swaps in a positive zero.
    std::snprintf(buffer, sizeof buffer, "%.0f", rounded == 0 ? 0.0 : rounded);
    return "Codex usage: " + std::string(buffer) + "%";
}

std::string rawText(const AgentEvent& event, const Raw& raw) {
    std::string s = "[" + event.nativeType.value_or("?") + "] ";
    const std::string payload = raw.native.canonicalString();
    // An empty object or a null payload adds nothing, which leaves only the bracketed type.
    if (payload != "{}" && payload != "null") s += text::prefixCharacters(payload, rawPayloadLength);
    return s;
}

std::optional<EventRow> runFinishedRow(const RunFinished& finished) {
    using Outcome = RunFinished::Outcome;
    switch (finished.outcome) {
    case Outcome::completed:
        return label("flag.checkered", "Run completed", Tone::success);
    case Outcome::interrupted:
        return label("octagon", "Run stopped", Tone::attention);
    case Outcome::errored:
        // A failed run is checked for an authentication error first, since the final text is the
        // only sign of it; with no final text, the general label is used.
        if (finished.finalText && TranscriptDisplay::isAuthError(*finished.finalText))
            return AuthFailure{*finished.finalText};
        return label("exclamationmark.triangle", "Run errored", Tone::danger);
    case Outcome::maxTurns:
        return label("flag.checkered", "Run maxTurns", Tone::success);
    }
    // Reached only by a value outside the four cases, which gives no row.
    return std::nullopt;
}

// A monitor note wins over a stall when both are set. A stall that carries its own resolution
// falls through to the plain label, while an open one becomes a ProcessStall whose last field
// tells whether its id is among resolvedStalls.
EventRow noteRow(const NoteEvent& note, const std::set<std::string>& resolvedStalls) {
    if (note.vmMonitor) return VMMonitorNote{note.text, note.icon.value_or("display")};
    if (note.processStall && !note.processStall->resolution)
        return ProcessStall{note.text, note.processStall->id, note.processStall->pidCount,
                            resolvedStalls.contains(note.processStall->id)};
    return label(note.icon.value_or("arrow.triangle.branch"), note.text, Tone::secondary);
}

} // namespace

std::optional<EventRow> eventRow(const AgentEvent& event, const std::set<std::string>& resolvedStalls) {
    const auto& k = event.kind;
    if (const auto* started = k.payloadIf<kind::SessionStarted>())
        return label("play.circle",
                     started->model.empty() ? std::string("Session started")
                                            : "Session started \u00b7 " + started->model,
                     Tone::secondary);
    if (const auto* user = k.payloadIf<kind::UserText>()) return UserMessage{user->text, event.seq};
    if (const auto* answer = k.payloadIf<kind::AssistantText>()) {
        // A partial answer draws no row; only the event with isPartial unset does.
        if (answer->isPartial) return std::nullopt;
        return AssistantAnswer{answer->text};
    }
    if (const auto* result = k.payloadIf<kind::ToolResult>()) return toolResultLine(*result);
    if (const auto* change = k.payloadIf<kind::FileChange>())
        return label("doc.badge.gearshape", std::string(rawValue(change->kind)) + " " + change->path,
                     Tone::paused);
    if (const auto* request = k.payloadIf<kind::ApprovalRequested>())
        return label("pause.circle", "Approval requested: " + request->title, Tone::attention);
    if (const auto* resolved = k.payloadIf<kind::ApprovalResolved>()) {
        // Both parts are moved out of this local result, so it must not be read after the return.
        ResponderLabel::Parts parts = ResponderLabel::split(resolved->decidedBy);
        return ResolvedBy{std::move(parts.name), std::move(parts.fingerprint)};
    }
    if (const auto* usage = k.payloadIf<kind::Usage>())
        return label("chart.bar", usageText(*usage), Tone::secondary);
    if (const auto* limit = k.payloadIf<kind::RateLimit>())
        return label("hourglass",
                     "Rate limit: " + limit->rateLimitType.value_or("?") + " " + limit->status.value_or(""),
                     Tone::secondary);
    if (const auto* codex = k.payloadIf<kind::CodexUsage>())
        return label("gauge.with.dots.needle.67percent", codexUsageText(*codex), Tone::secondary);
    // Only the kind matters here, so no payload is fetched.
    if (k.is<kind::TurnCompleted>()) return label("circle.dotted", "Turn completed", Tone::secondary);
    if (const auto* finished = k.payloadIf<kind::RunFinished>()) return runFinishedRow(*finished);
    if (const auto* error = k.payloadIf<kind::Error>()) {
        // This test has to come before the danger label, which would otherwise take every error.
        if (TranscriptDisplay::isAuthError(error->message)) return AuthFailure{error->message};
        return label("exclamationmark.triangle", error->message, Tone::danger);
    }
    if (const auto* note = k.payloadIf<kind::Note>()) return noteRow(*note, resolvedStalls);
    if (const auto* raw = k.payloadIf<kind::Raw>())
        return label("questionmark.circle", rawText(event, *raw), Tone::secondary);
    return std::nullopt; // thinking and the tool-call events draw in rows of their own
}

// Input and output counts appear whenever they are present, even at zero, but cache counts only
// above zero. With 1200 in, 0 cached, 35 out and a cost of 0.0123, the parts are "in 1200", "out
// 35" and "$0.0123".
std::string usageText(const Usage& usage) {
    std::vector<std::string> parts;
    if (usage.inputTokens) parts.push_back("in " + std::to_string(*usage.inputTokens));
    if (usage.cachedInputTokens.value_or(0) > 0)
        parts.push_back("cache-read " + std::to_string(*usage.cachedInputTokens));
    if (usage.cacheCreationInputTokens.value_or(0) > 0)
        parts.push_back("cache-write " + std::to_string(*usage.cacheCreationInputTokens));
    if (usage.outputTokens) parts.push_back("out " + std::to_string(*usage.outputTokens));
    if (usage.costUSD) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "$%.4f", *usage.costUSD);
        parts.emplace_back(buffer);
    }
    return text::joined(parts, " \u00b7 ");
}

// Cancellation is tested before isError, so a canceled result that is also flagged as an error
// gets the stop symbol and false in the last field, not the failure look.
ToolResultLine toolResultLine(const ToolResult& result) {
    std::string text = TranscriptDisplay::resultText(result.content);
    if (auto note = TranscriptDisplay::canceledResultNote(text))
        return {"stop.circle", std::move(*note), false};
    if (result.isError) return {"exclamationmark.triangle.fill", std::move(text), true};
    return {"arrow.turn.down.right", std::move(text), false};
}

// Text that is empty after trimming gives nullopt, so the caller can tell "nothing to show" from a
// real thought; otherwise the trimmed text is returned.
std::optional<std::string> thinkingText(std::string_view text) {
    std::string trimmed = text::trimmed(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

} // namespace morvane::EventRows
