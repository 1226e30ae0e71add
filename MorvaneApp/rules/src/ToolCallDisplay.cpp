/*
 * Turns a tool call and its result into what one transcript row displays: icon, label, detail,
 * header and result body. headerText ties the header parts together, trying a model-written
 * summary first, then a search sentence, then the plain label with its detail. Tool names are
 * matched exactly, and names without a rule here go to SandboxToolDisplay before a generic
 * fallback. Model-written lines come through SummaryLineSource, so the rules only look them up and
 * report a pending line when there is none yet.
 */
#include "MorvaneAppRules/ToolCallDisplay.h"

#include <memory>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneProtocol/QuestionTools.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::ToolCallDisplay {

namespace {

constexpr std::size_t fallbackDetailLength = 160;

enum class DetailKind { text, path };
struct DetailSource {
    std::string_view key; // empty: the sandbox display decides
    DetailKind kind = DetailKind::text;
};

// Names the input member that best describes a call. Path members are marked so that toolDetail
// shortens them with displayPath; an empty key hands the choice to SandboxToolDisplay.
DetailSource detailSource(std::string_view name) {
    if (name == "Bash") return {"command"};
    if (name == "Read" || name == "Edit" || name == "MultiEdit" || name == "Write")
        return {"file_path", DetailKind::path};
    if (name == "NotebookEdit") return {"notebook_path", DetailKind::path};
    if (name == "Grep" || name == "Glob") return {"pattern"};
    if (name == "WebFetch") return {"url"};
    if (name == "WebSearch") return {"query"};
    if (name == "Task" || name == "Agent") return {"description"};
    if (name == MCPToolNames::qualifiedOrchestraSubagentToolName) return {"task"};
    if (name == MCPToolNames::qualifiedHostExecToolName) return {"command"};
    return {};
}

// Folds an empty root into no root, so toolDetail has a single case to test.
std::optional<std::string> nonEmptyRoot(const std::optional<std::string>& root) {
    if (root && !root->empty()) return root;
    return std::nullopt;
}

} // namespace

std::string toolIcon(std::string_view name) {
    if (name == "Bash") return "terminal";
    if (name == "Read") return "doc.text";
    if (name == "Edit" || name == "MultiEdit" || name == "Write" || name == "NotebookEdit") return "pencil";
    if (name == "Grep" || name == "Glob") return "magnifyingglass";
    if (name == "Task" || name == "Agent" || name == MCPToolNames::qualifiedOrchestraSubagentToolName)
        return "person.2";
    if (name == "WebFetch" || name == "WebSearch") return "globe";
    if (name == "TodoWrite" || name == "TaskCreate" || name == "TaskUpdate") return "checklist";
    if (name == ExitPlanMode::toolName) return "list.bullet.clipboard";
    if (name == MCPToolNames::qualifiedHostExecToolName) return "desktopcomputer";
    if (auto icon = SandboxToolDisplay::icon(name)) return *icon;
    return "wrench.and.screwdriver";
}

std::optional<std::string> toolDetail(const ToolCall& call, const std::optional<std::string>& root) {
    const std::optional<std::string> base = nonEmptyRoot(root);
    const DetailSource source = detailSource(call.name);
    std::optional<std::string> chosen;
    if (!source.key.empty()) {
        // A member that is missing or not a string leaves chosen unset, which leads to the JSON
        // fallback below rather than to no detail.
        if (const JSONValue* member = call.input[source.key]; member && member->stringValue()) {
            const std::string& value = *member->stringValue();
            chosen = source.kind == DetailKind::path ? HeuristicSummary::displayPath(value, base) : value;
        }
    } else {
        chosen = SandboxToolDisplay::detail(call.name, call.input);
    }
    // Last resort: the input itself as JSON, cut to fallbackDetailLength characters. An empty
    // object or null says nothing, so the row then gets no detail.
    if (!chosen) {
        const std::string json = call.input.canonicalString();
        if (json == "{}" || json == "null") return std::nullopt;
        chosen = text::prefixCharacters(json, fallbackDetailLength);
        if (chosen->empty()) return std::nullopt;
    }
    // Applies to every kind of detail, so a root path inside a shell command or the JSON text is
    // handled too, not just file paths.
    if (!base) return chosen;
    return HeuristicSummary::relativizePaths(*chosen, base);
}

// Answers without building the output text. In an array only a single text element is judged by
// its content: [{"text":""}] gives false, while no text element or two of them give true.
bool resultHasText(const JSONValue& content) {
    if (const std::string* s = content.stringValue()) return !s->empty();
    if (const JSONArray* array = content.arrayValue()) {
        std::size_t found = 0;
        bool nonEmpty = false;
        for (const JSONValue& element : *array)
            if (element.objectValue())
                if (const JSONValue* t = element["text"]; t && t->stringValue()) {
                    ++found;
                    // Overwritten by each text element, which does no harm because the value is
                    // read only when found is 1.
                    nonEmpty = !t->stringValue()->empty();
                }
        return found == 1 ? nonEmpty : true;
    }
    return !content.isNull();
}

std::string toolLabel(std::string_view name) {
    if (auto label = SandboxToolDisplay::label(name)) return *label;
    return std::string(name);
}

