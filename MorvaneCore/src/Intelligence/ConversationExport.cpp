#include "MorvaneCore/Intelligence/ConversationExport.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

namespace {

constexpr std::string_view exportMissingValue = "\u2014";

void exportBullet(std::string& out, std::string_view label, std::string_view value) {
    out += "- **";
    out += label;
    out += ":** ";
    out += value.empty() ? exportMissingValue : value;
    out += '\n';
}

void exportOptionalBullet(std::string& out, std::string_view label, const std::optional<std::string>& value) {
    exportBullet(out, label, value ? std::string_view(*value) : std::string_view());
}

// Three backticks, or one more than the longest run inside `body`.
std::string exportFence(std::string_view body) {
    std::size_t longest = 0, run = 0;
    for (char c : body) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

void exportFenced(std::string& out, std::string_view info, std::string_view body) {
    const std::string fence = exportFence(body);
    out += fence;
    out += info;
    out += '\n';
    out += body;
    if (!body.empty() && body.back() != '\n') out += '\n';
    out += fence;
    out += "\n\n";
}

std::string exportJSONText(const JSONValue& value) {
    if (const std::string* text = value.stringValue()) return *text;
    return value.prettyString();
}

void exportParagraph(std::string& out, std::string_view text) {
    out += text.empty() ? exportMissingValue : text;
    out += "\n\n";
}

void exportEventBlock(std::string& out, const AgentEvent& event) {
    const AgentEvent::Kind& k = event.kind;
    auto head = [&](std::string_view title) {
        out += "### ";
        out += title;
        out += " \u00b7 #" + std::to_string(event.seq) + " \u00b7 " + event.at.iso8601() + "\n\n";
    };
    if (const auto* chunk = k.payloadIf<kind::UserText>()) {
        head("User");
        exportParagraph(out, chunk->text);
    } else if (const auto* chunk = k.payloadIf<kind::AssistantText>()) {
        head("Assistant");
        exportParagraph(out, chunk->text);
    } else if (const auto* chunk = k.payloadIf<kind::Thinking>()) {
        head("Thinking");
        exportFenced(out, "text", chunk->text);
    } else if (const auto* call = k.payloadIf<kind::ToolCallStarted>()) {
        head("Tool call: " + call->name);
        exportFenced(out, "json", call->input.prettyString());
    } else if (const auto* call = k.payloadIf<kind::ToolCallCompleted>()) {
        head("Tool call completed: " + call->name);
        exportFenced(out, "json", call->input.prettyString());
    } else if (const auto* result = k.payloadIf<kind::ToolResult>()) {
        head(result->isError ? "Tool result (error)" : "Tool result");
        exportFenced(out, "text", exportJSONText(result->content));
    } else if (const auto* change = k.payloadIf<kind::FileChange>()) {
        head("File change");
        out += "- " + std::string(rawValue(change->kind)) + ": " + change->path + "\n\n";
    } else if (const auto* request = k.payloadIf<kind::ApprovalRequested>()) {
        head("Approval requested: " + request->toolName);
        exportFenced(out, "json", request->input.prettyString());
    } else if (const auto* error = k.payloadIf<kind::Error>()) {
        head(error->recoverable ? "Error (recoverable)" : "Error");
        exportParagraph(out, error->message);
    } else if (const auto* note = k.payloadIf<kind::Note>()) {
        head("Note");
        exportParagraph(out, note->text);
    } else {
        // Bookkeeping events (usage, limits, turn and run ends) read best as their record.
        head(std::string(k.tag()));
        exportFenced(out, "json", toJSON(k, CodingOptions{DateCoding::iso8601}).prettyString());
    }
}

} // namespace

std::string ConversationExport::markdown(const Session& session, const std::optional<Project>& project,
                                         const std::vector<AgentEvent>& events) {
    std::string out = "# Morvane session export\n\n## Session\n\n";
    exportBullet(out, "Title", session.title);
    exportBullet(out, "ID", session.id.rawValue());
    exportBullet(out, "Status", std::string(displayName(session.status)));
    exportBullet(out, "Backend", rawValue(session.backend));
    exportOptionalBullet(out, "Backend session id", session.backendSessionID);
    exportBullet(out, "Model", session.model.value_or("default"));
    exportBullet(out, "Effort", session.effort.value_or("default"));
    exportOptionalBullet(out, "Branch", session.branch);
    exportOptionalBullet(out, "Worktree", session.worktreePath);
    exportOptionalBullet(out, "Base SHA", session.baseSHA);
    if (session.diffStat) {
        const DiffStat& d = *session.diffStat;
        exportBullet(out, "Diff",
                     std::to_string(d.filesChanged) + " files changed, +" + std::to_string(d.added) + " -" +
                         std::to_string(d.removed));
    }
    exportBullet(out, "Last seq", std::to_string(session.lastSeq));
    exportBullet(out, "Transcript path", session.transcriptPath);
    exportBullet(out, "Created", session.createdAt.iso8601());
    exportBullet(out, "Updated", session.updatedAt.iso8601());
    out += '\n';

    if (project) {
        out += "## Project\n\n";
        exportBullet(out, "Name", project->name);
        exportBullet(out, "Root", project->rootPath);
        exportBullet(out, "Default branch", project->defaultBranch.value);
        out += '\n';
    }

    out += "## Conversation\n\n";
    for (const AgentEvent& event : events)
        exportEventBlock(out, event);

    out += "## Raw events (JSONL)\n\nFull normalized event stream for debugging:\n\n";
    std::string lines;
    for (const AgentEvent& event : events) {
        lines += toJSONText(event, CodingOptions{DateCoding::iso8601});
        lines += '\n';
    }
    exportFenced(out, "jsonl", lines);
    return out;
}

} // namespace morvane
