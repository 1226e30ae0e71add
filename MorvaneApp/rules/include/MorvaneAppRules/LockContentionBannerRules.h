#pragma once

// The lock contention banner without its widgets: how it words a chat's wait for file locks
// (or its deadlock with another chat), and which holders it offers to release.

#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"

namespace morvane::LockContentionBannerRules {

using LockWaitInfo = app_store::LockWaitInfo;

inline constexpr std::string_view deadlockedTitle = "Deadlocked on file locks";
inline constexpr std::string_view waitingTitle = "Waiting for file access";
inline constexpr std::string_view deadlockedSymbol = "exclamationmark.triangle.fill";
inline constexpr std::string_view waitingSymbol = "hourglass";
inline constexpr std::string_view releaseHelp =
    "Force-release every file lock that chat holds so this one can proceed. Its unmerged work stays "
    "intact; the lock re-arms if it keeps editing.";

// The first three paths joined by ", ", then ", +N more" for the rest; empty for none.
std::string fileList(const std::vector<std::string>& files);
// Each holder's title in typographic quotes, joined by ", "; "another active chat" for none.
std::string holderList(const std::vector<LockWaitInfo::Holder>& holders);
// "Release “<title>”’s locks", the title as the chat has it.
std::string releaseTitle(std::string_view holderTitle);

// Where the banner's colours come from: the palette's attention colour for a deadlock, the
// primary text colour for a plain wait.
enum class Tint { attention, primary };

struct Content {
    std::string title;
    std::string_view symbol;
    // The title's colour: attention for a deadlock, else the secondary text colour.
    bool attentionTitle = false;
    std::string explanation;
    Tint tint = Tint::primary;
    double fillOpacity = 0;
    double strokeOpacity = 0;
    // One button per holder, in the wait's order; none when no holder is known.
    std::vector<LockWaitInfo::Holder> releases;
    bool operator==(const Content&) const = default;
};

Content content(const LockWaitInfo& wait, bool deadlocked);

} // namespace morvane::LockContentionBannerRules
