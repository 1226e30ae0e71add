#pragma once
// A chat as one Markdown document the user can keep or share: its record, its project and its
// conversation for reading, then every event as it was recorded, for whoever debugs it. Pure:
// reads only its arguments, never fails.

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneProtocol/AgentEvent.h"

namespace morvane {

struct ConversationExport {
    // "morvane-<slug of the title, else "session">-<short id>.md". The slug is cut (at a
    // character boundary) so the whole name stays within one file-name component's 255 bytes.
    static std::string suggestedFileName(const Session& session);

    // The document, headed "# Morvane session export"; the Project section only when a project
    // is given; one paragraph per shown event; then every event that encodes as one JSON line
    // in a "jsonl" block. Chat text keeps its Markdown, except that raw HTML in it is escaped
    // and a code fence it leaves open is closed at its end, so no text of the chat can swallow
    // the sections after it.
    static std::string markdown(const Session& session, const std::optional<Project>& project,
                                const std::vector<AgentEvent>& events);
};

} // namespace morvane
