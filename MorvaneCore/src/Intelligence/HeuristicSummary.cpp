#include "MorvaneCore/Intelligence/HeuristicSummary.h"

#include <set>
#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicSummary {

namespace {

const std::string* stringInput(const ToolCall& call, std::string_view key) {
    const JSONValue* v = call.input[key];
    return v ? v->stringValue() : nullptr;
}

std::string backticked(std::string_view s) {
    return "`" + text::prefixCharacters(s, 80) + "`";
}

// A lower-case account of one call for digests; none when the input it names is missing or
// is no string. Search and file-list patterns are shown as written: their natural phrasing
// and the sandbox tools' own descriptions belong to the tool-family lines.
std::optional<std::string> describeAction(const ToolCall& call) {
    auto with = [&](std::string_view key, std::string_view before,
                    std::string_view after = {}) -> std::optional<std::string> {
        const std::string* s = stringInput(call, key);
        if (!s) return std::nullopt;
        return std::string(before) + *s + std::string(after);
    };
    const std::string& name = call.name;
    if (name == "Read") return with("file_path", "read ");
    if (name == "Write") return with("file_path", "wrote ");
    if (name == "Edit" || name == "MultiEdit") return with("file_path", "edited ");
    if (name == "NotebookEdit") return with("notebook_path", "edited ");
    if (name == "Grep") return with("pattern", "searched for \u201c", "\u201d");
    if (name == "Glob") return with("pattern", "listed ");
    if (name == "WebFetch") return with("url", "fetched ");
    if (name == "WebSearch") return with("query", "web-searched \u201c", "\u201d");
    if (name == "Task") return std::string("ran a subagent");
    if (name == "Bash" || name == "mcp__morvane__host_exec") {
        const std::string* command = stringInput(call, "command");
        if (!command) return std::nullopt;
        std::string d = "ran " + backticked(*command);
        if (name != "Bash") d += " on the host";
        return d;
    }
    return name;
}

} // namespace

Turn lastTurn(const std::vector<AgentEvent>& events) {
    std::size_t start = 0;
    for (std::size_t i = events.size(); i-- > 0;)
        if (events[i].kind.is<kind::UserText>()) {
            start = i;
            break;
        }

    Turn turn;
    std::set<std::string> seen;
    auto addAction = [&](std::string action) {
        if (seen.insert(action).second) turn.actions.push_back(std::move(action));
    };
    for (std::size_t i = start; i < events.size(); ++i) {
        const AgentEvent::Kind& k = events[i].kind;
        if (auto* user = k.payloadIf<kind::UserText>()) {
            turn.request = user->text;
        } else if (auto* reply = k.payloadIf<kind::AssistantText>()) {
            if (!reply->isPartial) turn.reply = reply->text;
        } else if (auto* call = k.payloadIf<kind::ToolCallCompleted>()) {
            if (auto action = describeAction(*call)) addAction(std::move(*action));
        } else if (auto* change = k.payloadIf<kind::FileChange>()) {
            addAction(std::string(rawValue(change->kind)) + " " + change->path);
        }
    }
    return turn;
}

} // namespace morvane::HeuristicSummary
