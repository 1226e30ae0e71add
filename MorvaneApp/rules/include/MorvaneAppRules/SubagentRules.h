#pragma once

// What a subagent call shows: its task and kind from the call's input, its run state and report
// from its result (a worker's JSON envelope when the result holds one), and how much of its own
// activity is listed. Pure functions; input of any shape gives a fallback, never an error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

enum class SubagentRunState { running, done, failed };

// The chip's word: "Working", "Done", "Failed".
std::string_view subagentChipText(SubagentRunState state);
// The glyph's symbol; none for `running`, which spins instead.
std::optional<std::string_view> subagentGlyphSymbol(SubagentRunState state);

namespace Subagent {

inline constexpr std::string_view fallbackTaskLabel = "Subagent task";

// The tool names that start a subagent: the agent's own "Task" and "Agent", and the engine's
// worker tool.
bool isSubagentTool(std::string_view toolName);

// The first of the input's "task", "description" and "prompt" that is a string not blank once
// trimmed, trimmed; else "Subagent task".
std::string taskLabel(const ToolCall& call);
// The trimmed "subagent_type" string, unless missing, not a string or blank.
std::optional<std::string> type(const ToolCall& call);

// The text as a JSON object holding "ok" or "denied" (of any type); none for anything else.
std::optional<JSONObject> workerEnvelope(std::string_view text);
// The envelope of the result's text says the worker was denied ("denied" true) or failed ("ok"
// false). The result's own error flag is not read.
bool workerFailed(const ToolResult& result);
// The worker's own words: "message" when denied or not ok, "output" when ok; empty when that
// member is not a string; none without an envelope or a boolean "ok".
std::optional<std::string> workerText(std::string_view text);

// Running without a result; failed when the result is an error or the worker failed; else done.
SubagentRunState runState(const ToolResult* result);
// The worker's text when not empty, else the result's text when not empty, else none.
std::optional<std::string> report(const ToolResult* result);
// Whether there is anything to open onto: child items, or a result with text.
bool expandable(const ToolResult* result, std::size_t childCount);

} // namespace Subagent

// A list inside a card that shows 40 entries and 40 more per use of its reveal control.
namespace RevealMore {

inline constexpr std::size_t step = 40;

// Entries shown of `total` while `shown` are asked for.
inline std::size_t shownCount(std::size_t total, std::size_t shown) {
    return total < shown ? total : shown;
}

struct Label {
    std::string more;      // "Show 40 more steps"
    std::string remaining; // "· 55 remaining"
};
// The control's texts for `remaining` hidden entries; `noun` is the singular ("step", "call").
Label label(std::size_t remaining, std::string_view noun);

} // namespace RevealMore

} // namespace morvane
