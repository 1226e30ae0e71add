#pragma once

// A device asking a host to start a chat in one of the host's projects, the host's answer to a
// request that wants one, and a device asking the host to note a to-do.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// An empty `attachments` is left out, and the origin is also written and read under the older
// key "davevaOriginDeviceID".
struct StartChatRequest {
    ProjectID projectID;
    std::string message; // the host trims white space and line breaks from both ends
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> baseBranch;
    bool useWorktree = true;
    std::optional<bool> auto_; // coded as "auto"; absent leaves the choice to the host
    std::vector<WireAttachment> attachments;
    // Present: the host answers with the chat it started, and a repeat within ten minutes gets the
    // same chat. Every retry of one dispatch therefore sends the same identifier; a fresh one
    // would let a host that answered late start the chat twice.
    std::optional<std::string> requestID;
    std::optional<std::string> spanfieldOriginDeviceID; // the device that dispatched the chat

    static constexpr std::string_view codingKey(std::string_view field) {
        return field == "auto_" ? std::string_view("auto") : field;
    }
    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "attachments" ? FieldRule::omitWhenEmpty : FieldRule::standard;
    }
    static constexpr std::string_view olderKey(std::string_view key) {
        return key == "spanfieldOriginDeviceID" ? std::string_view("davevaOriginDeviceID")
                                                : std::string_view();
    }
};
BOOST_DESCRIBE_STRUCT(StartChatRequest, (),
                      (projectID, message, model, effort, baseBranch, useWorktree, auto_, attachments,
                       requestID, spanfieldOriginDeviceID))

struct WireChatStarted {
    std::string requestID;              // the request answered
    std::optional<SessionID> sessionID; // started now, or earlier for the same request; absent: none
    std::optional<std::string> error;   // why not, for the user; absent on success
};
BOOST_DESCRIBE_STRUCT(WireChatStarted, (), (requestID, sessionID, error))

struct CaptureTodoRequest {
    std::string text;
    std::optional<ProjectID> projectID; // absent: a to-do without a project
};
BOOST_DESCRIBE_STRUCT(CaptureTodoRequest, (), (text, projectID))

} // namespace morvane
