/*
 * Turns one line of Codex's JSON output into zero or more typed values, each paired with the
 * native type name it came from. A line is parsed, sorted by its "type" string and, for item
 * lines, handed on with a phase of started, updated or completed, which decides how much of the
 * item is reported. What cannot be recognised is mostly kept as a Raw value rather than dropped.
 * The set of announced tool call IDs outlives a single line, so lines must reach the same decoder
 * in the order they arrived for a start to be reported once and ahead of its end.
 */
#include "MorvaneCore/Backends/Codex/CodexExecDecoder.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

using ExecDecoded = CodexExecDecoder::Decoded;

// A member counts only when it holds the type asked for; anything else reads as absent.
const std::string* execString(const JSONValue& object, std::string_view key) {
    // The returned pointer reaches into the object, so it is good only while that object lives and
    // the member is not changed or moved from.
    const JSONValue* member = object[key];
    return member ? member->stringValue() : nullptr;
}

// Returns a copy, so the source can be used again afterwards; execTakeStringOr is the variant that
// empties it.
std::string execStringOr(const JSONValue& object, std::string_view key, std::string_view fallback) {
    const std::string* s = execString(object, key);
    return s ? *s : std::string(fallback);
}

// A member of the value the decoder parsed itself, whose parts it takes rather than copies.
// JSONObject has no lookup for change; the value is the decoder's own, never a const one.
JSONValue* execOwnMember(JSONValue& object, std::string_view key) {
    return const_cast<JSONValue*>(object[key]);
}

// After a successful take the member is still present and still a string, but its content is
// unspecified. Take each key at most once, and finish any other reading of that key first.
std::string execTakeStringOr(JSONValue& object, std::string_view key, std::string_view fallback) {
    JSONValue* member = execOwnMember(object, key);
    if (!member || !member->stringValue()) return std::string(fallback);
    return std::move(*const_cast<std::string*>(member->stringValue()));
}

std::optional<std::int64_t> execInt(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object[key];
    return member ? member->intValue() : std::nullopt;
}

// A missing or non-string status is not a failure; only the exact text "failed" is.
bool execFailed(const JSONValue& item) {
    const std::string* status = execString(item, "status");
    return status && *status == "failed";
}

// The native type is empty when the line had none to give, as with text that is not a JSON object.
ExecDecoded execRaw(std::optional<std::string> nativeType, JSONValue native) {
    return {std::move(nativeType), kind::Raw{Raw{std::move(native)}}};
}

// The message comes from "message", then from "error", and is "Error" if neither is a string. An
// empty string counts as found, so it is not replaced. The payload is copied whole into native,
// which keeps details the message leaves out.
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
    // Two numbers can overflow only when they share a sign, so the sign of b alone tells which
    // bound was passed: the maximum plus 1 gives the maximum, the minimum plus -1 gives the
    // minimum.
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
    // Input 100 with cached 40 gives 140, and input 100 with no cached count gives 100. With no
    // input count the cached one stands alone, and if both are absent the field stays unset, so
    // unknown is not mistaken for zero.
    if (out.inputTokens)
        out.contextInputTokens = execSaturatingSum(*out.inputTokens, out.cachedInputTokens.value_or(0));
    else
        out.contextInputTokens = out.cachedInputTokens;
    return out;
}

// The value "nothing" marks a line type that is known and yields no values. It differs from an
// empty lookup result, which makes decode keep the line as Raw.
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

// Few enough names that a scan beats hashing the line's type; most fail on their length.
std::optional<ExecLineType> execLineTypeOf(std::string_view type) {
    static constexpr std::pair<std::string_view, ExecLineType> types[] = {
        {"item.completed", ExecLineType::itemCompleted}, {"item.started", ExecLineType::itemStarted},
        {"item.updated", ExecLineType::itemUpdated},     {"turn.completed", ExecLineType::turnCompleted},
        {"turn.started", ExecLineType::nothing},         {"thread.started", ExecLineType::threadStarted},
        {"turn.failed", ExecLineType::turnFailed},       {"error", ExecLineType::error},
    };
    for (const auto& [name, lineType] : types)
        if (name == type) return lineType;
    return std::nullopt;
}

