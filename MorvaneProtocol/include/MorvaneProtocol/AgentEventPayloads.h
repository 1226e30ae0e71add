#pragma once

// The payload records that agent events carry. Backends' stream decoders and the store make
// them, transcripts and the device sync protocol carry them, the interface reads them.
// None of them has a key named "type": inside an event their keys stand beside the kind's
// "type" in one object. Optional members start absent, so a record made with designated
// initializers names only what it holds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// The agent reports that its session has started.
struct SessionStarted {
    std::string backendSessionID; // the agent's own identifier of its session
    std::string model;
    std::string cwd;
    std::vector<std::string> toolNames;
    std::optional<std::string> nativeTranscriptPath{}; // the agent's own transcript file, when known
};
BOOST_DESCRIBE_STRUCT(SessionStarted, (), (backendSessionID, model, cwd, toolNames, nativeTranscriptPath))

// Text said by the user or the assistant, or thinking text; the event's case tells which.
struct TextChunk {
    std::string messageID;
    std::string text;
    bool isPartial = false;                        // a fragment of a message still being streamed
    std::optional<std::string> parentToolCallID{}; // set on a sub-agent's output
};
BOOST_DESCRIBE_STRUCT(TextChunk, (), (messageID, text, isPartial, parentToolCallID))

// A tool invocation, reported when it starts and again when its input is complete.
struct ToolCall {
    std::string toolCallID;
    std::string name;
    JSONValue input; // required; a null input is the JSON null value, kept as such
    std::optional<std::string> parentToolCallID{}; // the enclosing call, for a sub-agent's calls
};
BOOST_DESCRIBE_STRUCT(ToolCall, (), (toolCallID, name, input, parentToolCallID))

// The next fragment of a tool input's JSON text while it streams, in stream order.
struct ToolInputDelta {
    std::string toolCallID;
    std::string partialJSON;
};
BOOST_DESCRIBE_STRUCT(ToolInputDelta, (), (toolCallID, partialJSON))

struct ToolResult {
    std::string toolCallID;
    JSONValue content; // as the agent reported it
    bool isError = false;
};
BOOST_DESCRIBE_STRUCT(ToolResult, (), (toolCallID, content, isError))

// A file the agent touched. Its own "kind" key sits inside the event kind's object, one level
// below the event's "kind", so the two never meet.
struct FileChange {
    // `remove` is coded as "delete", which C++ keeps for itself.
    enum class ChangeKind { add, update, remove, rename };

    std::string path;
    ChangeKind kind = ChangeKind::add;
    std::optional<std::string> toolCallID{}; // the call that made the change
    std::optional<std::string> diffHint{};
};
BOOST_DESCRIBE_STRUCT(FileChange, (), (path, kind, toolCallID, diffHint))

template <> struct EnumStrings<FileChange::ChangeKind> {
    static constexpr std::array<std::string_view, 4> values{"add", "update", "delete", "rename"};
};

// Token usage of a turn or of a whole run. Every field may be absent, so {} is a Usage.
struct Usage {
    std::optional<std::int64_t> inputTokens{};
    std::optional<std::int64_t> cachedInputTokens{};        // read from the prompt cache
    std::optional<std::int64_t> cacheCreationInputTokens{}; // written to the prompt cache
    std::optional<std::int64_t> outputTokens{};
    std::optional<std::int64_t> reasoningTokens{};
    std::optional<double> costUSD{};
    // Input, cache-read and cache-creation tokens of a single model call together.
    std::optional<std::int64_t> contextInputTokens{};

    // Input, cached, cache-creation, output and reasoning tokens, absent ones as 0; cost and
    // context size take no part. A sum beyond the 64-bit range stops at its bound.
    std::int64_t totalTokens() const;
};
BOOST_DESCRIBE_STRUCT(Usage, (),
                      (inputTokens, cachedInputTokens, cacheCreationInputTokens, outputTokens,
                       reasoningTokens, costUSD, contextInputTokens))

