#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// Turns the notifications `codex app-server` sends during a turn (a method name and its
// params, as the JSON-RPC connection delivers them) into event kinds. Its one memory is the
// set of tool calls already announced, so that a call seen at "item/started" is not started
// again at "item/completed" and one first seen completed still gets its start. The turn loop
// makes one decoder per run; sessions, numbering and time stamps are the caller's.
//
// Never fails: a member missing or of the wrong type falls back to a placeholder or default,
// an unknown method or an item of no usable type becomes a raw event, so nothing the app
// server sends is lost except the methods that carry nothing the events need (streamed
// command output and the like, which arrives again aggregated in the completed item).
// Not thread-safe.
class CodexAppServerDecoder {
public:
    // One decoded value: the app server's name for what produced it (the event's native type)
    // and what it says.
    struct Decoded {
        std::optional<std::string> nativeType;
        AgentEvent::Kind kind;
    };

    // The file-change item a notification names, and the paths it touches.
    struct FileChangeItemPaths {
        std::string id;
        std::vector<std::string> paths;
    };

    CodexAppServerDecoder() = default;

    // The values of one notification, in the order they are to be emitted; empty for the
    // methods that carry nothing to show. A rate-limit notification's reset times are counted
    // from `now`; the overload without it reads the system clock.
    std::vector<Decoded> decode(std::string_view method, const JSONValue& params);
    std::vector<Decoded> decode(std::string_view method, const JSONValue& params, Date now);

    // The id and paths of the file-change item of an "item/started", "item/updated" or
    // "item/completed" notification; nothing for other methods, other items, an item without
    // a string id, or one that names no path.
    static std::optional<FileChangeItemPaths> fileChangeItemPaths(std::string_view method,
                                                                  const JSONValue& params);

    // The tool call ids announced so far in this run.
    const std::unordered_set<std::string>& startedToolCallIDs() const { return startedToolCallIDs_; }

private:
    enum class Phase { started, completed };

    void decodeItem(std::string_view method, const JSONValue& params, Phase phase, std::vector<Decoded>& out);
    void decodeToolItem(const JSONValue& item, std::string_view itemType, Phase phase,
                        std::vector<Decoded>& out);

    std::unordered_set<std::string> startedToolCallIDs_;
};
BOOST_DESCRIBE_STRUCT(CodexAppServerDecoder::Decoded, (), (nativeType, kind))
BOOST_DESCRIBE_STRUCT(CodexAppServerDecoder::FileChangeItemPaths, (), (id, paths))

} // namespace morvane
