#pragma once

// What the transcript shows for an agent event drawn as it is: a one-line status label with its
// symbol and colour, or one of the dedicated rows (the user's bubble, the answer as markdown, a
// tool result, who resolved an approval, a sign-in failure, a guest note, a stalled process).
// Nothing here draws; the rows' views take these values.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "MorvaneProtocol/AgentEvent.h"

namespace morvane::EventRows {

// Which colour of the palette (or of the system's secondary style) a label takes.
enum class Tone { secondary, paused, attention, success, danger };

struct StatusLabel {
    std::string symbol;
    std::string text;
    Tone tone = Tone::secondary;
    friend bool operator==(const StatusLabel&, const StatusLabel&) = default;
};

// The user's own message; the bubble splits off its attachments.
struct UserMessage {
    std::string text;
    std::uint64_t seq = 0; // what a revert goes back to
    friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

// A complete answer, drawn as markdown.
struct AssistantAnswer {
    std::string text;
    friend bool operator==(const AssistantAnswer&, const AssistantAnswer&) = default;
};

// The result of a call, on its own line.
struct ToolResultLine {
    std::string symbol;
    std::string text; // the interruption note, or the result's text
    bool error = false;
    friend bool operator==(const ToolResultLine&, const ToolResultLine&) = default;
};

// Who answered an approval; the decision itself is not shown.
struct ResolvedBy {
    std::string name;
    std::optional<std::string> fingerprint;
    friend bool operator==(const ResolvedBy&, const ResolvedBy&) = default;
};

// The provider rejected the sign-in.
struct AuthFailure {
    std::string rawMessage;
    friend bool operator==(const AuthFailure&, const AuthFailure&) = default;
};

struct VMMonitorNote {
    std::string text;
    std::string icon;
    friend bool operator==(const VMMonitorNote&, const VMMonitorNote&) = default;
};

// An open stall; `resolved` once the user has chosen what to do with it.
struct ProcessStall {
    std::string text;
    std::string stallID;
    std::int64_t pidCount = 0;
    bool resolved = false;
    friend bool operator==(const ProcessStall&, const ProcessStall&) = default;
};

using EventRow = std::variant<StatusLabel, UserMessage, AssistantAnswer, ToolResultLine, ResolvedBy,
                              AuthFailure, VMMonitorNote, ProcessStall>;

// The row of one event; none for the kinds that draw nothing (thinking and tool-call events,
// streamed fragments of an answer). `resolvedStalls` are the stalls the user has already
// answered in this run of the application.
std::optional<EventRow> eventRow(const AgentEvent& event, const std::set<std::string>& resolvedStalls);

// "in 1200 · cache-read 30 · out 50 · $0.0123"; empty when nothing is known.
std::string usageText(const Usage& usage);

ToolResultLine toolResultLine(const ToolResult& result);

// The trimmed thinking text; none when only blanks were thought.
std::optional<std::string> thinkingText(std::string_view text);

} // namespace morvane::EventRows