// The rate-limit status as the Claude Code backend reports it; texts are passed on as reported.
struct RateLimit {
    std::optional<std::string> status{};
    std::optional<std::string> rateLimitType{};
    std::optional<Date> resetsAt{};
    std::optional<bool> isUsingOverage{}; // whether usage beyond the limit is being drawn
    std::optional<std::string> overageStatus{};
};
BOOST_DESCRIBE_STRUCT(RateLimit, (), (status, rateLimitType, resetsAt, isUsingOverage, overageStatus))

struct TurnCompleted {
    std::optional<std::string> stopReason{}; // as reported
    std::optional<Usage> usage{};
};
BOOST_DESCRIBE_STRUCT(TurnCompleted, (), (stopReason, usage))

struct RunFinished {
    MORVANE_NESTED_ENUM(Outcome, completed, interrupted, errored, maxTurns)

    Outcome outcome = Outcome::completed;
    std::optional<std::string> finalText{};
    std::optional<Usage> totalUsage{};
    std::optional<std::int64_t> durationMs{};
    // The run ended while background work was still pending. Always written; readers of
    // streams written before the key existed see false.
    bool waitingOnBackground = false;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "waitingOnBackground" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(RunFinished, (), (outcome, finalText, totalUsage, durationMs, waitingOnBackground))

// A file-lock state reported in a note.
struct NoteLock {
    MORVANE_NESTED_ENUM(State, waiting, acquired, released)

    State state = State::waiting;
    std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(NoteLock, (), (state, paths))

// A stalled child process reported in a note.
struct ProcessStallNote {
    std::string id;
    std::string label; // of the stalled process
    std::int64_t pidCount = 0;
    std::int64_t idleSeconds = 0;
    std::optional<std::string> resolution{}; // absent while the stall is open
};
BOOST_DESCRIBE_STRUCT(ProcessStallNote, (), (id, label, pidCount, idleSeconds, resolution))

// A line in a transcript that no agent said: the engine's own notes on shipping, file locks,
// the virtual-machine monitor and stalled processes. Its four flags are written only when
// true, which keeps the common note down to its text.
struct NoteEvent {
    static constexpr std::string_view autoshipPrefix = "Autoship:";
    static constexpr std::string_view skerrowPrefix = "skerrow:";

    std::string text;
    std::optional<std::string> icon{}; // name of the symbol image shown with the note
    bool autoshipShipped = false;      // the note that reports a chat's work as shipped
    bool lockEvent = false;
    std::optional<NoteLock> lock{};
    std::optional<std::string> toolCallID{};
    bool vmMonitor = false;
    bool narratesTool = false; // the note narrates the call named by toolCallID
    std::optional<ProcessStallNote> processStall{};

    // The families of notes are told apart by an exact, case-sensitive leading text.
    bool isAutoship() const { return std::string_view(text).starts_with(autoshipPrefix); }
    bool isSkerrow() const { return std::string_view(text).starts_with(skerrowPrefix); }

    static constexpr FieldRule fieldRule(std::string_view key) {
        if (key == "autoshipShipped" || key == "lockEvent" || key == "vmMonitor" || key == "narratesTool")
            return FieldRule::flag;
        return FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(NoteEvent, (),
                      (text, icon, autoshipShipped, lockEvent, lock, toolCallID, vmMonitor, narratesTool,
                       processStall))

// An error of the agent or its backend.
struct AgentError {
    bool recoverable = false; // the run can go on after it
    std::string message;
    // The vendor's own error value. A JSON null here is written as null and reads back absent.
    std::optional<JSONValue> native{};
};
BOOST_DESCRIBE_STRUCT(AgentError, (), (recoverable, message, native))

// A vendor message that maps to no other kind, kept unparsed.
struct Raw {
    JSONValue native;
};
BOOST_DESCRIBE_STRUCT(Raw, (), (native))

} // namespace morvane
