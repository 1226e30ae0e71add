#pragma once

#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Another session whose work overlaps the work a session is about to do, as the conflict
// question names it. Identified by the text of `sessionID`.
struct ConflictMatch {
    SessionID sessionID;
    std::string sessionTitle;
    // The overlapping paths in normal form, each once, in the order they were found; empty when
    // the match rests on the similarity of the two tasks alone.
    std::vector<std::string> sharedPaths;
    std::string reason; // one line, such as "Both touch src/a.c, docs (+1 more)"

    const std::string& id() const { return sessionID.rawValue(); }
};
BOOST_DESCRIBE_STRUCT(ConflictMatch, (), (sessionID, sessionTitle, sharedPaths, reason))

} // namespace morvane
