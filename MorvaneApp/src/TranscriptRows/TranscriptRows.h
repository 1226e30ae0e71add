#pragma once

// A chat's transcript as plain lines of text, for the least views that show a chat before its
// full transcript view exists: who said what, what happened, and one summary line per tool
// call or run of calls. Free of Qt.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "MorvaneCore/Session/TranscriptItem.h"

namespace morvane {

class OpenChat;

struct PlainTranscriptRow {
    enum class Kind { user, assistant, event, tool };
    Kind kind = Kind::event;
    std::string id; // the transcript row's identity
    std::string text;
    friend bool operator==(const PlainTranscriptRow&, const PlainTranscriptRow&) = default;
};

// The summary lines the store made for the open chat's tool calls.
struct ToolSummaryLines {
    // By a bash block's first call's identifier.
    std::function<std::optional<std::string>(const std::string&)> bashBlockLine;
    // By a family's signature.
    std::function<std::optional<std::vector<std::string>>(std::int64_t)> familyLines;

    // The store's lines (only the open chat has them).
    static ToolSummaryLines of(const OpenChat& openChat);
};

// Diagnostic rows (usage, rate limits, thinking) are left out. A tool call without a stored
// line gets the heuristic one, paths relative to `worktreeRoot`.
std::vector<PlainTranscriptRow> plainTranscriptRows(std::span<const SharedAgentEvent> events,
                                                    const ToolSummaryLines& lines,
                                                    const std::optional<std::string>& worktreeRoot);

// The line of one event shown as it is; none for an event that shows nothing.
std::optional<std::string> eventLine(const AgentEvent& event);

} // namespace morvane