enum class ExecItemType { agentMessage, reasoning, command, mcp, fileChange, webSearch, error };

// An item type the decoder knows, with the native type its values carry ("item/" and the type),
// spelled out once rather than joined for every line.
struct ExecItemKind {
    ExecItemType type;
    std::string_view nativeType;
};

// The views in the result point at string literals, so they stay valid after the call and do not
// depend on the argument.
std::optional<ExecItemKind> execItemTypeOf(std::string_view type) {
    static constexpr std::pair<std::string_view, ExecItemKind> types[] = {
        {"agent_message", {ExecItemType::agentMessage, "item/agent_message"}},
        {"command_execution", {ExecItemType::command, "item/command_execution"}},
        {"file_change", {ExecItemType::fileChange, "item/file_change"}},
        {"reasoning", {ExecItemType::reasoning, "item/reasoning"}},
        {"mcp_tool_call", {ExecItemType::mcp, "item/mcp_tool_call"}},
        {"web_search", {ExecItemType::webSearch, "item/web_search"}},
        {"error", {ExecItemType::error, "item/error"}},
    };
    for (const auto& [name, itemKind] : types)
        if (name == type) return itemKind;
    return std::nullopt;
}

// Update is also the answer for a missing, non-string or unfamiliar kind, so a change with a path
// is still reported.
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
    // A parse failure must not escape: value then keeps its default state and the object test
    // below sends the line down the raw path.
    try {
        value = JSONValue::parse(line);
    } catch (const std::exception&) {
        // Not JSON: kept as the text it was, below.
    }
    // Valid JSON that is not an object, such as 42 or [1], also ends here and is kept as the
    // line's text, not as the parsed value.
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
    // Most lines give one to three values (three: a command first seen completed, with its
    // start, its end and its result); room for them at once spares the vector's regrowth.
    if (*lineType != ExecLineType::nothing) out.reserve(3);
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
        // Usage goes out ahead of the completion, so a consumer that stops at TurnCompleted has
        // already seen the counts. Without a "usage" member only the completion is sent.
        if (const JSONValue* usage = value["usage"])
            out.push_back({"turn.completed", kind::Usage{execUsage(*usage)}});
        out.push_back({"turn.completed", kind::TurnCompleted{TurnCompleted{.stopReason = "completed"}}});
        break;
    case ExecLineType::turnFailed: {
        const JSONValue* error = value["error"];
        // Without an "error" member the whole line is the payload, so a message at its top level
        // is still found.
        out.push_back(execError("turn.failed", error ? *error : value));
        break;
    }
    case ExecLineType::itemStarted:
        // A line with no "item" passes null here, and decodeItem then adds nothing.
        decodeItem(execOwnMember(value, "item"), Phase::started, out);
        break;
    case ExecLineType::itemUpdated:
        decodeItem(execOwnMember(value, "item"), Phase::updated, out);
        break;
    case ExecLineType::itemCompleted:
        decodeItem(execOwnMember(value, "item"), Phase::completed, out);
        break;
    case ExecLineType::error:
        out.push_back(execError("error", value));
        break;
    }
    return out;
}

// Adds a start only the first time an ID is seen, relying on insert to report whether the ID was
// new. The call is copied into the start, which leaves callers free to move their own into the
// completion.
bool CodexExecDecoder::announce(const ToolCall& call, const std::string& nativeType,
                                std::vector<ExecDecoded>& out) {
    if (!startedToolCallIDs_.insert(call.toolCallID).second) return false;
    out.push_back({nativeType, kind::ToolCallStarted{call}});
    return true;
}

