#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// Turns the notifications an ACP agent sends during a turn into event kinds: text and thinking
// become text chunks, the agent's tool calls become started, completed and result events named
// and shaped in the system's own tool vocabulary ("Bash" with a "command", "Edit" with a
// "file_path", ...), so the risk classifier rates them like any other agent's, and the edits a
// call announces become file changes when it succeeds. Plans, command lists, mode changes and
// echoes of the user's words carry nothing to show; anything else unknown is kept raw.
//
// It keeps the agent's own view of every call it saw, so that a later permission request about
// a call can be named and rated even when the request itself says little. One decoder per run;
// never fails (a missing or mistyped member falls back to a placeholder). Not thread-safe: the
// backend uses it from its strand only.
class GrokACPDecoder {
public:
    // A tool call as the agent described it, merged over its updates.
    struct AnnouncedToolCall {
        std::string kind;
        JSONValue rawInput;
        std::vector<std::string> locations;
        friend bool operator==(const AnnouncedToolCall&, const AnnouncedToolCall&) = default;
    };

    struct Decoded {
        std::optional<std::string> nativeType;
        AgentEvent::Kind kind;
        friend bool operator==(const Decoded&, const Decoded&) = default;
    };

    GrokACPDecoder() = default;

    // The values of one notification, in emission order.
    std::vector<Decoded> decode(std::string_view method, const JSONValue& params);
    // What the agent said of the call so far, or nothing for a call it never announced.
    std::optional<AnnouncedToolCall> announcedToolCall(const std::string& id) const;

    // Shared with the permission requests.
    static std::string toolName(std::string_view kind);
    // Always an object: the raw input's members, plus the one member the system's tool of that
    // kind is read by, when the agent did not send it.
    static JSONValue normalizedInput(std::string_view kind, const JSONValue& rawInput,
                                     const std::vector<std::string>& locations);
    static std::vector<std::string> editPaths(std::string_view kind, const JSONValue& rawInput,
                                              const std::vector<std::string>& locations);
    static std::vector<std::string> locationPaths(const JSONValue* locations);

private:
    Decoded textChunk(const JSONValue& update, bool thinking) const;
    void decodeToolCall(const JSONValue& update, std::vector<Decoded>& out);
    void decodeToolCallUpdate(const JSONValue& update, std::vector<Decoded>& out);
    void mergeUpdate(const JSONValue& update, const std::string& id);
    void complete(const std::string& id, const JSONValue& update, std::vector<Decoded>& out);
    void pendEdits(const std::string& id, const AnnouncedToolCall& call);

    static std::optional<std::string> canonicalPath(const JSONValue& rawInput,
                                                    const std::vector<std::string>& locations);
    static std::string contentText(const JSONValue* content);
    static JSONValue toolOutput(const JSONValue* content);
    static JSONValue mergedObject(const JSONValue& stored, const JSONValue* update);

    std::set<std::string, std::less<>> startedToolCallIDs_;
    std::map<std::string, ToolCall, std::less<>> toolCalls_;
    std::map<std::string, AnnouncedToolCall, std::less<>> announced_;
    std::map<std::string, std::vector<FileChange>, std::less<>> pendingFileChanges_;
};

} // namespace morvane
