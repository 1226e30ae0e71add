#pragma once

// The open chat's run controls, decided without Qt: the model menu, the effort menu with its
// orchestration item, the auto-approve toggle, and the accent and glow the composer takes from
// the orchestration effort. Everything is derived afresh from the values of one render; nothing
// here keeps state. Unknown models and efforts fall back as the catalog does: an unknown model
// is named from its identifier and offered every effort, an effort the model does not offer
// marks no row.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/BackendID.h"

namespace morvane {
struct Session;
}

namespace morvane::RunControlMenuRules {

inline constexpr std::string_view fallbackModel = "claude-opus-5";
inline constexpr std::string_view fallbackEffort = "high";
inline constexpr std::string_view defaultSuffix = "  (default)";
inline constexpr std::string_view orchestraTitle = "Radodedov";
inline constexpr std::string_view requiresControlSuffix = "  \u2014 Requires Morvane Control";
inline constexpr std::string_view notInstalledSuffix = "  \u2014 Not installed";
inline constexpr std::string_view notSignedInSuffix = "  \u2014 Not signed in";

inline constexpr std::string_view modelHelp = "Model for the next turn";
inline constexpr std::string_view effortHelp = "Reasoning effort for the next turn";
inline constexpr std::string_view orchestraEffortHelp =
    "Radodedov: maximum-effort orchestration. Runs at xhigh and lets the agent fan work out to parallel "
    "subagents on its own for thorough, verified results (uses more tokens).";
inline constexpr std::string_view orchestraOnHelp =
    "Radodedov is on for this chat and can't be turned off \u2014 start a new chat to use a different "
    "effort level.";
inline constexpr std::string_view orchestraOffHelp =
    "Radodedov can only be turned on when you start a chat \u2014 pick it in the new-chat composer.";
inline constexpr std::string_view orchestraNeedsControlHelp =
    "Radodedov is a Morvane Control capability \u2014 clone or move this project under Morvane Control to "
    "enable it.";
inline constexpr std::string_view autoTitle = "Auto";
inline constexpr std::string_view autoControlHelp =
    "Auto-approve is always on for Morvane Control chats \u2014 they run autonomously.";
inline constexpr std::string_view autoOnHelp =
    "Auto-approve mode on: Claude auto-approves safe actions; destructive ones still ask.";
inline constexpr std::string_view autoOffHelp = "Manual approvals: every gated tool asks first.";

// The open chat's own fields the controls read.
struct OpenChatFields {
    BackendID backend = BackendID::claudeCode;
    bool autoApprove = false;
    bool archived = false;
};
OpenChatFields openChatFields(const Session& session);

// Whether a backend's tool can run on this computer, as the last probe of the tools found it.
enum class BackendReadiness { ready, notInstalled, notSignedIn };

// One render's values: the open chat (none when no chat is open), the detail view's derived
// values and view state, and the store's defaults as they stand (none: unset).
struct RunControlInputs {
    std::optional<OpenChatFields> chat;
    std::string effectiveModel{fallbackModel};
    std::string effectiveEffort{fallbackEffort};
    bool isControlProject = false;
    bool orchestraTurnElapsed = false;
    std::optional<std::string> defaultModel;
    std::optional<std::string> defaultEffort;
    // By backend (the Codex family under `codex`); a backend it does not name counts as ready,
    // so that nothing is marked before the first probe or for a tool the probe does not know.
    std::map<BackendID, BackendReadiness> readiness;
};

enum class ChoiceIcon { none, checkmark, house, sparkles };

// A menu row's label. `title` is the whole text; `badge` and the suffix are its trailing parts
// that a view may draw in the secondary colour.
struct ChoiceLabel {
    std::string title;
    std::optional<std::string> badge;
    std::string suffix;
    ChoiceIcon icon = ChoiceIcon::none;
    bool operator==(const ChoiceLabel&) const = default;
};

// The title, then a space and the badge when there is one, then "  (default)" for the default.
// The icon is the check mark for the selected row (even when it is also the default), else the
// house for the default, else none.
ChoiceLabel choiceLabel(std::string_view title, std::optional<std::string_view> badge, bool isSelected,
                        bool isDefault);

// "Radodedov" for an orchestration effort in any spelling, "Auto" for exactly "auto", the
// effort as it is otherwise.
std::string effortTitle(std::string_view effort);
// "Reasoning" for the models of agents that call their depth so, "Effort" for Claude Code
// models and for identifiers no backend claims.
std::string_view effortKindWord(std::string_view model);

struct MenuRow {
    std::string value; // what choosing the row sets
    ChoiceLabel label;
    bool enabled = true;
    bool operator==(const MenuRow&) const = default;
};

struct ModelMenu {
    std::vector<MenuRow> rows;
    // The button's label: "Model: " and the model's name, then its badge apart.
    std::string labelTitle;
    std::optional<std::string> labelBadge;
    std::string_view help = modelHelp;
};
// A model whose backend cannot run here carries "  — Not installed" or "  — Not signed in" at
// the end of its title and cannot be chosen: the next turn would fail at once. The chat's own
// model keeps its check mark.
ModelMenu modelMenu(const RunControlInputs& in);
// The readiness of the backend that serves `model` (ready when no backend claims it).
BackendReadiness modelReadiness(const RunControlInputs& in, std::string_view model);
// Why a turn of `model` cannot start on this computer and how to install its tool, as the
// composer tells it when it refuses a send; none unless its backend was reported not installed.
std::optional<std::string> cannotRunReason(const std::map<BackendID, BackendReadiness>& readiness,
                                           std::string_view model);

struct OrchestraItem {
    ChoiceLabel label;
    bool enabled = false;
    std::string_view help;
    bool operator==(const OrchestraItem&) const = default;
};

struct EffortMenu {
    // The model's efforts, before the divider.
    std::vector<MenuRow> rows;
    OrchestraItem orchestra;
    // While the effort is an orchestration effort the label is the orchestration title and the
    // pill's border takes the orchestration colour.
    bool orchestraActive = false;
    std::string labelText;
    std::string_view help;
};
EffortMenu effortMenu(const RunControlInputs& in);

enum class ControlColour { accent, orchestra, secondary };

struct AutoToggle {
    bool on = false;
    bool enabled = true;
    ControlColour colour = ControlColour::secondary;
    std::string_view help;
    // The value a click asks for: the opposite of `on` as rendered.
    bool nextValue() const { return !on; }
};
AutoToggle autoToggle(const RunControlInputs& in);

// The orchestration colour while the effort is an orchestration effort and the chat is not
// archived (or no chat is open); the accent otherwise. Never `secondary`.
ControlColour composerAccent(const RunControlInputs& in);
// The accent's condition, and the orchestrated turn not yet over.
bool showsOrchestraGlow(const RunControlInputs& in);

} // namespace morvane::RunControlMenuRules
