#pragma once

// The messages with which a chat on one Mac asks the Mac that arbitrates its project's file
// locks for paths, and gives them back. Both sides compare the project as upper-case UUID text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// One acquire or release. The format version is carried, not checked, by the record: the
// arbitrating Mac decides what it serves.
struct DavevaLockRequest {
    std::string requestID; // chosen by the requester, carried back in every decision on it
    std::string projectUUID;
    std::string domainRef; // locks are keyed by domain and path
    std::string sessionID; // the holder at the arbitrating Mac
    // On an acquire nothing (or nothing listed) is refused; on a release nothing means every
    // path the chat holds.
    std::optional<std::vector<std::string>> paths;
    // Only on a release: what must have arrived before the released paths are granted again.
    std::optional<std::vector<DavevaHead>> requiredHeads;
    std::int64_t formatVersion = DavevaFormat::version;

    void didDecode(); // raises for a "projectUUID" that is no UUID
};
BOOST_DESCRIBE_STRUCT(DavevaLockRequest, (),
                      (requestID, projectUUID, domainRef, sessionID, paths, requiredHeads, formatVersion))

// The arbitrating Mac's answer to one acquire: `queued` is followed by one more decision.
struct DavevaLockDecisionMsg {
    MORVANE_NESTED_ENUM(Outcome, granted, queued, cancelled)

    std::string requestID;
    std::string projectUUID;
    std::string domainRef;
    std::string sessionID;
    Outcome outcome = Outcome::cancelled;

    void didDecode(); // raises for a "projectUUID" that is no UUID
};
BOOST_DESCRIBE_STRUCT(DavevaLockDecisionMsg, (), (requestID, projectUUID, domainRef, sessionID, outcome))

} // namespace morvane
