#pragma once

// One display row of a chat's transcript. The transcript projection makes these out of a
// session's events; the display keeps, compares and draws them.
//
// Rows share their payloads with the events they come from instead of copying them: an event
// row holds the event itself, a tool row holds the call and the result of the events that
// reported them. A transcript's tool results are its biggest payloads (whole files read by the
// agent), and the projection runs again on every display update of an open chat.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"

namespace morvane {

// Events as the projection takes them: shared, so that rows can hold them without copies.
using SharedAgentEvent = std::shared_ptr<const AgentEvent>;

// Shares a list of plain events without copying them: the list moves into one holder that its
// events share, so its memory goes when the last of them does.
std::vector<SharedAgentEvent> shareEvents(std::vector<AgentEvent> events);

class TranscriptItem;

// One tool call of a row: the payload of a `tool` row without its identifier, and an element of
// a `toolGroup` row.
struct TranscriptToolEntry {
    std::shared_ptr<const ToolCall> call;     // never null; the call as last reported
    std::shared_ptr<const ToolResult> result; // null until the call's result has arrived
    bool finished = false;                    // the completed-call event has been seen
    std::vector<TranscriptItem> children;     // a sub-agent's own rows; empty for other calls

    friend bool operator==(const TranscriptToolEntry& a, const TranscriptToolEntry& b);
};

class TranscriptItem {
public:
    // An event shown unchanged.
    struct Event {
        SharedAgentEvent event; // never null
    };
    // All assistant-text chunks of one message.
    struct Assistant {
        std::string id; // the chunks' message id
        std::string text;
        bool partial = false;
    };
    // All thinking chunks of one message.
    struct Thinking {
        std::string id; // the chunks' message id
        std::string text;
        bool partial = false;
    };
    // One tool call with its result and, for a spawn call, the sub-agent's rows.
    struct Tool {
        std::string id; // the call's toolCallID
        std::shared_ptr<const ToolCall> call;
        std::shared_ptr<const ToolResult> result;
        bool finished = false;
        std::vector<TranscriptItem> children;
    };
    // Two or more consecutive tool calls shown as one row.
    struct ToolGroup {
        std::string id; // "toolgroup-" + the first call's toolCallID
        std::int64_t signature = 0;
        std::vector<TranscriptToolEntry> calls;
    };
    // The model's running count of thinking tokens.
    struct ThinkingTokens {
        std::string id; // "thinktok-" + the seq of the report that started the count
        std::int64_t totalTokens = 0;
        std::int64_t deltaTokens = 0;
        double elapsed = 0; // seconds from the first report of the count to its latest
    };

    using Value = std::variant<Event, Assistant, Thinking, Tool, ToolGroup, ThinkingTokens>;

    TranscriptItem(Event v) : value_(std::move(v)) {}
    TranscriptItem(Assistant v) : value_(std::move(v)) {}
    TranscriptItem(Thinking v) : value_(std::move(v)) {}
    TranscriptItem(Tool v) : value_(std::move(v)) {}
    TranscriptItem(ToolGroup v) : value_(std::move(v)) {}
    TranscriptItem(ThinkingTokens v) : value_(std::move(v)) {}

    static TranscriptItem event(SharedAgentEvent e) { return Event{std::move(e)}; }

    const Value& value() const { return value_; }
    template <class C> bool is() const { return std::holds_alternative<C>(value_); }
    template <class C> const C* as() const { return std::get_if<C>(&value_); }
    template <class C> C* asMutable() { return std::get_if<C>(&value_); }

    // The row's identity in the display, the same in every projection of the same events:
    // "seq-<seq>", "assist-<id>", "think-<id>", "tool-<id>", or a group's or count's stored id.
    std::string id() const;
    // A diagnostic row: a thinking-token count, or an event row of usage, rate-limit, Codex
    // usage, turn-completed or raw kind.
    bool isDebug() const;
    // An event row of a note that reports a file-lock change.
    bool isLockEvent() const;

    // Same case and every payload field equal; events, calls and results by value (a shared
    // payload is equal to itself without being looked at).
    friend bool operator==(const TranscriptItem& a, const TranscriptItem& b);

private:
    Value value_;
};

} // namespace morvane
