#pragma once

// What the least main window shows of the store's rows, as text. Free of Qt.

#include <string>
#include <vector>

#include "MorvaneCore/Store/SessionSummary.h"
#include "Views/TranscriptRows.h"

namespace morvane {

struct SidebarRow {
    std::string id; // the chat's identifier
    std::string text;
    friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};

// The chats of the sidebar in its order (favourites first, then the latest activity): archived
// chats, scratch chats and sub-agents' chats are not listed. Each line is the title and the
// status.
std::vector<SidebarRow> sidebarRows(const std::vector<SessionSummary>& summaries);

// "You: …" for the user, the reply as it is, "▸ " before a tool line and "· " before an event.
std::string transcriptRowText(const PlainTranscriptRow& row);

} // namespace morvane
