#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// Turns the standard-output lines of `codex exec --json` (one JSON object per line, naming its
// event in "type") into event kinds. Its one memory is the set of tool calls already announced,
// so that a call seen started is not started again when it completes, and one first seen
// completed still gets its start. The exec backend makes one decoder per run; sessions,
// numbering and time stamps are the caller's.
//
// Never fails: a line that is not a JSON object, a type it does not know or an item of no usable
// type becomes a raw event, so nothing the CLI writes is lost except the lines that carry
// nothing ("turn.started", the progress of messages and file changes). Not thread-safe.
class CodexExecDecoder {
public:
    struct Decoded {
        // The CLI's name for what produced the value; none for lines without a usable type.
        std::optional<std::string> nativeType;
        AgentEvent::Kind kind;
    };

    CodexExecDecoder() = default;

    // The values of one output line (without its line end), in the order they are emitted.
    std::vector<Decoded> decode(std::string_view line);

    // The tool call ids announced so far in this run.
    const std::unordered_set<std::string>& startedToolCallIDs() const { return startedToolCallIDs_; }

private:
    enum class Phase { started, updated, completed };

    // `item` is part of the line's own parse, so its pieces are moved into the values.
    void decodeItem(JSONValue* item, Phase phase, std::vector<Decoded>& out);
    // Announces the call once; true when it was announced now.
    bool announce(const ToolCall& call, const std::string& nativeType, std::vector<Decoded>& out);

    std::unordered_set<std::string> startedToolCallIDs_;
};
BOOST_DESCRIBE_STRUCT(CodexExecDecoder::Decoded, (), (nativeType, kind))

} // namespace morvane
