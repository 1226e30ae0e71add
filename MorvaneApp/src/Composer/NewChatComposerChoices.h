#pragma once

// The new-chat composer's rules, free of Qt: its own state, every effective choice derived from
// the user's overrides, the project and the store's defaults, and what each control shows (its
// title, whether it is there and enabled, its help text and its menu items).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Composer/ComposerAttachment.h"
#include "MorvaneAppRules/RunControlMenuRules.h"
#include "MorvaneCore/Store/Project.h"

namespace morvane {

class ComposerStoreActions;

namespace NewChatComposerRules {
// The project chosen in a composer, shared with the home page; holds the project's id.
inline constexpr std::string_view lastProjectIDKey = "morvane.home.lastProjectID";
inline constexpr std::string_view fallbackModel = "claude-opus-5";
inline constexpr std::string_view fallbackSupervisorModel = "claude-fable-5";
inline constexpr std::string_view fallbackEffort = "high";
inline constexpr std::string_view fallbackBranch = "main";
inline constexpr std::string_view orchestraTitle = "Radodedov";
} // namespace NewChatComposerRules

// What the composer holds itself. Every field starts as it does here each time a composer
// appears; nothing of it outlives the composer.
struct NewChatComposerState {
    std::string draft;
    std::vector<ComposerAttachment> attachments;
    bool floating = false;
    bool background = false;
    // The sidebar row picked in this composer. The shared setting keeps only the project's id,
    // which a project of another computer may share; the row tells them apart.
    std::optional<std::string> chosenRowID;
    std::optional<std::string> modelOverride;
    std::optional<std::string> effortOverride;
    std::vector<std::string> branches;
    std::optional<std::string> selectedBranch;
    bool useWorktree = true;
    bool runOnMesh = false;
    bool ephemeralMode = false;
    std::optional<bool> autoOverride;
    std::optional<bool> shipOverride;
    // Off until the first branch list of the composer's life is in: nothing slides before.
    bool layoutAnimationsEnabled = false;
};

// The effective choices, derived afresh for every render and for every start.
struct NewChatComposerChoices {
    std::vector<ProjectSummary> projects; // the sidebar's, in its order
    std::optional<ProjectSummary> selectedSummary;
    // The selected summary's project when it is one of this computer and the store still has it.
    std::optional<Project> localProject;
    // Not in scratch mode and the selected project is a Control project: auto-approve is locked
    // on, the orchestra effort is offered and the palette is the Control one.
    bool controlledSelection = false;
    bool orchestraSelected = false;
    std::string effectiveModel;
    std::string effectiveEffort;
    bool effectiveAuto = false;
    std::string effectiveBranch;
    bool shipAvailable = false;
    // The autoship choice in force: the override or the store's default, when ship is available.
    bool shipOn = false;
    bool skerrowActive = false;
    bool showsMeshSelector = false;
    // The defaults the menus mark with "(default)".
    std::string defaultModel;
    std::string defaultEffort;
    std::optional<std::string> defaultBranch;
    // What the agent tools' probe found, by backend (the Codex family under `codex`).
    std::map<BackendID, RunControlMenuRules::BackendReadiness> readiness;
    // The chat would run on this computer, the only one `readiness` speaks for: not a project of
    // another computer, not the mesh.
    bool runsHere = true;
    // Why the chat's agent could not start in the sandbox container it would run in.
    std::optional<std::string> sandboxRefusal;

