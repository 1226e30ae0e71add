#pragma once

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// A file lock as it is handed over between runs: the branch that scopes it, the normalized
// path and the chat that holds it.
struct PersistedLock {
    std::string domain;
    std::string path;
    SessionID holder;
};
BOOST_DESCRIBE_STRUCT(PersistedLock, (), (domain, path, holder))

} // namespace morvane
