#pragma once

#include <filesystem>
#include <string>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane::testing {

// A stored chat of `project`, waiting for input.
inline Session chatRecord(const std::string& id, const std::string& project = "project-1") {
    Session s;
    s.id = SessionID(id);
    s.projectID = ProjectID(project);
    s.title = "Chat " + id;
    s.status = SessionStatus::awaitingInput;
    s.createdAt = s.updatedAt = Date::fromReferenceSeconds(700000000);
    return s;
}

// A project over the repository at `root`, on main.
inline Project projectRecord(const std::string& id, const std::filesystem::path& root) {
    Project p;
    p.id = ProjectID(id);
    p.name = "Project " + id;
    p.rootPath = root.string();
    p.defaultBranch = GitRef("main");
    return p;
}

} // namespace morvane::testing
