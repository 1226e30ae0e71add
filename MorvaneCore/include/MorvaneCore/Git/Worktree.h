#pragma once

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// A chat's own git worktree and branch, as the store records it in the session's row; every
// later worktree operation is handed this record again. The JSON keys are the field names.
struct Worktree {
    SessionID sessionID;
    std::string path;   // absolute path of the worktree folder
    std::string branch; // "morvane/" and the chosen name, for a worktree the manager made
    std::string
        baseSHA; // full id of the commit the worktree was cut from; status and diff measure against it
    Date createdAt;
};
BOOST_DESCRIBE_STRUCT(Worktree, (), (sessionID, path, branch, baseSHA, createdAt))

} // namespace morvane
