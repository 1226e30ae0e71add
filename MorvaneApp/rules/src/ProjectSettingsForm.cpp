/*
 * Carries project settings into an editable form and back, and derives the captions and enabled
 * states of the cards around it. seeded fills the form from a stored project; saved lays the
 * edited form over the current project, or over the snapshot if there is no current one. The
 * controlled flag runs through both directions: it forces the sandbox on and decides whether
 * skerrow settings may be stored. The card functions only read their arguments, so they can be
 * called again after each edit.
 */
#include "MorvaneAppRules/ProjectSettingsForm.h"

#include <algorithm>

#include "MorvaneProtocol/Text.h"

namespace morvane::ProjectSettings {

// Seconds become whole minutes by integer division before the lower bound applies: a stored 659
// counts as 10. With no stored skerrow settings, those form fields keep the defaults of Form.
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
        // With no stored sandbox, only a controlled project starts with it switched on, while host
        // execution starts out allowed.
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

// A field of blanks counts as empty, as it does in saved, so the snapshot's branch stands in for
// it.
std::string defaultBranchPlaceholder(const Form& form, const Project& snapshot) {
    std::string typed = text::trimmed(form.defaultBranch);
    return typed.empty() ? snapshot.defaultBranch.value : typed;
}

Project saved(const Project& snapshot, const std::optional<Project>& current, const Form& form,
              bool controlled) {
    // Starting from the current project keeps its latest values for whatever is not assigned
    // below.
    Project project = current ? *current : snapshot;

    // A blank field leaves the branch as it was. This step must come before the auto-ship
    // comparison, which needs the new default branch.
    if (std::string branch = text::trimmed(form.defaultBranch); !branch.empty())
        project.defaultBranch = GitRef(std::move(branch));
    // An auto-ship branch equal to the default one is stored as none. With the default set to
    // "main", typing " main " clears it, because the comparison uses the trimmed text.
    const std::string autoShip = text::trimmed(form.autoShipBranch);
    if (autoShip.empty() || autoShip == project.defaultBranch.value)
        project.autoShipBranch.reset();
    else
        project.autoShipBranch = GitRef(autoShip);

    // Built afresh and not edited in place, so clearing the image field also removes a stored
    // image. The entry is written even when the sandbox is off, which keeps the time-out and the
    // host choice.
    ProjectSandbox sandbox;
    sandbox.enabled = controlled || form.sandboxEnabled;
    // A controlled project never gets a custom image stored, whatever the form holds.
    if (std::string image = text::trimmed(form.image); !controlled && !image.empty())
        sandbox.image = std::move(image);
    // The form counts minutes and the project seconds: 15 becomes 900.
    sandbox.idleTimeoutSeconds = form.idleMinutes * 60;
    sandbox.allowHostExec = form.allowHostExec;
    // Comes from the snapshot and not from the form; without this line the fresh sandbox would
    // lose the setting.
    sandbox.perSessionContainers = snapshot.sandbox && snapshot.sandbox->perSessionContainers;
    project.sandbox = std::move(sandbox);

    // Both conditions are needed. Otherwise the whole entry is removed, and with it the stored
    // hook, trunk branch and keep-warm time.
    if (controlled && form.skerrowEnabled) {
        ProjectSkerrow skerrow;
        skerrow.enabled = true;
        // An existing trunk branch is carried over; the default name serves only when the snapshot
        // has no skerrow entry.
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

SkerrowCard skerrowCard(const Form& form, const Project& snapshot, const SkerrowInputs& inputs) {
    SkerrowCard card;
    card.toggleEnabled = inputs.containerServiceEnabled && !inputs.perSessionContainers;
    // Per-session containers are reported first: while they are on, starting the container service
    // would not make the toggle available.
    if (inputs.perSessionContainers)
        card.unavailableCaption =
            "Unavailable with per-session containers \u2014 skerrow needs the shared primary container in "
            "this version.";
    else if (!inputs.containerServiceEnabled)
        card.unavailableCaption = "Turn on the container service in Settings \u2192 Sandbox to use skerrow.";
    // The form may still say enabled while the toggle is unavailable, and the details stay hidden
    // then.
    card.showsDetails = form.skerrowEnabled && card.toggleEnabled;
    // During a promotion the label is left at its initial value. Otherwise it follows the typed
    // branch, so it changes as the user edits the field.
    if (!inputs.promoting)
        card.promoteLabel = "Promote trunk \u2192 " + defaultBranchPlaceholder(form, snapshot);
    card.promoteEnabled = !inputs.chatRunning && !inputs.promoting;
    // Depends on running chats alone: a promotion under way disables the button but keeps the
    // explanatory caption.
    card.promoteCaption = inputs.chatRunning
                              ? "Finish or stop this project's running chats before promoting."
                              : "Squash everything currently on the trunk into your real branch as one "
                                "commit. Trunk reaches your real branch only when you promote.";
    return card;
}

std::string keepWarmLabel(std::int64_t seconds) {
    return "Release an idle file after " + std::to_string(seconds) + "s";
}

std::string idleLabel(std::int64_t minutes) {
    return "Stop container after " + std::to_string(minutes) + " min idle";
}

LocationCard locationCard(bool controlled, bool containerServiceEnabled) {
    LocationCard card;
    card.showsBadge = controlled;
    card.showsButtons = !controlled;
    card.convertEnabled = !controlled && containerServiceEnabled;
    // Linux has no iCloud: the clause that names it names no service here.
    card.caption = controlled ? "This repo is permanently managed by Morvane under ~/.morvane/control/ "
                                "\u2014 outside synced folders and your own folders. A Morvane Control "
                                "project can't be moved or released."
                              : "Relocate this repo to a new folder \u2014 e.g. out of a synced folder "
                                "\u2014 or bring it permanently under Morvane Control. Live chats pause and "
                                "resume automatically; an original is removed only after the move is "
                                "verified.";
    // Shown only where conversion is on offer but held back by the service; a controlled project
    // has nothing left to convert.
    card.showsServiceWarning = !controlled && !containerServiceEnabled;
    return card;
}

std::string convertDialogTitle(std::string_view name) {
    return "Convert \u201c" + std::string(name) + "\u201d to Morvane Control?";
}

std::string_view convertDialogMessage() {
    return "This permanently brings the project under Morvane Control \u2014 managed in ~/.morvane/control/, "
           "out of synced folders, using the shared sandbox container, the git interceptor, and autoship. It "
           "can't be undone: a Morvane Control project can't be released or moved back.\n\n"
           "\u201cKeep a Copy\u201d clones it into Control and leaves your original folder exactly where it "
           "is. \u201cMove Repo In\u201d relocates the whole repo (including uncommitted work) and removes "
           "the original once the move is verified. Either way runs in the background; the project is "
           "locked until it finishes.";
}

} // namespace morvane::ProjectSettings
