#pragma once

// The Control conversion sheet without its widgets: the two ways of bringing a project under
// Morvane Control, what the sheet says for each, where it shows the project landing, and when
// it may be confirmed.

#include <string>
#include <string_view>

namespace morvane::ConvertToControlForm {

inline constexpr std::string_view title = "Convert to Morvane Control";
inline constexpr std::string_view keepSegment = "Keep my copy";
inline constexpr std::string_view moveSegment = "Move it in";
inline constexpr std::string_view serviceWarning =
    "Morvane Control needs the container service \u2014 turn it on in Settings \u2192 Sandbox.";

// The line under the title, naming the project.
std::string subtitle(std::string_view name);
// What the chosen way does: a clone beside the original, or the whole folder moved in.
std::string_view explanation(bool keepOriginal);
// "New location: " and the Control folder joined with the last component of the project's
// folder, whichever way is chosen; the store may still pick another free name for a clone.
std::string newLocation(std::string_view controlBase, std::string_view rootPath);
// The sheet starts nothing while the container service is off.
inline bool convertEnabled(bool containerServiceEnabled) {
    return containerServiceEnabled;
}

} // namespace morvane::ConvertToControlForm