// The item is not const because some branches move strings and output out of it. Raw and error
// values copy it instead, and do so before anything has been taken.
void CodexExecDecoder::decodeItem(JSONValue* itemValue, Phase phase, std::vector<ExecDecoded>& out) {
    if (!itemValue) return;
    JSONValue& item = *itemValue;
    const std::string* type = execString(item, "type");
    if (!type) {
        out.push_back(execRaw("item", item));
        return;
    }
    const std::optional<ExecItemKind> itemKind = execItemTypeOf(*type);
    const bool completed = phase == Phase::completed;
    if (!itemKind) {
        // An unknown item is kept once, at its completion, so its started and updated lines do not
        // repeat it. An item with no type at all, above, is kept in every phase.
        if (completed) out.push_back(execRaw("item/" + *type, item));
        return;
    }
    const std::string nativeType(itemKind->nativeType);
    const ExecItemType itemType = itemKind->type;
    switch (itemType) {
    case ExecItemType::agentMessage:
    case ExecItemType::reasoning: {
        // Text is reported only when whole, which is why the chunk is never marked partial.
        if (!completed) return;
        TextChunk chunk{.messageID = execTakeStringOr(item, "id", "msg-unknown"),
                        .text = execTakeStringOr(item, "text", ""),
                        .isPartial = false};
        if (itemType == ExecItemType::agentMessage)
            out.push_back({nativeType, kind::AssistantText{std::move(chunk)}});
        else
            out.push_back({nativeType, kind::Thinking{std::move(chunk)}});
        return;
    }
    case ExecItemType::command: {
        // The ID and command are moved out here, so later steps must read them from call and not
        // from item.
        ToolCall call{.toolCallID = execTakeStringOr(item, "id", "cmd-unknown"),
                      .name = "Bash",
                      .input = JSONValue::object({{"command", execTakeStringOr(item, "command", "")}})};
        announce(call, nativeType, out);
        if (!completed) return;
        JSONValue* output = execOwnMember(item, "aggregated_output");
        const std::optional<std::int64_t> exitCode = execInt(item, "exit_code");
        // Either sign is enough: exit code 2 is an error whatever the status says, and exit code 0
        // with status "failed" is one too. With no exit code the status decides alone.
        const bool isError = (exitCode && *exitCode != 0) || execFailed(item);
        // The ID is copied before call is moved into the completion, because the result that
        // follows needs it to refer to the same call.
        std::string id = call.toolCallID;
        out.push_back({nativeType, kind::ToolCallCompleted{std::move(call)}});
        out.push_back(
            {nativeType, kind::ToolResult{ToolResult{.toolCallID = std::move(id),
                                                     .content = output ? std::move(*output) : JSONValue(""),
                                                     .isError = isError}}});
        return;
    }
    case ExecItemType::mcp: {
        const JSONValue* arguments = item["arguments"];
        // Server "docs" and tool "search" give the name "mcp__docs__search". Absent arguments
        // become an empty object, so the input is present either way.
        ToolCall call{.toolCallID = execStringOr(item, "id", "mcp-unknown"),
                      .name = "mcp__" + execStringOr(item, "server", "server") + "__" +
                              execStringOr(item, "tool", "tool"),
                      .input = arguments ? *arguments : JSONValue(JSONObject())};
        announce(call, nativeType, out);
        if (!completed) return;
        // A missing result is sent as JSON null, where a command with no output sends an empty
        // string.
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
        // Started and updated lines for one search share its ID, so announce lets just the first
        // through.
        if (!completed) {
            announce(call, nativeType, out);
            return;
        }
        out.push_back({nativeType, kind::ToolCallCompleted{std::move(call)}});
        return;
    }
    case ExecItemType::fileChange: {
        // Changes are reported only once they have been applied: a failed item gives no values,
        // not even an error.
        if (!completed || execFailed(item)) return;
        const JSONValue* changes = item["changes"];
        const JSONArray* list = changes ? changes->arrayValue() : nullptr;
        if (!list) return;
        std::optional<std::string> toolCallID;
        if (const std::string* id = execString(item, "id")) toolCallID = *id;
        for (const JSONValue& change : *list) {
            const std::string* path = execString(change, "path");
            // An entry with no path is skipped alone: three changes with one lacking a path give
            // two values.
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
