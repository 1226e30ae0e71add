#include "Views/RootViewRows.h"

#include <algorithm>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

namespace {
constexpr std::string_view scratchProjectID = "morvane.ephemeral";
}

std::vector<SidebarRow> sidebarRows(const std::vector<SessionSummary>& summaries) {
    std::vector<SessionSummary> listed;
    for (const SessionSummary& row : summaries)
        if (!row.archived && !row.isSubagent() && row.projectID.rawValue() != scratchProjectID)
            listed.push_back(row);
    std::stable_sort(listed.begin(), listed.end(), &AppStore::sidebarOrder);
    std::vector<SidebarRow> rows;
    rows.reserve(listed.size());
    for (const SessionSummary& row : listed)
        rows.push_back({row.id.rawValue(), row.title + " \u2014 " + std::string(row.statusLabel())});
    return rows;
}

std::string transcriptRowText(const PlainTranscriptRow& row) {
    switch (row.kind) {
    case PlainTranscriptRow::Kind::user:
        return "You: " + row.text;
    case PlainTranscriptRow::Kind::assistant:
        return row.text;
    case PlainTranscriptRow::Kind::tool:
        return "\u25B8 " + row.text;
    case PlainTranscriptRow::Kind::event:
        return "\u00B7 " + row.text;
    }
    return row.text;
}

} // namespace morvane
