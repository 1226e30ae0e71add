#pragma once
// A chat as one Markdown document the user can keep or share: its record, its project and its
// conversation for reading, then every event as it was recorded, for whoever debugs it.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane {

struct ConversationExport {
    // The document, headed "# Morvane session export"; the Project section only when a project
    // is given. Fenced blocks are fenced longer than any run of backticks they hold, so no text
    // of the chat can close them early.
    static std::string markdown(const Session& session, const std::optional<Project>& project,
                                const std::vector<AgentEvent>& events);
};

} // namespace morvane
