#pragma once

// What the open chat's header says and offers: its status line (tokens, turn timer, diff size,
// ship status), renaming, refreshing, and the chat's auto-ship switch with the branch it ships
// to. Pure functions of the store's values as they are now; the view draws their answers. Main
// thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Trunk/ShipStatus.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/DiffStat.h"

namespace morvane::DetailHeader {

inline constexpr std::string_view renameHelp = "Rename chat";
inline constexpr std::string_view renameTitle = "Rename chat";
inline constexpr std::string_view refreshTitle = "Refresh";
inline constexpr std::string_view shipTitle = "Ship";
inline constexpr std::string_view shipDestinationHelp =
    "Destination branch autoship merges this chat into. Defaults to the project's autoship branch "
    "(the project root repo).";
inline constexpr std::string_view noChatTitle = "Session";
inline constexpr std::string_view tokensHelp = "Total tokens (input + output) used this session";
inline constexpr std::string_view runningTimerHelp = "Elapsed time for the running turn";
inline constexpr std::string_view lastRunTimerHelp = "Duration of the last completed run";
inline constexpr std::string_view waitingTitle = "Waiting for access";
inline constexpr std::string_view waitingHelp =
    "Queued until the conflicting work merges, then resumes automatically.";
inline constexpr std::string_view shipStatusHelp = "Autoship status";
inline constexpr std::string_view shipUnavailableHelp =
    "Autoship/automerge is only available for Morvane Control projects — clone or move this project "
    "under Morvane Control to enable it.";
inline constexpr std::string_view revertTitle = "Revert to this message?";
inline constexpr std::string_view revertConfirm = "Revert & Edit";
inline constexpr std::string_view revertMessage =
    "This deletes this message and everything after it and rewinds the agent's memory to before it. "
    "Your files are left unchanged. The message goes back into the composer so you can edit and "
    "resend it.";

// Where the chat's finished work ships to.
struct ShipTarget {
    std::string inherited;               // the project's autoship branch, else its default branch
    std::optional<std::string> override; // the chat's own choice
    std::string current;                 // the override when it says something, else inherited
};
ShipTarget shipTarget(const std::optional<Project>& project, const std::optional<std::string>& shipBranch);

struct ShipToggle {
    bool enabled = false; // a chat with auto-ship on can always switch it off
    std::string help;
    std::string symbol;
};
ShipToggle shipToggle(bool autoShip, bool controlled, const std::string& current);

// One row of the destination menu; `branch` none is the project default.
struct ShipDestination {
    std::string title;
    std::optional<std::string> branch;
    bool checked = false;
};
// The project default first, then each of `branches` in list order.
std::vector<ShipDestination> shipDestinations(const ShipTarget& target,
                                              const std::vector<std::string>& branches);

// 999 reads "999", 12,345 "12.3k", 1,500,000 "1.5M"; the tenths round (half to even).
std::string formatTokens(std::int64_t tokens);
// Whole seconds as "m:ss", from an hour up "h:mm:ss" (hours uncapped); a negative count is 0.
std::string formatDuration(std::int64_t seconds);

// Input plus output tokens over every turn that reported its usage; none without such a turn.
std::optional<std::int64_t> sessionTokens(std::span<const SharedAgentEvent> transcript);
// When the running turn began: the last user message of the transcript, else the chat's own
// record of it.
std::optional<Date> currentTurnStart(std::span<const SharedAgentEvent> transcript,
                                     const std::optional<Date>& lastUserMessageAt);
// The duration of the last run that reported one.
std::optional<std::int64_t> lastRunDurationMs(std::span<const SharedAgentEvent> transcript);

// What the status line's timer shows: the running turn's elapsed time while the chat is busy
// and its start is known, else the last run's duration; none otherwise.
struct TurnTimer {
    std::string title;
    std::string help;
    bool ticks = false;
};
std::optional<TurnTimer> turnTimer(bool busy, const std::optional<Date>& start,
                                   const std::optional<std::int64_t>& lastRunMs, Date now);

// "· 3 files +120 −7"; none unless a file changed.
std::optional<std::string> diffSize(const std::optional<DiffStat>& diff);

// The pill's title and system image; none for a skipped ship.
std::optional<std::pair<std::string, std::string>> shipStatusLabel(const ShipStatus& status);
// Conflicts and failures draw in the attention colour.
bool shipStatusNeedsAttention(const ShipStatus& status);

} // namespace morvane::DetailHeader
