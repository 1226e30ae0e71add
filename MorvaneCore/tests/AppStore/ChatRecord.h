#pragma once

#include <string>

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

} // namespace morvane::testing
