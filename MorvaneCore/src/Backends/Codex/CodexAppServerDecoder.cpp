/*
 * Turns one app-server notification into zero or more agent events. decode classifies the method
 * name and hands the parameters to a helper that appends to a shared output list; item
 * notifications are split further by item type and by phase. Unrecognised methods are passed on as
 * Raw events, while those known to carry nothing of use are dropped. The state kept between calls
 * is the set of tool call IDs already announced, so one decoder should see a session's
 * notifications in the order they arrive.
 */
#include "MorvaneCore/Backends/Codex/CodexAppServerDecoder.h"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "MorvaneProtocol/CodexUsage.h"

namespace morvane {

namespace {

using Decoded = CodexAppServerDecoder::Decoded;

// A member counts only when it holds the type asked for; anything else reads as absent.
const std::string* stringMember(const JSONValue& object, std::string_view key) {
    // What is returned points into the object and copies nothing, so it must not be used after the
    // object is gone.
    const JSONValue* member = object[key];
    return member ? member->stringValue() : nullptr;
}

// The fallback stands in for a missing member and for one of the wrong type, but an empty string
// counts as present and is returned as it is.
std::string stringOr(const JSONValue& object, std::string_view key, std::string_view fallback) {
    const std::string* s = stringMember(object, key);
    return s ? *s : std::string(fallback);
}

// A tool item's final status that says it did not do its work: it failed, or the user declined
// it and it never ran.
bool isUnsuccessful(const std::string* status) {
    // A missing status is not a failure, and neither is any other word, such as "completed".
    return status && (*status == "failed" || *status == "declined");
}

std::optional<std::int64_t> intMember(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object[key];
    return member ? member->intValue() : std::nullopt;
}

const JSONArray* arrayMember(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object[key];
    return member ? member->arrayValue() : nullptr;
}

// nothing and unknown differ in effect: the first is recognised and yields no event, the second
// reaches the caller as a Raw event.
enum class Method {
    nothing,
    turnCompleted,
    itemStarted,
    itemCompleted,
    agentMessageDelta,
    reasoningDelta,
    tokenUsage,
    error,
    rateLimits,
    unknown,
};

Method methodOf(std::string_view method) {
    // Built once, on first use. The string_view keys point at literals, which live as long as the
    // program. Mapping a method to nothing silences it; removing its entry makes it come out as
    // Raw.
    static const std::unordered_map<std::string_view, Method> methods{
        {"thread/started", Method::nothing},
        {"turn/started", Method::nothing},
        {"turn/completed", Method::turnCompleted},
        {"item/started", Method::itemStarted},
        {"item/completed", Method::itemCompleted},
        {"item/agentMessage/delta", Method::agentMessageDelta},
        {"item/reasoning/textDelta", Method::reasoningDelta},
        {"item/reasoning/summaryTextDelta", Method::reasoningDelta},
        {"thread/tokenUsage/updated", Method::tokenUsage},
        {"error", Method::error},
        {"item/reasoning/summaryPartAdded", Method::nothing},
        {"item/commandExecution/outputDelta", Method::nothing},
        {"item/commandExecution/terminalInteraction", Method::nothing},
        {"item/fileChange/outputDelta", Method::nothing},
        {"item/fileChange/patchUpdated", Method::nothing},
        {"item/mcpToolCall/progress", Method::nothing},
        {"item/plan/delta", Method::nothing},
        {"item/autoApprovalReview/started", Method::nothing},
        {"item/autoApprovalReview/completed", Method::nothing},
        {"account/rateLimits/updated", Method::rateLimits},
        {"thread/status/changed", Method::nothing},
        {"mcpServer/startupStatus/updated", Method::nothing},
        {"remoteControl/status/changed", Method::nothing},
    };
    const auto found = methods.find(method);
    return found == methods.end() ? Method::unknown : found->second;
}

Decoded textChunk(const JSONValue& params, bool thinking, std::string_view method) {
    TextChunk chunk;
    chunk.messageID = stringOr(params, "itemId", "msg-unknown");
    // "delta" wins over "text" when both are strings. With neither, the chunk is still sent, with
    // empty text.
    if (const std::string* delta = stringMember(params, "delta"))
        chunk.text = *delta;
    else if (const std::string* text = stringMember(params, "text"))
        chunk.text = *text;
    // Marks a fragment; the whole text follows with isPartial false when decodeItem handles the
    // completed item.
    chunk.isPartial = true;
    if (thinking) return {std::string(method), kind::Thinking{std::move(chunk)}};
    return {std::string(method), kind::AssistantText{std::move(chunk)}};
}

void pushRaw(std::vector<Decoded>& out, std::string nativeType, JSONValue native) {
    out.push_back(Decoded{std::move(nativeType), kind::Raw{{std::move(native)}}});
}

// A failed turn gives two events, Error and then TurnCompleted; any other status gives
// TurnCompleted alone. The end of the turn is therefore reported in either case, and the reason
// for a failure comes before it.
void decodeTurnCompleted(const JSONValue& params, std::vector<Decoded>& out) {
    constexpr std::string_view nativeType = "turn/completed";
    const JSONValue* turnMember = params["turn"];
    // The fields are read from "turn" when it is there, and otherwise from the parameters
    // themselves.
    const JSONValue& turn = turnMember ? *turnMember : params;
    const std::string* status = stringMember(turn, "status");
    if (status && *status == "failed") {
        AgentError error;
        const JSONValue* native = turn["error"];
        const std::string* message = native ? stringMember(*native, "message") : nullptr;
        // The error may be an object or a bare string: {"message": "no quota"} and "no quota" both
        // give "no quota". With no text in either form the message is "Turn failed", and the
        // native value is still kept if there was one.
        if (!message && native) message = native->stringValue();
        error.message = message ? *message : std::string("Turn failed");
        if (native) error.native = *native;
        out.push_back({std::string(nativeType), kind::Error{std::move(error)}});
    }
    TurnCompleted completed;
    if (status) completed.stopReason = *status;
    out.push_back({std::string(nativeType), kind::TurnCompleted{std::move(completed)}});
}

void decodeTokenUsage(const JSONValue& params, std::vector<Decoded>& out) {
    const JSONValue* tokenUsage = params["tokenUsage"];
    // Looks for the counts in "tokenUsage", or in the parameters themselves if that is missing,
    // and then steps into "last" if present. Without "last" the outer counts are used as they are.
    const JSONValue* counts = tokenUsage ? tokenUsage : &params;
    // The app server reports the last model call beside the thread's running totals; the
    // last call's numbers are the ones that describe this turn's context.
    if (const JSONValue* last = (*counts)["last"]) counts = last;

    Usage usage;
    // A count that is missing or not an integer stays empty, which keeps "not reported" apart from
    // a reported zero.
    usage.inputTokens = intMember(*counts, "inputTokens");
    usage.cachedInputTokens = intMember(*counts, "cachedInputTokens");
    usage.outputTokens = intMember(*counts, "outputTokens");
    usage.reasoningTokens = intMember(*counts, "reasoningOutputTokens");
    if (usage.inputTokens || usage.cachedInputTokens) {
        const std::int64_t input = usage.inputTokens.value_or(0);
        const std::int64_t cached = usage.cachedInputTokens.value_or(0);
        // Counts come from outside; a sum past the 64-bit range stops at its bound rather than
        // wrapping.
        std::int64_t context = 0;
        // A sum of two signed numbers can overflow only when both have the same sign, so the sign
        // of input alone tells which bound was passed.
        if (__builtin_add_overflow(input, cached, &context))
            context = input > 0 ? std::numeric_limits<std::int64_t>::max()
                                : std::numeric_limits<std::int64_t>::min();
        usage.contextInputTokens = context;
    }
    out.push_back({"thread/tokenUsage/updated", kind::Usage{std::move(usage)}});
}

// The text is looked for in order: the message inside "error", "error" itself as a string, then a
// top-level "message", and last the fixed word "Error". Unlike decodeTurnCompleted, this keeps the
// whole parameters as the native value.
void decodeError(const JSONValue& params, std::vector<Decoded>& out) {
    AgentError error;
    const JSONValue* errorMember = params["error"];
    const std::string* message = errorMember ? stringMember(*errorMember, "message") : nullptr;
    if (!message && errorMember) message = errorMember->stringValue();
    if (!message) message = stringMember(params, "message");
    error.message = message ? *message : std::string("Error");
    const JSONValue* willRetry = params["willRetry"];
    // Recoverable only when willRetry is the boolean true; a missing or non-boolean value reads as
    // false.
    error.recoverable = willRetry ? willRetry->boolValue().value_or(false) : false;
    error.native = params;
    out.push_back({"error", kind::Error{std::move(error)}});
}

// The reasoning item's summary strings, then its content strings, one per line; the item's
// own text only when neither array holds a string.
std::string joinedReasoning(const JSONValue& item) {
    std::string joined;
    // Tracks whether a string was found, not whether joined has text, since an empty string also
    // counts. Summary ["a", "b"] with content ["c"] gives three lines, a, b and c; summary [""]
    // alone gives an empty result and does not fall back to the item's text.
    bool any = false;
    for (std::string_view key : {"summary", "content"}) {
        const JSONArray* parts = arrayMember(item, key);
        if (!parts) continue;
        for (const JSONValue& part : *parts) {
            const std::string* text = part.stringValue();
            if (!text) continue;
            if (any) joined += '\n';
            joined += *text;
            any = true;
        }
    }
    if (any) return joined;
    return stringOr(item, "text", "");
}

// Anything not understood becomes update: no kind, no type, or a type not listed here. A rename
// arrives as an update that also has a move_path, so {"type": "update", "move_path": "b.txt"}
// gives rename, while an add stays an add whatever else it holds.
FileChange::ChangeKind changeKindOf(const JSONValue& change) {
    using ChangeKind = FileChange::ChangeKind;
    const JSONValue* kindMember = change["kind"];
    if (!kindMember) return ChangeKind::update;
    const std::string* type = stringMember(*kindMember, "type");
    if (!type) return ChangeKind::update;
    if (*type == "add") return ChangeKind::add;
    if (*type == "delete") return ChangeKind::remove;
    if (*type == "update" && stringMember(*kindMember, "move_path")) return ChangeKind::rename;
    return ChangeKind::update;
}

void decodeFileChanges(const JSONValue& item, std::vector<Decoded>& out) {
    const std::string* status = stringMember(item, "status");
    // Only a change that was carried out is reported; one that failed, was declined or has no
    // status gives no events.
    if (!status || *status != "completed") return;
    const JSONArray* changes = arrayMember(item, "changes");
    if (!changes) return;
    const std::string* id = stringMember(item, "id");
    // One event for each path: an item that touches three files gives three events with the same
    // toolCallID. An entry without a path is skipped and the rest still count.
    for (const JSONValue& change : *changes) {
        const std::string* path = stringMember(change, "path");
        if (!path) continue;
        FileChange fileChange;
        fileChange.path = *path;
        fileChange.kind = changeKindOf(change);
        if (id) fileChange.toolCallID = *id;
        out.push_back({"item/fileChange", kind::FileChange{std::move(fileChange)}});
    }
}

} // namespace

std::vector<Decoded> CodexAppServerDecoder::decode(std::string_view method, const JSONValue& params) {
    return decode(method, params, Date::now());
}

// The time is a parameter so that a caller can fix it; only the rate-limit case uses it.
std::vector<Decoded> CodexAppServerDecoder::decode(std::string_view method, const JSONValue& params,
                                                   Date now) {
    std::vector<Decoded> out;
    switch (methodOf(method)) {
    case Method::nothing:
        break;
    case Method::turnCompleted:
        decodeTurnCompleted(params, out);
        break;
    case Method::itemStarted:
        decodeItem(method, params, Phase::started, out);
        break;
    case Method::itemCompleted:
        decodeItem(method, params, Phase::completed, out);
        break;
    case Method::agentMessageDelta:
        out.push_back(textChunk(params, false, method));
        break;
    case Method::reasoningDelta:
        out.push_back(textChunk(params, true, method));
        break;
    case Method::tokenUsage:
        decodeTokenUsage(params, out);
        break;
    case Method::error:
        decodeError(params, out);
        break;
    case Method::rateLimits:
        // Parameters that do not parse as rate limits are dropped without an event, not passed on
        // as Raw.
        if (std::optional<CodexUsage> usage = CodexUsage::fromRateLimitsNotification(params, now))
            out.push_back({std::string(method), kind::CodexUsage{std::move(*usage)}});
        break;
    case Method::unknown:
        pushRaw(out, std::string(method), params);
        break;
    }
    return out;
}

void CodexAppServerDecoder::decodeItem(std::string_view method, const JSONValue& params, Phase phase,
                                       std::vector<Decoded>& out) {
    const JSONValue* item = params["item"];
    if (!item) {
        // With no item to show, the Raw event carries the method name as its content.
        pushRaw(out, std::string(method), JSONValue(method));
        return;
    }
    const std::string* typeMember = stringMember(*item, "type");
    if (!typeMember) {
        pushRaw(out, std::string(method), *item);
        return;
    }
    const std::string_view type = *typeMember;

    if (type == "agentMessage") {
        // An item's start is ignored here, and the full text is reported once, when the item
        // completes. Fragments sent before that come through the delta notifications.
        if (phase != Phase::completed) return;
        TextChunk chunk{stringOr(*item, "id", "msg-unknown"), stringOr(*item, "text", ""), false};
        out.push_back({"item/agentMessage", kind::AssistantText{std::move(chunk)}});
    } else if (type == "reasoning") {
        if (phase != Phase::completed) return;
        TextChunk chunk{stringOr(*item, "id", "msg-unknown"), joinedReasoning(*item), false};
        out.push_back({"item/reasoning", kind::Thinking{std::move(chunk)}});
    } else if (type == "commandExecution" || type == "mcpToolCall" || type == "webSearch") {
        decodeToolItem(*item, type, phase, out);
    } else if (type == "fileChange") {
        if (phase == Phase::completed) decodeFileChanges(*item, out);
    } else if (type == "userMessage") {
        // The user's own turn, which the session already holds.
    } else if (phase == Phase::completed) {
        // An item of an unlisted type is reported at completion only, so that it does not appear
        // twice. A type "example" comes out under the name "item/example".
        pushRaw(out, "item/" + std::string(type), *item);
    }
}

// Builds the call, and for a completed item also its result, and then decides which events are
// due. The call is rebuilt in full from the item in each phase, so a completion does not depend on
// anything stored from the start except the ID.
void CodexAppServerDecoder::decodeToolItem(const JSONValue& item, std::string_view type, Phase phase,
                                           std::vector<Decoded>& out) {
    const std::string nativeType = "item/" + std::string(type);
    ToolCall call;
    std::optional<ToolResult> result;

    if (type == "commandExecution") {
        call.toolCallID = stringOr(item, "id", "cmd-unknown");
        call.name = "Bash";
        JSONObject input{{"command", JSONValue(stringOr(item, "command", ""))}};
        if (const std::string* cwd = stringMember(item, "cwd")) input.set("cwd", JSONValue(*cwd));
        call.input = JSONValue(std::move(input));
        if (phase == Phase::completed) {
            const JSONValue* output = item["aggregatedOutput"];
            // Either sign of failure is enough. Exit code 0 with status "failed" is a failure, and
            // so is "declined" with no exit code; a missing exit code with status "completed" is a
            // success.
            const std::optional<std::int64_t> exitCode = intMember(item, "exitCode");
            const std::string* status = stringMember(item, "status");
            // A command the user declined never ran: the agent must not read it as done.
            const bool failed = (exitCode && *exitCode != 0) || isUnsuccessful(status);
            result = ToolResult{call.toolCallID, output ? *output : JSONValue(""), failed};
        }
    } else if (type == "mcpToolCall") {
        call.toolCallID = stringOr(item, "id", "mcp-unknown");
        // Server "docs" and tool "search" give "mcp__docs__search".
        call.name = "mcp__" + stringOr(item, "server", "server") + "__" + stringOr(item, "tool", "tool");
        const JSONValue* arguments = item["arguments"];
        call.input = arguments ? *arguments : JSONValue(JSONObject{});
        if (phase == Phase::completed) {
            const JSONValue* content = item["result"];
            const std::string* status = stringMember(item, "status");
            // A missing result becomes JSON null here, whereas a command without output gets an
            // empty string.
            result =
                ToolResult{call.toolCallID, content ? *content : JSONValue(nullptr), isUnsuccessful(status)};
        }
    } else {
        // Only webSearch gets here, since decodeItem admits just three types. It sets no result,
        // so its completion produces no ToolResult event.
        call.toolCallID = stringOr(item, "id", "web-unknown");
        call.name = "WebSearch";
        call.input = JSONValue::object({{"query", JSONValue(stringOr(item, "query", ""))}});
    }

    // second is true only the first time an ID is seen. A start followed by a completion gives
    // ToolCallStarted, then ToolCallCompleted; a completion whose start never came gives both at
    // once, so that a call is never completed without having been announced. A repeated start
    // gives nothing.
    const bool isNew = startedToolCallIDs_.insert(call.toolCallID).second;
    if (phase == Phase::started) {
        if (isNew) out.push_back({nativeType, kind::ToolCallStarted{std::move(call)}});
        return;
    }
    // Copied here, because the next line still needs the call and moves it.
    if (isNew) out.push_back({nativeType, kind::ToolCallStarted{call}});
    out.push_back({nativeType, kind::ToolCallCompleted{std::move(call)}});
    if (result) out.push_back({nativeType, kind::ToolResult{std::move(*result)}});
}

// Works apart from decode and touches no decoder state, so calling it does not affect which tool
// calls count as started. It reads the paths whatever the item's status, so they are available
// before the change is carried out, when decodeFileChanges would still report nothing.
std::optional<CodexAppServerDecoder::FileChangeItemPaths>
CodexAppServerDecoder::fileChangeItemPaths(std::string_view method, const JSONValue& params) {
    if (method != "item/started" && method != "item/updated" && method != "item/completed")
        return std::nullopt;
    const JSONValue* item = params["item"];
    if (!item) return std::nullopt;
    const std::string* type = stringMember(*item, "type");
    const std::string* id = stringMember(*item, "id");
    if (!type || *type != "fileChange" || !id) return std::nullopt;
    FileChangeItemPaths found{*id, {}};
    if (const JSONArray* changes = arrayMember(*item, "changes"))
        for (const JSONValue& change : *changes)
            if (const std::string* path = stringMember(change, "path")) found.paths.push_back(*path);
    // An item without a single usable path is treated as no match, so a returned value has at
    // least one path. Duplicates are kept, in the order they were listed.
    if (found.paths.empty()) return std::nullopt;
    return found;
}

} // namespace morvane
