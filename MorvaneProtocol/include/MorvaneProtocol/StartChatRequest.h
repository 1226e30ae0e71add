#pragma once

// A device asking a host to start a chat in one of the host's projects.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The wire form has two adjustments of its own, which come with the message coding: an empty
// `attachments` is left out, and the origin is also written and read under
// "davevaOriginDeviceID".
struct StartChatRequest {
    ProjectID projectID;
    std::string message; // the host trims white space and line breaks from both ends
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> baseBranch;
    bool useWorktree = true;
    std::optional<bool> auto_; // coded as "auto"; absent leaves the choice to the host
    std::vector<WireAttachment> attachments;
    std::optional<std::string> requestID;               // present: the host answers with the chat it started
    std::optional<std::string> spanfieldOriginDeviceID; // the device that dispatched the chat

    static constexpr std::string_view codingKey(std::string_view field) {
        return field == "auto_" ? std::string_view("auto") : field;
    }
    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "attachments" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(StartChatRequest, (),
                      (projectID, message, model, effort, baseBranch, useWorktree, auto_, attachments,
                       requestID, spanfieldOriginDeviceID))

} // namespace morvane
