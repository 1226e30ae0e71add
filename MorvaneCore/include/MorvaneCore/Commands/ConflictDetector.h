#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Commands/ConflictMatch.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The work a session is about to start. Its paths are compared with other sessions' paths after
// `ConflictDetector::normalize`, so both sides must be relative to the same root.
struct ConflictCandidate {
    std::string task;
    std::vector<std::string> files;
};
BOOST_DESCRIBE_STRUCT(ConflictCandidate, (), (task, files))

// What another session of the project is doing.
struct ActiveWork {
    SessionID sessionID;
    std::string title; // shown in reasons and prompts
    std::string task;
    std::vector<std::string> changedFiles;
};
BOOST_DESCRIBE_STRUCT(ActiveWork, (), (sessionID, title, task, changedFiles))

} // namespace morvane

// Tells whether the work sessions of one project are about to do overlaps. Static functions
// without state, callable from any thread; they never fail.
namespace morvane::ConflictDetector {

// The normal form in which worktree paths are compared, here and by the locks: white space
// (Unicode spaces and the horizontal tab, not line breaks) trimmed at both ends, then the path
// cut at "/" into segments; empty and "." segments go, and ".." takes back the segment before
// it (lexically, without looking at the disk; at the root it goes too, so no path climbs out).
// Case stays. "src/../a", "./a//", "/a" and "a" are one path; the result may be empty.
std::string normalize(std::string_view path);

// One match per session of `work` whose work overlaps the candidate's, in the order of `work`.
// A session overlaps when a path of the candidate and one of its changed paths lie one inside
// the other (or are the same), comparing whole components: "src" overlaps "src/app/main.c",
// "src/a" does not overlap "src/ab". Such a match lists the inner paths, and its reason reads
// "Both touch p1, p2, p3" with " (+N more)" after the third. Without shared paths, a session
// whose task reads like the candidate's (`intentOverlaps`) matches with the reason
// "Similar task (w1, w2, w3)" naming up to three shared words. Paths that normalise to nothing
// are ignored. The caller passes only the other sessions' work.
std::vector<ConflictMatch> detect(const ConflictCandidate& candidate, const std::vector<ActiveWork>& work);

// The significant words of a task text: its lower-cased runs of letters and numbers of at least
// four user-perceived characters that are not common words of task texts ("with", "update",
// "implement", ...), each once, in order of first appearance.
std::vector<std::string> tokens(std::string_view task);

// Whether two token lists describe similar work: at least two words shared, and the shared
// words at least 0.3 of all distinct words of both.
bool intentOverlaps(const std::vector<std::string>& a, const std::vector<std::string>& b);

} // namespace morvane::ConflictDetector
