#include "MorvaneCore/Backends/Codex/CodexExecDecoder.h"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

using ExecDecoded = CodexExecDecoder::Decoded;

// A member counts only when it holds the type asked for; anything else reads as absent.
const std::string* execString(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object[key];
    return member ? member->stringValue() : nullptr;
}

std::string execStringOr(const JSONValue& object, std::string_view key, std::string_view fallback) {
    const std::string* s = execString(object, key);
    return s ? *s : std::string(fallback);
}

std::optional<std::int64_t> execInt(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object[key];
    return member ? member->intValue() : std::nullopt;
}

bool execFailed(const JSONValue& item) {
    const std::string* status = execString(item, "status");
    return status && *status == "failed";
}

ExecDecoded execRaw(std::optional<std::string> nativeType, JSONValue native) {
    return {std::move(nativeType), kind::Raw{Raw{std::move(native)}}};
}

ExecDecoded execError(std::string nativeType, const JSONValue& payload) {
    std::string message = "Error";
    if (const std::string* text = execString(payload, "message"))
        message = *text;
    else if (const std::string* text = execString(payload, "error"))
        message = *text;
    return {std::move(nativeType),
            kind::Error{AgentError{.recoverable = false, .message = std::move(message), .native = payload}}};
}

// A sum past the 64-bit range stops at its bound rather than wrapping into a negative count.
std::int64_t execSaturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

Usage execUsage(const JSONValue& usage) {
    Usage out;
    out.inputTokens = execInt(usage, "input_tokens");
    out.cachedInputTokens = execInt(usage, "cached_input_tokens");
    out.outputTokens = execInt(usage, "output_tokens");
    out.reasoningTokens = execInt(usage, "reasoning_output_tokens");
    if (out.inputTokens)
        out.contextInputTokens = execSaturatingSum(*out.inputTokens, out.cachedInputTokens.value_or(0));
    else
        out.contextInputTokens = out.cachedInputTokens;
    return out;
}

enum class ExecLineType {
    threadStarted,
    nothing,
    turnCompleted,
    turnFailed,
    itemStarted,
    itemUpdated,
    itemCompleted,
    error
};

std::optional<ExecLineType> execLineTypeOf(std::string_view type) {
    static const std::unordered_map<std::string_view, ExecLineType> types{
        {"thread.started", ExecLineType::threadStarted}, {"turn.started", ExecLineType::nothing},
        {"turn.completed", ExecLineType::turnCompleted}, {"turn.failed", ExecLineType::turnFailed},
        {"item.started", ExecLineType::itemStarted},     {"item.updated", ExecLineType::itemUpdated},
        {"item.completed", ExecLineType::itemCompleted}, {"error", ExecLineType::error},
    };
    auto found = types.find(type);
    if (found == types.end()) return std::nullopt;
    return found->second;
}

enum class ExecItemType { agentMessage, reasoning, command, mcp, fileChange, webSearch, error };

std::optional<ExecItemType> execItemTypeOf(std::string_view type) {
    static const std::unordered_map<std::string_view, ExecItemType> types{
        {"agent_message", ExecItemType::agentMessage},
        {"reasoning", ExecItemType::reasoning},
        {"command_execution", ExecItemType::command},
        {"mcp_tool_call", ExecItemType::mcp},
        {"file_change", ExecItemType::fileChange},
        {"web_search", ExecItemType::webSearch},
        {"error", ExecItemType::error},
    };
    auto found = types.find(type);
    if (found == types.end()) return std::nullopt;
    return found->second;
}

FileChange::ChangeKind execChangeKind(const JSONValue& change) {
    const std::string* kind = execString(change, "kind");
    if (kind && *kind == "add") return FileChange::ChangeKind::add;
    if (kind && *kind == "delete") return FileChange::ChangeKind::remove;
    return FileChange::ChangeKind::update;
}

} // namespace

std::vector<ExecDecoded> CodexExecDecoder::decode(std::string_view line) {
    std::vector<ExecDecoded> out;
    if (line.empty()) return out;
    JSONValue value;
    try {
        value = JSONValue::parse(line);
    } catch (const std::exception&) {
        // Not JSON: kept as the text it was, below.
    }
    if (!value.objectValue()) {
        out.push_back(execRaw(std::nullopt, JSONValue(text::repairedUTF8(line))));
        return out;
    }
    const std::string* type = execString(value, "type");
    if (!type) {
        out.push_back(execRaw(std::nullopt, std::move(value)));
        return out;
    }
    const std::optional<ExecLineType> lineType = execLineTypeOf(*type);
    if (!lineType) {
        out.push_back(execRaw(*type, std::move(value)));
        return out;
    }
    switch (*lineType) {
    case ExecLineType::threadStarted:
        out.push_back({"thread.started", kind::SessionStarted{SessionStarted{
                                             .backendSessionID = execStringOr(value, "thread_id", ""),
                                             .model = "",
                                             .cwd = "",
                                             .toolNames = {}}}});
        break;
    case ExecLineType::nothing:
        break;
    case ExecLineType::turnCompleted:
        if (const JSONValue* usage = value["usage"])
            out.push_back({"turn.completed", kind::Usage{execUsage(*usage)}});
        out.push_back({"turn.completed", kind::TurnCompleted{TurnCompleted{.stopReason = "completed"}}});
        break;
    case ExecLineType::turnFailed: {
        const JSONValue* error = value["error"];
        out.push_back(execError("turn.failed", error ? *error : value));
        break;
    }
    case ExecLineType::itemStarted:
        decodeItem(value["item"], Phase::started, out);
        break;
    case ExecLineType::itemUpdated:
        decodeItem(value["item"], Phase::updated, out);
        break;
    case ExecLineType::itemCompleted:
        decodeItem(value["item"], Phase::completed, out);
        break;
    case ExecLineType::error:
        out.push_back(execError("error", value));
        break;
    }
    return out;
}

