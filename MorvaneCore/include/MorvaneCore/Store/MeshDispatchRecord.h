#pragma once

// A new chat handed to the mesh while no member could take it: parked until one can, and kept
// across restarts.

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

struct MeshDispatchRecord {
    std::string id;
    ProjectID projectID;
    std::string message; // the first message of the chat to start
    // The chat's settings; absent ones take the host's defaults.
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<bool> auto_; // coded as "auto"
    Date createdAt;

    static constexpr std::string_view codingKey(std::string_view field) {
        return field == "auto_" ? std::string_view("auto") : field;
    }
};
BOOST_DESCRIBE_STRUCT(MeshDispatchRecord, (), (id, projectID, message, model, effort, auto_, createdAt))

} // namespace morvane
