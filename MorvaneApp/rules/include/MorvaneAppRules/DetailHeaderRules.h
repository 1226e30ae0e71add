#pragma once

// What the open chat's header actions say and offer: renaming, refreshing, and the chat's
// auto-ship switch with the branch it ships to. Pure functions of the store's values as they
// are now; the view draws their answers. Main thread only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Store/Project.h"

namespace morvane::DetailHeader {

inline constexpr std::string_view renameHelp = "Rename chat";
inline constexpr std::string_view renameTitle = "Rename chat";
inline constexpr std::string_view refreshTitle = "Refresh";
inline constexpr std::string_view shipTitle = "Ship";
inline constexpr std::string_view shipDestinationHelp =
    "Destination branch autoship merges this chat into. Defaults to the project's autoship branch "
    "(the project root repo).";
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

} // namespace morvane::DetailHeader
