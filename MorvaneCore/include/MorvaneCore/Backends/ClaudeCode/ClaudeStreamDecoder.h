#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// Reads the Claude Code CLI's stream-JSON output, one standard-output line at a time, into
// event kinds. One decoder serves one CLI process: it keeps only what the stream needs to be
// read consistently (the message being streamed and its open blocks, the tool calls already
// announced, whether the session start was seen, the file changes waiting for a tool's result)
// and knows nothing of sessions, numbering or time, which the caller stamps.
//
// With partial messages on, a model message arrives twice: as "stream_event" lines and as the
// complete "assistant" line. Text is passed on both ways, the fragments marked partial and the
// whole block not, so a reader keeps one or the other; a tool call is announced once, by
// whichever form comes first.
//
// Never fails: a line it cannot read becomes a raw event. Not thread-safe; lines must come in
// the order the process wrote them.
class ClaudeStreamDecoder {
public:
    // One decoded value: the CLI's name for the line's kind (the event's native type) and what
    // it says.
    struct Decoded {
        std::optional<std::string> nativeType;
        AgentEvent::Kind kind;
    };

    // A content block of the streamed message, started and not yet stopped.
    struct StreamingBlock {
        struct ToolUse {
            std::string id;
            std::string name;
        };
        struct Text {};
        struct Thinking {};
        using BlockKind = std::variant<ToolUse, Text, Thinking>;

        BlockKind kind;
    };

    ClaudeStreamDecoder() = default;

    // The values of one line (without its line feed), in the order they are to be emitted;
    // empty for an empty line and for lines that only move the decoder's state.
    std::vector<Decoded> decode(std::string_view line);

    // Whether the CLI said that the session it was asked to resume does not exist (it was
    // never saved, say): resuming it again would fail the same way.
    bool reportedUnknownSession() const { return reportedUnknownSession_; }

private:
    void decodeSystem(JSONValue& line, std::vector<Decoded>& out);
    void decodeAssistant(JSONValue& line, std::vector<Decoded>& out);
    void decodeUser(JSONValue& line, std::vector<Decoded>& out);
    void decodeStreamEvent(JSONValue& line, std::string nativeType, std::vector<Decoded>& out);
    void decodeContentBlockStart(JSONValue& line, const std::string& nativeType, std::vector<Decoded>& out);
    void decodeContentBlockDelta(JSONValue& line, const std::string& nativeType, std::vector<Decoded>& out);
    void decodeResult(JSONValue& line, std::vector<Decoded>& out);
    static void decodeRateLimit(const JSONValue& line, std::vector<Decoded>& out);

    static std::string apiRetryMessage(const JSONValue& line);
    static std::optional<FileChange> inferredFileChange(const ToolCall& call);
    static std::optional<std::int64_t> singleCallContext(const JSONValue* value);

    std::optional<std::string> currentMessageID_;
    std::optional<std::string> currentParentToolCallID_;
    std::map<std::int64_t, StreamingBlock> streamingBlocks_;
    std::unordered_set<std::string> startedToolCallIDs_;
    bool sawInit_ = false;
    bool reportedUnknownSession_ = false;
    std::unordered_map<std::string, FileChange> pendingFileChanges_;
};
BOOST_DESCRIBE_STRUCT(ClaudeStreamDecoder::Decoded, (), (nativeType, kind))

} // namespace morvane