bool CodexExecDecoder::announce(const ToolCall& call, const std::string& nativeType,
                                std::vector<ExecDecoded>& out) {
    if (!startedToolCallIDs_.insert(call.toolCallID).second) return false;
    out.push_back({nativeType, kind::ToolCallStarted{call}});
    return true;
}

void CodexExecDecoder::decodeItem(const JSONValue* itemValue, Phase phase, std::vector<ExecDecoded>& out) {
    if (!itemValue) return;
    const JSONValue& item = *itemValue;
    const std::string* type = execString(item, "type");
    if (!type) {
        out.push_back(execRaw("item", item));
        return;
    }
    const std::string nativeType = "item/" + *type;
    const std::optional<ExecItemType> itemType = execItemTypeOf(*type);
    const bool completed = phase == Phase::completed;
    if (!itemType) {
        if (completed) out.push_back(execRaw(nativeType, item));
        return;
    }
    switch (*itemType) {
    case ExecItemType::agentMessage:
    case ExecItemType::reasoning: {
        if (!completed) return;
        TextChunk chunk{.messageID = execStringOr(item, "id", "msg-unknown"),
                        .text = execStringOr(item, "text", ""),
                        .isPartial = false};
        if (*itemType == ExecItemType::agentMessage)
            out.push_back({nativeType, kind::AssistantText{std::move(chunk)}});
        else
            out.push_back({nativeType, kind::Thinking{std::move(chunk)}});
        return;
    }
    case ExecItemType::command: {
        ToolCall call{.toolCallID = execStringOr(item, "id", "cmd-unknown"),
                      .name = "Bash",
                      .input = JSONValue::object({{"command", execStringOr(item, "command", "")}})};
        announce(call, nativeType, out);
        if (!completed) return;
        const JSONValue* output = item["aggregated_output"];
        const std::optional<std::int64_t> exitCode = execInt(item, "exit_code");
        const bool isError = (exitCode && *exitCode != 0) || execFailed(item);
        std::string id = call.toolCallID;
        out.push_back({nativeType, kind::ToolCallCompleted{std::move(call)}});
        out.push_back({nativeType, kind::ToolResult{ToolResult{.toolCallID = std::move(id),
                                                               .content = output ? *output : JSONValue(""),
                                                               .isError = isError}}});
        return;
    }
    case ExecItemType::mcp: {
        const JSONValue* arguments = item["arguments"];
        ToolCall call{.toolCallID = execStringOr(item, "id", "mcp-unknown"),
                      .name = "mcp__" + execStringOr(item, "server", "server") + "__" +
                              execStringOr(item, "tool", "tool"),
                      .input = arguments ? *arguments : JSONValue(JSONObject())};
        announce(call, nativeType, out);
        if (!completed) return;
        const JSONValue* result = item["result"];
        std::string id = call.toolCallID;
        out.push_back({nativeType, kind::ToolCallCompleted{std::move(call)}});
        out.push_back(
            {nativeType, kind::ToolResult{ToolResult{.toolCallID = std::move(id),
                                                     .content = result ? *result : JSONValue(nullptr),
                                                     .isError = execFailed(item)}}});
        return;
    }
    case ExecItemType::webSearch: {
        ToolCall call{.toolCallID = execStringOr(item, "id", "web-unknown"),
                      .name = "WebSearch",
                      .input = JSONValue::object({{"query", execStringOr(item, "query", "")}})};
        if (!completed) {
            announce(call, nativeType, out);
            return;
        }
        out.push_back({nativeType, kind::ToolCallCompleted{std::move(call)}});
        return;
    }
    case ExecItemType::fileChange: {
        if (!completed || execFailed(item)) return;
        const JSONValue* changes = item["changes"];
        const JSONArray* list = changes ? changes->arrayValue() : nullptr;
        if (!list) return;
        std::optional<std::string> toolCallID;
        if (const std::string* id = execString(item, "id")) toolCallID = *id;
        for (const JSONValue& change : *list) {
            const std::string* path = execString(change, "path");
            if (!path) continue;
            out.push_back(
                {nativeType, kind::FileChange{FileChange{
                                 .path = *path, .kind = execChangeKind(change), .toolCallID = toolCallID}}});
        }
        return;
    }
    case ExecItemType::error:
        if (completed) out.push_back(execError(nativeType, item));
        return;
    }
}

} // namespace morvane
