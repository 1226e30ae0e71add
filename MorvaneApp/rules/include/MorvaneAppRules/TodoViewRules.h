#pragma once

// What the idea (to-do) views show and do, decided without Qt: the capture and edit sheets'
// texts and their one confirming rule, the editor's height, the impact badges' labels, tints and
// help, the ordering toggle's look, and a row's start control with its model menus.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/TodoSectionRules.h"
#include "MorvaneCore/Store/HeuristicTriage.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Todo.h"

namespace morvane::TodoViewRules {

// --- The capture and edit sheets --------------------------------------------------------------

inline constexpr int sheetWidth = 460;
inline constexpr std::string_view quickTitle = "New idea";
inline constexpr std::string_view editTitle = "Edit idea";
inline constexpr std::string_view ideaPlaceholder =
    "What's on your mind? Jot the gist, then flesh it out\u2026";
inline constexpr std::string_view quickHint = "Ctrl+\u21B5 add";
inline constexpr std::string_view editHint = "Ctrl+\u21B5 to save";
inline constexpr std::string_view addButton = "Add";
inline constexpr std::string_view saveButton = "Save";
inline constexpr std::string_view noProject = "No project";

// The text as it is handed on: without leading and trailing white space and line breaks.
std::string trimmedIdea(std::string_view text);
// The confirming button and Ctrl+Return act only on a text that is not blank.
bool canSave(std::string_view text);
// The picker's label: the project's name when the identifier resolves (archived projects
// included), else "No project".
std::string selectedProjectName(const std::optional<Project>& resolved);

// The editor's frame height for the height its text wants.
inline constexpr int editorMinimumHeight = 160;
inline constexpr int editorMaximumHeight = 360;
int editorHeight(int wanted);

// --- Triage ------------------------------------------------------------------------------------

inline constexpr std::string_view encouragingLabelsKey = "morvane.triageEncouragingLabels";
inline constexpr bool encouragingLabelsDefault = true;

// sRGB components, opacity 1.
struct TintColour {
    double red = 0, green = 0, blue = 0;
    bool operator==(const TintColour&) const = default;
};
// The tint of a level's badge in either wording; the plain wording takes the system's red,
// orange, yellow and gray.
TintColour tint(TriageLevel level, bool encouraging);
// "<label>: <reason>", or "Impact: <label>" without a reason.
std::string badgeHelp(const TriageItem& item, bool encouraging);

// The ordering toggle for the store's impact order.
struct TriageButtonLook {
    std::string_view symbol;
    std::string_view title;
    std::string_view help;
    bool accentTint = false;
};
TriageButtonLook triageButtonLook(bool impactOrder);

// --- A row -------------------------------------------------------------------------------------

inline constexpr std::string_view fallbackDefaultModel = "claude-opus-5";
inline constexpr std::string_view summarizedHelp =
    "Summarized \u2014 the full text below is used as the prompt";
inline constexpr std::string_view moreActionsHelp = "More actions";
inline constexpr std::string_view pickProjectHelp = "Pick a project and model to start an agent on this idea";
inline constexpr std::string_view addProjectFirstHelp = "Add a project first";

// The line above the text, when there is one: a summary that is present and not empty.
std::optional<std::string> summaryLine(const Todo& todo);
std::string defaultModelID(const std::optional<std::string>& storeDefault);

// Which start control a row draws.
enum class DispatchForm {
    // The idea's project resolves: a direct button and a model menu, staying where the user is.
    direct,
    // No project of its own, but projects exist: a menu of projects, each with its models.
    pickProject,
    // Nothing to start it in.
    unavailable,
};
DispatchForm dispatchForm(bool hasDispatchProject, bool anyProjects);
std::string directHelp(std::string_view projectName);
std::string modelMenuHelp(std::string_view projectName);

// One entry of a model menu, in order; a divider between the default entry and the catalog and
// between runs of one backend.
struct ModelEntry {
    bool divider = false;
    // Whether choosing it passes no model (the chat takes the store's default).
    bool isDefaultEntry = false;
    std::optional<std::string> model;
    std::string title;
    // The context badge after the name ("1M"), drawn dimmer; empty for none.
    std::string badge;
    // The house mark: the default entry and the default model's own entry.
    bool house = false;
};
std::vector<ModelEntry> modelEntries(std::string_view defaultModel);

// The "Move to" submenu: "Unassigned", then each project; the current one is checked.
struct MoveEntry {
    std::optional<ProjectID> project;
    std::string title;
    bool current = false;
};
std::vector<MoveEntry> moveEntries(const Todo& todo, const std::vector<Project>& projects);

// A drop on a group: the idea identifiers it carries, one per non-blank line of its text.
std::vector<TodoID> droppedTodoIDs(std::string_view text);

} // namespace morvane::TodoViewRules
