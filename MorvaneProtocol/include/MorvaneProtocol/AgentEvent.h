#pragma once

// The normalised agent event: every backend turns its agent's output into these, and the rest
// of the system (session history, transcripts, the interface, other devices) sees a run only
// through them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodexUsage.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The cases of an event's kind, named after their "type" strings, so that a kind is made as
// `AgentEvent::Kind(kind::UserText{chunk})`. Several cases share a payload record; the case,
// not the payload, is what tells them apart.
namespace kind {
using SessionStarted = Case<"sessionStarted", morvane::SessionStarted>;
using UserText = Case<"userText", TextChunk>;
using AssistantText = Case<"assistantText", TextChunk>;
using Thinking = Case<"thinking", TextChunk>;
using ToolCallStarted = Case<"toolCallStarted", ToolCall>;
using ToolCallInputDelta = Case<"toolCallInputDelta", ToolInputDelta>;
using ToolCallCompleted = Case<"toolCallCompleted", ToolCall>;
using ToolResult = Case<"toolResult", morvane::ToolResult>;
using FileChange = Case<"fileChange", morvane::FileChange>;
using ApprovalRequested = Case<"approvalRequested", ApprovalRequest>;
using ApprovalResolved = Case<"approvalResolved", morvane::ApprovalResolved>;
using Usage = Case<"usage", morvane::Usage>;
using RateLimit = Case<"rateLimit", morvane::RateLimit>;
using CodexUsage = Case<"codexUsage", morvane::CodexUsage>;
using TurnCompleted = Case<"turnCompleted", morvane::TurnCompleted>;
using RunFinished = Case<"runFinished", morvane::RunFinished>;
using Error = Case<"error", AgentError>;
using Note = Case<"note", NoteEvent>;
using Raw = Case<"raw", morvane::Raw>;
} // namespace kind

// What happened, with its payload: one object whose "type" is the case name, with the
// payload's keys beside it. `tag()` gives the case name.
struct AgentEventKind
    : TaggedUnion<kind::SessionStarted, kind::UserText, kind::AssistantText, kind::Thinking,
                  kind::ToolCallStarted, kind::ToolCallInputDelta, kind::ToolCallCompleted, kind::ToolResult,
                  kind::FileChange, kind::ApprovalRequested, kind::ApprovalResolved, kind::Usage,
                  kind::RateLimit, kind::CodexUsage, kind::TurnCompleted, kind::RunFinished, kind::Error,
                  kind::Note, kind::Raw> {
    using TaggedUnion::TaggedUnion;
    MORVANE_OUT_OF_LINE_UNION_MEMBERS(AgentEventKind);
    static constexpr std::string_view unknownTypeDescription = "Unknown event kind ";
};
MORVANE_EXTERN_VALUE_EQUALITY(AgentEventKind);

struct AgentEvent {
    using Kind = AgentEventKind;

    SessionID sessionID;
    // Position in the session's stream. The event itself puts no rule on it; numbering
    // belongs to whoever produces the stream.
    std::uint64_t seq = 0;
    Date at; // coded in the date form of the coder in use
    BackendID backend = BackendID::claudeCode;
    std::optional<std::string> nativeType; // the vendor's name for the message behind the event
    Kind kind;

    // The same event renumbered; this one stays as it is.
    AgentEvent withSeq(std::uint64_t n) const {
        AgentEvent copy = *this;
        copy.seq = n;
        return copy;
    }

    // One event as one compact line of JSON (no line break inside), and back, for JSON-lines
    // streams. Reading raises JSONError for bad text and CodingError for a bad event.
    std::string jsonLine(CodingOptions options = {}) const;
    static AgentEvent fromJSONLine(std::string_view line, CodingOptions options = {});
};
BOOST_DESCRIBE_STRUCT(AgentEvent, (), (sessionID, seq, at, backend, nativeType, kind))
MORVANE_EXTERN_VALUE_EQUALITY(AgentEvent);

} // namespace morvane
