#pragma once

// The overlapping-work sheet without its widgets: what it says about the prompt and which answer
// each of its buttons hands to the store.

#include <array>
#include <string>
#include <string_view>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

namespace morvane::ConflictSheetRules {

inline constexpr std::string_view title = "Possible conflict";
inline constexpr std::string_view symbol = "exclamationmark.triangle.fill";
inline constexpr std::string_view taskCaption = "Task";
inline constexpr std::string_view conflictsCaption = "Conflicts with";
inline constexpr std::string_view waitNote =
    "\u201cWait for Access\u201d keeps this agent queued until the conflicting work merges, then lets it "
    "continue automatically.";

// "“<title>” wants to start a task that overlaps work already in progress.", the title as the
// chat has it, quotation marks of its own included.
std::string subtitle(std::string_view sessionTitle);

enum class ButtonRole { destructive, standard, defaultAction };

struct Button {
    std::string_view label;
    ConflictChoice choice;
    ButtonRole role;
};

// The buttons in the row's order; a flexible space follows the first.
inline constexpr std::array<Button, 4> buttons{{
    {"Cancel Task", ConflictChoice::cancel, ButtonRole::destructive},
    {"Proceed Anyway", ConflictChoice::proceed, ButtonRole::standard},
    {"Wait for Access", ConflictChoice::waitForAccess, ButtonRole::standard},
    {"Add to To-Do", ConflictChoice::defer, ButtonRole::defaultAction},
}};

} // namespace morvane::ConflictSheetRules