    bool selectionIsRemote() const { return selectedSummary && selectedSummary->hostID; }
    // Whether the agent of `model` can run where the chat would: ready when the chat runs
    // elsewhere, when no backend claims the model or when the probe did not report its backend.
    RunControlMenuRules::BackendReadiness modelReadiness(std::string_view model) const;
    // Why the effective model's agent cannot run where the chat would, with what would let it;
    // none when it can, or when the chat runs elsewhere.
    std::optional<std::string> cannotRunReason() const;
};

// `readiness` is what the agent tools' probe found: a chosen or default model whose agent
// cannot run here gives way to one that can, so that a start never fails at once.
NewChatComposerChoices
deriveChoices(const NewChatComposerState& state, const ComposerStoreActions& store,
              std::string_view lastProjectID,
              std::map<BackendID, RunControlMenuRules::BackendReadiness> readiness = {});

// The summary that `lastProjectID` (and the row picked here) names: the picked row while it
// still carries that id, else the project of this computer with that id, else the first with it.
std::optional<ProjectSummary> summaryForStoredID(const std::vector<ProjectSummary>& projects,
                                                 std::string_view lastProjectID,
                                                 const std::optional<std::string>& chosenRowID);

// The effort a model runs at for a chosen effort and project.
std::string effectiveEffortFor(std::string_view chosenEffort, std::string_view model,
                               bool controlledSelection);

// "Radodedov" for an orchestra effort, "Auto" for "auto", the effort itself otherwise.
std::string effortLabel(std::string_view effort);
// "Reasoning" for the agents whose depth is called reasoning, "Effort" for the others.
std::string_view effortNoun(std::string_view model);

enum class ComposerMenuIcon { none, checkmark, house, sparkles };

struct ComposerMenuItem {
    std::string value; // what picking the item sets
    std::string label;
    ComposerMenuIcon icon = ComposerMenuIcon::none;
    bool enabled = true;
    bool dividerBefore = false;
    std::string help;
    bool operator==(const ComposerMenuItem&) const = default;
};

// The shared label of branch, model and effort items: the title, a space and the badge when
// there is one, then "  (default)" for the default.
std::string choiceLabel(std::string_view title, std::optional<std::string_view> badge, bool isDefault);
ComposerMenuIcon choiceIcon(bool isSelected, bool isDefault);

std::vector<ComposerMenuItem> branchMenuItems(const NewChatComposerState& state,
                                              const NewChatComposerChoices& choices);
// A model whose agent cannot run here carries "  — Not installed" or "  — Not signed in" and
// cannot be picked.
std::vector<ComposerMenuItem> modelMenuItems(const NewChatComposerChoices& choices);
// The model's efforts, then the orchestra item after a divider.
std::vector<ComposerMenuItem> effortMenuItems(const NewChatComposerChoices& choices);

// What each control of the composer shows.
struct NewChatComposerPresentation {
    bool showsProjectMenu = false;
    std::string projectTitle;
    bool projectIsRemote = false;
    bool showsBranchControls = false; // the branch menu and the worktree toggle
    std::string branchTitle;
    bool branchMenuEnabled = false;
    std::string branchHelp;
    bool worktreeOn = true;
    std::string worktreeHelp;
    bool showsDestinationMenu = false;
    bool destinationIsMesh = false;
    std::string destinationTitle;
    std::string destinationHelp;
    bool ephemeralOn = false;
    std::string ephemeralHelp;
    bool paletteControlled = false;

    std::string placeholder;
    bool inputEnabled = false;
    // Why a start is refused though there is something to start, shown by the send button.
    std::optional<std::string> startRefusal;
    bool acceptsAttachments = false;
    // A thin accent border marks a Control project's chat; the orchestra effort has its own.
    bool accentBorder = false;
    bool orchestraBorder = false;

    bool autoOn = false;
    bool autoLocked = false;
    std::string autoHelp;
    bool showsShipToggle = false;
    bool shipOn = false;
    bool shipEnabled = false;
    std::string shipHelp;
    // What hovering the unavailable ship toggle tells; the help text otherwise.
    std::string shipHoverText;
    bool attachEnabled = false;
    std::string modelTitle;
    bool modelMenuEnabled = true;
    std::string modelHelp;
    bool effortIsOrchestra = false;
    std::string effortTitle;
    std::string effortHelp;
};

NewChatComposerPresentation present(const NewChatComposerState& state, const NewChatComposerChoices& choices);

namespace NewChatComposerWording {
std::string worktreeHelp(bool useWorktree, std::string_view branch);
std::string_view ephemeralHelp(bool on);
std::string_view autoHelp(bool locked, bool on);
std::string_view shipHelp(bool available, bool on);
inline constexpr std::string_view shipUnavailableHover =
    "Autoship/automerge is only available for Morvane Control projects \u2014 clone or move this project "
    "under Morvane Control to enable it.";
std::string_view orchestraHelp(bool available);
inline constexpr std::string_view branchHelp = "Base branch the new chat starts from";
inline constexpr std::string_view destinationHelp =
    "Where the new chat runs: Here (this computer), or Spanfield \u2014 auto-routed to the best other host "
    "on "
    "your "
    "Spanfield mesh and moved between hosts as availability changes.";
inline constexpr std::string_view modelHelp = "Model for the new chat";
inline constexpr std::string_view supervisorModelHelp =
    "Radodedov runs the supervisor model set in Settings \u203a Agents.";
inline constexpr std::string_view effortHelp = "Reasoning effort for the new chat";
inline constexpr std::string_view attachmentsToAnotherMac =
    "Attachments can't be sent to a project on another computer yet \u2014 the chat started without them.";
inline constexpr std::string_view attachmentsToMesh =
    "Attachments can't ride a mesh dispatch yet \u2014 the chat started without them.";
} // namespace NewChatComposerWording

} // namespace morvane