bool hasOutput(const ToolResult* result) {
    // An error counts as output even with no text, in step with outputText, which returns an empty
    // string for it rather than nullopt.
    return result && (result->isError || resultHasText(result->content));
}

std::optional<std::string> outputText(const ToolResult* result) {
    if (!result) return std::nullopt;
    std::string t = TranscriptDisplay::resultText(result->content);
    if (t.empty() && !result->isError) return std::nullopt;
    return t;
}

std::optional<std::string> StoreSummaryLines::bashBlockLine(const std::string& toolCallID) const {
    return openChat_.bashBlockLine(toolCallID);
}

std::optional<std::vector<std::string>> StoreSummaryLines::toolFamilyLines(std::int64_t signature) const {
    return openChat_.toolFamilyLines(signature);
}

// Returns nullopt when the row is not one for a model-written line: grouped, inside a subagent,
// summaries switched off, or a family outside the chosen scope. Otherwise it gives a ready line if
// the source has one and a pending line if not.
std::optional<SummaryLine> aiSummaryLine(const ToolCall& call, RowPlace place,
                                         const TranscriptDisplay::Settings& settings,
                                         const SummaryLineSource& lines) {
    if (place.inGroup || place.inSubagent || !settings.summarizeToolCalls) return std::nullopt;
    // A family is told by the tool's name alone; the input (a whole file, for a write) stays put.
    const ToolCall named{.toolCallID = call.toolCallID, .name = call.name, .input = JSONValue()};
    const ToolCall* const one[] = {&named};
    const HeuristicSummary::ToolFamilies families = HeuristicSummary::families(one);
    if (families.empty()) return std::nullopt;
    const HeuristicSummary::ToolFamily& family = families.front();
    if (!family.aiEligible(settings.toolSummaryScope)) return std::nullopt;
    if (family.isBash()) {
        // Bash lines are stored per call ID, while other families are looked up by a signature.
        if (auto line = lines.bashBlockLine(call.toolCallID)) return SummaryLine::ready(std::move(*line));
    } else {
        // The signature reads the call in place: no copy for a call that may carry a whole file.
        const std::shared_ptr<const ToolCall> borrowed(std::shared_ptr<const void>(), &call);
        const std::int64_t signature = TranscriptProjection::toolGroupSignature(std::span(&borrowed, 1));
        // An empty list is treated like a missing one, which also keeps front() valid.
        if (auto found = lines.toolFamilyLines(signature); found && !found->empty())
            return SummaryLine::ready(std::move(found->front()));
    }
    return SummaryLine::pending(std::string(family.verb));
}

std::optional<std::string> searchSummary(const ToolCall& call, bool inGroup,
                                         const std::optional<std::string>& root) {
    // Only a lone Grep gets a sentence; Glob and the other search tools keep label and detail.
    if (inGroup || call.name != "Grep") return std::nullopt;
    const std::vector<std::string> lines = HeuristicSummary::toolGroupLines({call}, root);
    if (lines.empty()) return std::nullopt;
    return HeuristicSummary::terminated(lines.front());
}

HeaderText headerText(const ToolCall& call, RowPlace place, const TranscriptDisplay::Settings& settings,
                      const SummaryLineSource& lines, const std::optional<std::string>& root) {
    // The order matters: a pending summary also wins over the search sentence and the label, so
    // the header does not show one of those while waiting.
    if (auto line = aiSummaryLine(call, place, settings, lines)) {
        // The verb in the pending line is dropped here; the caller gets only the kind.
        if (line->kind == SummaryLine::Kind::pending) return {HeaderText::Kind::pending, {}, std::nullopt};
        return {HeaderText::Kind::summary, std::move(line->text), std::nullopt};
    }
    if (auto sentence = searchSummary(call, place.inGroup, root))
        return {HeaderText::Kind::search, std::move(*sentence), std::nullopt};
    return {HeaderText::Kind::label, toolLabel(call.name), toolDetail(call, root)};
}

ResultBody resultBody(std::string_view outputText, bool resultIsError) {
    ResultBody body;
    // When the output is recognised as a cancellation, the note replaces it as the text to show.
    // The note has to live through the cappedOutput call, which sees it as a string_view.
    std::optional<std::string> note = TranscriptDisplay::canceledResultNote(outputText);
    body.cancelled = note.has_value();
    TranscriptDisplay::CappedOutput capped =
        TranscriptDisplay::cappedOutput(note ? std::string_view(*note) : outputText);
    body.text = std::move(capped.text);
    body.elided = capped.elided;
    // Cancellation wins over the error flag, so a cancelled call gets the stop icon and no error
    // style.
    body.errorStyle = !body.cancelled && resultIsError;
    // Tested on the capped text, so a code fence that lies wholly beyond the cut does not switch
    // Markdown on.
    body.asMarkdown = !body.errorStyle && body.text.find("```") != std::string::npos;
    body.icon = body.cancelled    ? "stop.circle"
                : body.errorStyle ? "exclamationmark.triangle.fill"
                                  : "arrow.turn.down.right";
    return body;
}

} // namespace morvane::ToolCallDisplay
