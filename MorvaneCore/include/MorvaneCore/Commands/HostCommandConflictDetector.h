#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Commands/HostCommandConflicts.h"

// When a host command of one chat collides with a host command another chat of the same project
// runs, and when a waiting chat's turn has come. Two commands collide when they are the same
// command (letter case and the blanks between words aside), when the first commands of both are
// recognised builds (`CommandSummary` category "build"), or when their word sets overlap by a
// Jaccard index of at least 0.6.
//
// Total and pure (safe on any thread); any bytes are accepted.
namespace morvane::HostCommandConflictDetector {

inline constexpr std::string_view sameCommandReason = "it's the same command";
inline constexpr std::string_view bothBuildReason = "both are build/compile commands";
inline constexpr std::string_view nearlyIdenticalReason = "the commands are nearly identical";

// The comparison form: lower-cased, cut at every space, tab, line feed and carriage return (a
// carriage return with its line feed too), empty pieces dropped, the rest joined with single
// spaces. Blanks are whole user-perceived characters: a space carrying a combining mark is
// another character and does not cut.
std::string normalize(std::string_view command);

// The words of a comparison form: its pieces between single spaces, empty ones dropped.
std::set<std::string> tokenSet(std::string_view normalized);

// The size of the intersection over the size of the union; 0 when either set is empty.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b);

// Why `a` and `b` collide (one of the three reasons above), or nothing. A command that is blank
// never collides, not even with another blank one.
std::optional<std::string> similarity(std::string_view a, std::string_view b);

// The running commands of other chats of `projectID` that `command` collides with, in the order
// of `running`. Chats and projects are told apart by the exact identifier strings.
std::vector<HostCommandConflict> conflicts(std::string_view command, const SessionID& sessionID,
                                           const ProjectID& projectID,
                                           std::span<const RunningHostCommand> running);

// Whether a waiting chat may start its command now, first come first served: no similar command
// of another chat of its project runs, and no similar command of another chat of its project
// waits ahead of its own first queue entry. Waiters of other projects and dissimilar waiters do
// not hold it back; a chat that is not in the queue is judged against the whole queue.
bool queuedWaiterMayClaim(const SessionID& sessionID, std::string_view command, const ProjectID& projectID,
                          std::span<const RunningHostCommand> running,
                          std::span<const QueuedHostCommand> queue);

} // namespace morvane::HostCommandConflictDetector
