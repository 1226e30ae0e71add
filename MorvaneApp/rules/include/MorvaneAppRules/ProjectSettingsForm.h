#pragma once

// The project settings sheet's edits: the values it seeds from a project, and the project it
// saves from them. The sheet edits copies; only "Save" turns them into one updated project.
// Pure functions; the sheet passes the Control check's answer for the project's root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Store/Project.h"

namespace morvane::ProjectSettings {

inline constexpr int minIdleMinutes = 1;
inline constexpr int maxIdleMinutes = 240;

struct Form {
    std::string defaultBranch;
    std::string autoShipBranch;
    bool sandboxEnabled = false;
    std::string image;
    std::int64_t idleMinutes = 15;
    bool allowHostExec = true;
    bool skerrowEnabled = false;
    std::int64_t skerrowKeepWarm = ProjectSkerrow::defaultKeepWarmIdleSeconds;
    std::string skerrowPrelandHook;
    bool buildRunGitHubCredentials = false;

    friend bool operator==(const Form&, const Form&) = default;
};

Form seeded(const Project& project, bool controlled);

// The autoship field's placeholder: what the default-branch field says, else the stored branch.
std::string defaultBranchPlaceholder(const Form& form, const Project& snapshot);

// The project to store. `snapshot` is the project as the sheet opened it; `current` the
// store's copy now, whose fields the sheet does not edit win, so that a repository moved while
// the sheet was up keeps its new root.
Project saved(const Project& snapshot, const std::optional<Project>& current, const Form& form,
              bool controlled);

inline constexpr int minKeepWarmSeconds = 1;
inline constexpr int maxKeepWarmSeconds = 60;

// What the trunk card of a Control project shows, from the sheet's values and what it reads live.
struct SkerrowCard {
    bool toggleEnabled = false;
    // Why the toggle is disabled; empty while it is enabled.
    std::string unavailableCaption;
    // The keep-warm, pre-land and promote rows.
    bool showsDetails = false;
    // Empty while a promotion runs: the button shows a spinner instead.
    std::string promoteLabel;
    bool promoteEnabled = false;
    std::string promoteCaption;
    friend bool operator==(const SkerrowCard&, const SkerrowCard&) = default;
};
struct SkerrowInputs {
    bool containerServiceEnabled = false;
    bool perSessionContainers = false;
    bool chatRunning = false; // a chat of the project is provisioning, running or awaiting approval
    bool promoting = false;   // a promotion started from the sheet runs
};
SkerrowCard skerrowCard(const Form& form, const Project& snapshot, const SkerrowInputs& inputs);
std::string keepWarmLabel(std::int64_t seconds); // "Release an idle file after <seconds>s"
std::string idleLabel(std::int64_t minutes);     // "Stop container after <minutes> min idle"

// The repository location card.
struct LocationCard {
    bool showsBadge = false;   // "Morvane Control"
    bool showsButtons = false; // "Enable Morvane Control…" and "Move…"
    bool convertEnabled = false;
    std::string caption;
    bool showsServiceWarning = false; // the conversion needs the container service
    friend bool operator==(const LocationCard&, const LocationCard&) = default;
};
LocationCard locationCard(bool controlled, bool containerServiceEnabled);
// The conversion dialog's title and message, naming the project.
std::string convertDialogTitle(std::string_view name);
std::string_view convertDialogMessage();

} // namespace morvane::ProjectSettings
