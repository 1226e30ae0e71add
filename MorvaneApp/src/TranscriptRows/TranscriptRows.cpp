/*
 * Turns a chat's events into plain text rows, each with a kind, an id and its text.
 * plainTranscriptRows walks the projected items in order and skips debug items and events that
 * have no line. Tool calls, single or grouped, get their text from toolText, which prefers stored
 * summary lines over a heuristic one; other events get theirs from eventLine.
 */
#include "TranscriptRows/TranscriptRows.h"

#include <memory>
#include <utility>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// The break is added only once there is text, so leading empty lines vanish while inner ones stay:
// "", "a" gives "a", but "a", "", "b" keeps its blank line.
std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += "\n";
        text += line;
    }
    return text;
}

// False for an empty list, so toolText can read the first call after this test.
bool allBash(const std::vector<ToolCall>& calls) {
    for (const ToolCall& call : calls)
        if (HeuristicSummary::familyKey(call.name) != "bash") return false;
    return !calls.empty();
}

// Takes the first source that has something: the stored bash line, found by the first call's id,
// then the family lines, found by signature, then the heuristic, and last the first call's name.
// Either lookup function may be unset and is then passed over, and an empty family list counts as
// none. calls must not be empty, because the last step reads its front.
std::string toolText(const std::vector<ToolCall>& calls, std::int64_t signature,
                     const ToolSummaryLines& lines, const std::optional<std::string>& root) {
    if (allBash(calls) && lines.bashBlockLine)
        if (auto line = lines.bashBlockLine(calls.front().toolCallID)) return *line;
    if (lines.familyLines)
        if (auto family = lines.familyLines(signature); family && !family->empty())
            return joinedLines(*family);
    std::vector<std::string> heuristic = HeuristicSummary::toolGroupLines(calls, root);
    if (heuristic.empty()) return calls.front().name;
    return joinedLines(heuristic);
}

} // namespace

// Both functions hold a reference to openChat, so it must outlive the returned value.
ToolSummaryLines ToolSummaryLines::of(const OpenChat& openChat) {
    return {[&openChat](const std::string& id) { return openChat.bashBlockLine(id); },
            [&openChat](std::int64_t signature) { return openChat.toolFamilyLines(signature); }};
}

// None means the event gets no row.
std::optional<std::string> eventLine(const AgentEvent& event) {
    const auto& k = event.kind;
    if (const auto* note = k.payloadIf<kind::Note>()) return note->text;
    if (const auto* error = k.payloadIf<kind::Error>()) return "Error: " + error->message;
    if (const auto* change = k.payloadIf<kind::FileChange>()) {
        // Indexed by the enum's numeric value without a bounds check, so the words must keep the
        // enum's order and cover all its values: 0 reads "Added".
        static constexpr std::string_view verbs[] = {"Added", "Updated", "Deleted", "Renamed"};
        return std::string(verbs[static_cast<int>(change->kind)]) + " " + change->path;
    }
    if (const auto* request = k.payloadIf<kind::ApprovalRequested>())
        return "Approval requested: " + request->title;
    if (k.is<kind::ApprovalResolved>()) return std::string("Approval answered");
    if (const auto* finished = k.payloadIf<kind::RunFinished>()) {
        switch (finished->outcome) {
        case RunFinished::Outcome::completed:
            return std::string("Run finished");
        case RunFinished::Outcome::interrupted:
            return std::string("Run interrupted");
        case RunFinished::Outcome::errored:
            return std::string("Run failed");
        case RunFinished::Outcome::maxTurns:
            return std::string("Run stopped at its turn limit");
        }
    }
    if (const auto* started = k.payloadIf<kind::SessionStarted>())
        return started->model.empty() ? std::string("Session started")
                                      : "Session started (" + started->model + ")";
    return std::nullopt;
}

std::vector<PlainTranscriptRow> plainTranscriptRows(std::span<const SharedAgentEvent> events,
                                                    const ToolSummaryLines& lines,
                                                    const std::optional<std::string>& worktreeRoot) {
    std::vector<PlainTranscriptRow> rows;
    for (const TranscriptItem& item : TranscriptProjection::items(events)) {
        if (item.isDebug()) continue;
        if (const auto* row = item.as<TranscriptItem::Event>()) {
            const AgentEvent& event = *row->event;
            // User text is tested before eventLine, which has no case for it and would drop the
            // message.
            if (const auto* user = event.kind.payloadIf<kind::UserText>()) {
                rows.push_back({PlainTranscriptRow::Kind::user, item.id(), user->text});
            } else if (auto line = eventLine(event)) {
                rows.push_back({PlainTranscriptRow::Kind::event, item.id(), std::move(*line)});
            }
        } else if (const auto* assistant = item.as<TranscriptItem::Assistant>()) {
            rows.push_back({PlainTranscriptRow::Kind::assistant, item.id(), assistant->text});
        } else if (const auto* tool = item.as<TranscriptItem::Tool>()) {
            // A lone call carries no signature here, so one is computed from a list of one; a
            // group below brings its own.
            const std::vector<std::shared_ptr<const ToolCall>> shared{tool->call};
            rows.push_back({PlainTranscriptRow::Kind::tool, item.id(),
                            toolText({*tool->call}, TranscriptProjection::toolGroupSignature(shared), lines,
                                     worktreeRoot)});
        } else if (const auto* group = item.as<TranscriptItem::ToolGroup>()) {
            std::vector<ToolCall> calls;
            for (const TranscriptToolEntry& entry : group->calls)
                calls.push_back(*entry.call);
            rows.push_back({PlainTranscriptRow::Kind::tool, item.id(),
                            toolText(calls, group->signature, lines, worktreeRoot)});
        }
    }
    return rows;
}

} // namespace morvane
