#pragma once

#include <optional>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// A chat dispatched to the mesh that has not started on a host yet, as the main window shows it
// while it waits.
struct PendingSpanfieldDispatch {
    std::string id; // the parked record's identifier
    ProjectID projectID;
    std::string message;
    Date createdAt;
    bool waitingForRunner = false;
    std::optional<std::string> failure; // why the last attempt to start it failed

    // The first line of its message, trimmed; "New Spanfield chat" when that is empty.
    std::string titleLine() const;
};
BOOST_DESCRIBE_STRUCT(PendingSpanfieldDispatch, (),
                      (id, projectID, message, createdAt, waitingForRunner, failure))

} // namespace morvane
