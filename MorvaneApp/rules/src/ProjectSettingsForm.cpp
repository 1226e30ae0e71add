#include "MorvaneAppRules/ProjectSettingsForm.h"

#include <algorithm>

#include "MorvaneProtocol/Text.h"

namespace morvane::ProjectSettings {

Form seeded(const Project& project, bool controlled) {
    Form form;
    form.defaultBranch = project.defaultBranch.value;
    form.autoShipBranch = project.autoShipBranch ? project.autoShipBranch->value : std::string();
    if (const std::optional<ProjectSandbox>& sandbox = project.sandbox) {
        form.sandboxEnabled = sandbox->enabled || controlled;
        form.image = sandbox->image.value_or("");
        // Not capped above: a stored time-out beyond the stepper's range is shown as it is.
        form.idleMinutes = std::max<std::int64_t>(sandbox->idleTimeoutSeconds / 60, minIdleMinutes);
        form.allowHostExec = sandbox->allowHostExec;
    } else {
        form.sandboxEnabled = controlled;
        form.idleMinutes = ProjectSandbox::defaultIdleTimeoutSeconds / 60;
        form.allowHostExec = true;
    }
    if (const std::optional<ProjectSkerrow>& skerrow = project.skerrow) {
        form.skerrowEnabled = skerrow->enabled;
        form.skerrowKeepWarm = skerrow->keepWarmIdleSeconds;
        form.skerrowPrelandHook = skerrow->prelandHook.value_or("");
    }
    form.buildRunGitHubCredentials = project.buildRunGitHubCredentials.value_or(false);
    return form;
}

std::string defaultBranchPlaceholder(const Form& form, const Project& snapshot) {
    std::string typed = text::trimmed(form.defaultBranch);
    return typed.empty() ? snapshot.defaultBranch.value : typed;
}

Project saved(const Project& snapshot, const std::optional<Project>& current, const Form& form,
              bool controlled) {
    Project project = current ? *current : snapshot;

    if (std::string branch = text::trimmed(form.defaultBranch); !branch.empty())
        project.defaultBranch = GitRef(std::move(branch));
    const std::string autoShip = text::trimmed(form.autoShipBranch);
    if (autoShip.empty() || autoShip == project.defaultBranch.value)
        project.autoShipBranch.reset();
    else
        project.autoShipBranch = GitRef(autoShip);

    ProjectSandbox sandbox;
    sandbox.enabled = controlled || form.sandboxEnabled;
    if (std::string image = text::trimmed(form.image); !controlled && !image.empty())
        sandbox.image = std::move(image);
    sandbox.idleTimeoutSeconds = form.idleMinutes * 60;
    sandbox.allowHostExec = form.allowHostExec;
    sandbox.perSessionContainers = snapshot.sandbox && snapshot.sandbox->perSessionContainers;
    project.sandbox = std::move(sandbox);

    if (controlled && form.skerrowEnabled) {
        ProjectSkerrow skerrow;
        skerrow.enabled = true;
        skerrow.trunkBranch = snapshot.skerrow ? snapshot.skerrow->trunkBranch
                                               : std::string(ProjectSkerrow::defaultTrunkBranch);
        if (std::string hook = text::trimmed(form.skerrowPrelandHook); !hook.empty())
            skerrow.prelandHook = std::move(hook);
        skerrow.keepWarmIdleSeconds = form.skerrowKeepWarm;
        project.skerrow = std::move(skerrow);
    } else {
        project.skerrow.reset();
    }
    // A project that never had the choice keeps none stored while it stays off.
    if (form.buildRunGitHubCredentials || project.buildRunGitHubCredentials)
        project.buildRunGitHubCredentials = form.buildRunGitHubCredentials;
    return project;
}

} // namespace morvane::ProjectSettings
