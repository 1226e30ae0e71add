#pragma once

// The rows and projects the tests of the sidebar's lists start from, the same whether the lists
// come from the whole store or from the registry alone.

#include <string>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane::testing {

inline Date listedAt(double seconds) {
    return Date::fromReferenceSeconds(seconds);
}

// A chat another computer lists, of its project `project` named `projectName`.
inline wire::SessionSummary peerRow(const std::string& id, const std::string& project,
                                    const std::string& projectName, double updated = 500) {
    wire::SessionSummary w;
    w.sessionID = SessionID(id);
    w.projectID = project;
    w.projectName = projectName;
    w.title = "Remote " + id;
    w.updatedAt = listedAt(updated);
    return w;
}

// A project of this computer's, at a folder that does not exist.
inline Project listedProject(const std::string& id, const std::string& name) {
    Project p;
    p.id = ProjectID(id);
    p.name = name;
    p.rootPath = "/nonexistent/" + id;
    p.defaultBranch = GitRef("main");
    return p;
}

} // namespace morvane::testing
