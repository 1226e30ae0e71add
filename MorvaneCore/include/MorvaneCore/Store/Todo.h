#pragma once

// A to-do (an idea, in the interface): a line of text captured for one of the user's projects,
// or for none, to be started later as a chat; and the impact class triage gives it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

// Most important first. Reading a stored level is an exact match of the raw value
// (enumFromRaw); a level a model wrote goes through triageLevelFromToken.
MORVANE_ENUM(TriageLevel, critical, high, medium, low)

// 3 for critical down to 0 for low: higher is more important.
int severity(TriageLevel level);
std::string_view plainLabel(TriageLevel level);
std::string_view encouragingLabel(TriageLevel level);
inline std::string_view label(TriageLevel level, bool encouraging) {
    return encouraging ? encouragingLabel(level) : plainLabel(level);
}

// Models write levels loosely: any letter case, horizontal white space around the word (but
// not line breaks), and "crit" and "med" for short.
std::optional<TriageLevel> triageLevelFromToken(std::string_view token);

// Identified by `id`; `id` and `createdAt` never change once made.
struct Todo {
    TodoID id;
    std::string text;                   // as the user wrote it
    std::optional<ProjectID> projectID; // none: a to-do of no project
    TodoStatus status = TodoStatus::open;
    std::optional<SessionID> dispatchedSessionID; // the chat started from it
    std::optional<std::string> summary;           // written by the intelligence provider
    std::optional<TriageLevel> triageLevel;
    std::optional<std::int64_t> triageRank;  // 0 for the most important of the last pass
    std::optional<std::string> triageReason; // a model ranking's few words; none after heuristics
    Date createdAt;
    Date updatedAt;
};
BOOST_DESCRIBE_STRUCT(Todo, (),
                      (id, text, projectID, status, dispatchedSessionID, summary, triageLevel, triageRank,
                       triageReason, createdAt, updatedAt))

} // namespace morvane
