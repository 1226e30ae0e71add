#pragma once

// The project settings sheet's edits: the values it seeds from a project, and the project it
// saves from them. The sheet edits copies; only "Save" turns them into one updated project.
// Pure functions; the sheet passes the Control check's answer for the project's root.

#include <cstdint>
#include <optional>
#include <string>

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

} // namespace morvane::ProjectSettings
