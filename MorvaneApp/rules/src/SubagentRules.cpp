/*
 * Reads a subagent's tool call and its result to give the label, state and report that a
 * transcript shows. A result may hold plain text or a JSON envelope with "ok" or "denied" flags,
 * and both runState and report go through the same envelope parser, so they agree on what counts
 * as one. A missing result means that the subagent is still running.
 */
#include "MorvaneAppRules/SubagentRules.h"

#include <exception>

#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

std::string_view subagentChipText(SubagentRunState state) {
    switch (state) {
    case SubagentRunState::running:
        return "Working";
    case SubagentRunState::done:
        return "Done";
    case SubagentRunState::failed:
        return "Failed";
    }
    return "Working";
}

std::optional<std::string_view> subagentGlyphSymbol(SubagentRunState state) {
    switch (state) {
    case SubagentRunState::running:
        return std::nullopt;
    case SubagentRunState::done:
        return "checkmark.circle.fill";
    case SubagentRunState::failed:
        return "xmark.octagon.fill";
    }
    return std::nullopt;
}

namespace Subagent {

namespace {

// Treats a missing member, one that is not a string and a blank string alike, which lets taskLabel
// move on to its next key.
std::optional<std::string> trimmedString(const ToolCall& call, std::string_view key) {
    const JSONValue* member = call.input[key];
    if (!member || !member->stringValue()) return std::nullopt;
    std::string value = text::trimmed(*member->stringValue());
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<bool> boolMember(const JSONObject& object, std::string_view key) {
    const JSONValue* member = object.find(key);
    return member ? member->boolValue() : std::nullopt;
}

std::string resultTextOf(const ToolResult* result) {
    return result ? TranscriptDisplay::resultText(result->content) : std::string();
}

} // namespace

bool isSubagentTool(std::string_view toolName) {
    return toolName == "Task" || toolName == "Agent" ||
           toolName == MCPToolNames::qualifiedOrchestraSubagentToolName;
}

std::string taskLabel(const ToolCall& call) {
    for (std::string_view key : {"task", "description", "prompt"})
        if (auto label = trimmedString(call, key)) return *label;
    return std::string(fallbackTaskLabel);
}

std::optional<std::string> type(const ToolCall& call) {
    return trimmedString(call, "subagent_type");
}

// Prose fails to parse, and other JSON lacks both keys, so either is left to be shown as ordinary
// text. Parse errors end here and do not reach the caller.
std::optional<JSONObject> workerEnvelope(std::string_view text) {
    JSONValue parsed;
    try {
        parsed = JSONValue::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const JSONObject* object = parsed.objectValue();
    if (!object || !(object->contains("ok") || object->contains("denied"))) return std::nullopt;
    // Copied out, because `object` points into `parsed`, which is gone after the return.
    return *object;
}

bool workerFailed(const ToolResult& result) {
    std::optional<JSONObject> envelope = workerEnvelope(TranscriptDisplay::resultText(result.content));
    if (!envelope) return false;
    // A denial outranks "ok". If neither flag holds a boolean, the envelope reports no failure.
    if (boolMember(*envelope, "denied") == true) return true;
    if (std::optional<bool> ok = boolMember(*envelope, "ok")) return !*ok;
    return false;
}

// The text comes from "output" on success and from "message" on failure or denial:
// {"ok":false,"message":"no"} gives "no". Nullopt means there is no envelope with a usable flag,
// while an empty string means the envelope lacks the text itself.
std::optional<std::string> workerText(std::string_view text) {
    std::optional<JSONObject> envelope = workerEnvelope(text);
    if (!envelope) return std::nullopt;
    std::string_view key;
    if (boolMember(*envelope, "denied") == true) {
        key = "message";
    } else if (std::optional<bool> ok = boolMember(*envelope, "ok")) {
        key = *ok ? "output" : "message";
    } else {
        return std::nullopt;
    }
    const JSONValue* member = envelope->find(key);
    if (member && member->stringValue()) return *member->stringValue();
    return std::string();
}

SubagentRunState runState(const ToolResult* result) {
    if (!result) return SubagentRunState::running;
    // Both tests are needed, since the envelope can report a failure in a result that is not
    // marked as an error.
    if (result->isError || workerFailed(*result)) return SubagentRunState::failed;
    return SubagentRunState::done;
}

std::optional<std::string> report(const ToolResult* result) {
    if (!result) return std::nullopt;
    std::string text = resultTextOf(result);
    // An empty worker text falls through to the raw result, so an envelope without a message is
    // shown as its JSON instead of as nothing.
    if (std::optional<std::string> worker = workerText(text); worker && !worker->empty()) return worker;
    if (!text.empty()) return text;
    return std::nullopt;
}

// Children are enough by themselves, so a call that has no result yet can already be opened.
bool expandable(const ToolResult* result, std::size_t childCount) {
    return childCount > 0 || (result && ToolCallDisplay::resultHasText(result->content));
}

} // namespace Subagent

namespace RevealMore {

// The first text counts what the next step reveals, the second what is hidden before it. If step
// were 10, 25 remaining chats would read "Show 10 more chats" and "· 25 remaining"; a single one
// drops the "s".
Label label(std::size_t remaining, std::string_view noun) {
    const std::size_t more = remaining < step ? remaining : step;
    std::string moreText = "Show " + std::to_string(more) + " more " + std::string(noun);
    if (more != 1) moreText += "s";
    return {std::move(moreText), "· " + std::to_string(remaining) + " remaining"};
}

} // namespace RevealMore

} // namespace morvane
