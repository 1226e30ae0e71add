#pragma once

#include <optional>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

// This Mac's memory of one of its chats that runs on a cloud runner: which runner holds it,
// which local project it came from and what the runner last said about it, so that the sidebar
// can list it while the runner is offline and across restarts.
struct SpanfieldSessionMirror {
    SessionID sessionID; // the same on every device
    ProjectID originProjectID;
    std::string hostID;                          // mesh host identifier of the runner
    std::optional<wire::SessionSummary> summary; // absent until the runner reported one
    Date updatedAt;                              // when the mirror was last confirmed
};
BOOST_DESCRIBE_STRUCT(SpanfieldSessionMirror, (), (sessionID, originProjectID, hostID, summary, updatedAt))

} // namespace morvane
