#pragma once

// The wording of the rows that ask the user to act: a rejected sign-in, a guest note, a stalled
// process.

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::StatusRows {

inline constexpr std::string_view unauthenticatedText = "Unauthenticated \u2014 log in to continue.";
inline constexpr std::string_view logInTitle = "Log in";
inline constexpr std::string_view openVMMonitorTitle = "Open VM Monitor";
inline constexpr std::string_view keepWaitingTitle = "Keep waiting";
inline constexpr std::string_view resolvedText = "resolved";

inline std::string_view detailsTitle(bool showingDetails) {
    return showingDetails ? "Hide details" : "Details";
}

// "Kill" for one process (or none), "Kill (3 processes)" for more.
inline std::string killTitle(std::int64_t pidCount) {
    if (pidCount < 2) return "Kill";
    return "Kill (" + std::to_string(pidCount) + " processes)";
}

// A stall offers its buttons only while it is open and both answers can be given.
inline bool offersStallButtons(bool resolved, bool canKill, bool canDismiss) {
    return !resolved && canKill && canDismiss;
}

} // namespace morvane::StatusRows
