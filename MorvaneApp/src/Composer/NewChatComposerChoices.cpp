/*
 * Turns the composer's own state, the store's answers and the probe's findings into one set of
 * effective choices, then into what the menus and controls show. Control runs one way:
 * deriveChoices asks the store and settles project, route, model, effort and toggles, and the menu
 * builders and present read its result without going back to the store. Nothing is kept between
 * calls, so after a change the choices have to be derived again before anything is presented.
 * Choices and state passed together should belong to the same moment, because present reads
 * scratch mode, the worktree toggle and the mesh toggle straight from the state.
 */
#include "Composer/NewChatComposerChoices.h"

#include <algorithm>

#include "Composer/ComposerStoreActions.h"
#include "MorvaneCore/Backends/OrchestrationMode.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Session/SessionRunPolicy.h"
#include "MorvaneProtocol/BackendID.h"

namespace morvane {

namespace {

namespace choiceRules = NewChatComposerRules;

bool isOrchestra(std::string_view effort) {
    return OrchestrationMode::isOrchestra(std::string(effort));
}

// Only an absent value falls back; a present but empty string is kept as it is.
std::string orValue(const std::optional<std::string>& value, std::string_view fallback) {
    return value ? *value : std::string(fallback);
}

using Readiness = RunControlMenuRules::BackendReadiness;

// A model the probe found able to run, and not merely unreported.
bool knownRunnable(const NewChatComposerChoices& c, std::string_view model) {
    // Stricter than modelReadiness: a model without a backend, or whose backend the probe left
    // out, counts as not runnable here, while modelReadiness calls both ready.
    std::optional<BackendID> backend = backendForModel(model);
    if (!backend) return false;
    // Findings for the whole Codex family sit under one key, so a family member has to be looked
    // up as codex or it would seem unreported.
    const auto found = c.readiness.find(isCodexFamily(*backend) ? BackendID::codex : *backend);
    return found != c.readiness.end() && found->second == Readiness::ready;
}

// The chosen model while its agent can run; otherwise the first provider's default, then the
// first catalog model, that the probe found runnable; the chosen one when none is.
std::string runnableModel(const NewChatComposerChoices& c, std::string chosen) {
    // The lenient test keeps a chosen model that the probe said nothing about; with an empty
    // readiness map the choice therefore stands. It reads runsHere and readiness, so both must be
    // set before this call.
    if (c.modelReadiness(chosen) == Readiness::ready) return chosen;
    // Replacements must pass the strict test, so a model known not to run is never swapped for one
    // that is merely unreported.
    for (const ModelCatalog::ProviderDefault& fallback : ModelCatalog::providerDefaults())
        if (knownRunnable(c, fallback.model)) return std::string(fallback.model);
    for (std::string_view model : ModelCatalog::models())
        if (knownRunnable(c, model)) return std::string(model);
    // Nothing is known to run, so the choice stays although it is not ready; cannotRunReason then
    // has that model to explain to the user.
    return chosen;
}

} // namespace

// Example: a local project and one on another computer both have id "p1". Picking the remote row
// returns the remote one; with no row picked, the local one wins even if it comes later in the
// list.
std::optional<ProjectSummary> summaryForStoredID(const std::vector<ProjectSummary>& projects,
                                                 std::string_view lastProjectID,
                                                 const std::optional<std::string>& chosenRowID) {
    auto withID = [&](const ProjectSummary& p) { return p.id.rawValue() == lastProjectID; };
    if (chosenRowID) {
        // The row must also still carry the stored id. When the shared setting has moved to
        // another project since the pick, the old row is ignored and the search goes on by id.
        auto picked = std::find_if(projects.begin(), projects.end(), [&](const ProjectSummary& p) {
            return p.rowID() == *chosenRowID && withID(p);
        });
        if (picked != projects.end()) return *picked;
    }
    auto local = std::find_if(projects.begin(), projects.end(),
                              [&](const ProjectSummary& p) { return withID(p) && !p.hostID; });
    if (local != projects.end()) return *local;
    auto any = std::find_if(projects.begin(), projects.end(), withID);
    if (any != projects.end()) return *any;
    return std::nullopt;
}

std::string effectiveEffortFor(std::string_view chosenEffort, std::string_view model,
                               bool controlledSelection) {
    // Clamping comes first, so the orchestra test judges the effort left for this model, not the
    // one the user chose.
    std::string clamped = ModelCatalog::clampedEffort(chosenEffort, model);
    if (!isOrchestra(clamped) || controlledSelection) return clamped;
    // Outside a Control project the orchestra effort is not offered, so one that comes from a
    // default or an earlier pick is replaced by its resolved effort, or by "high" when there is
    // none.
    std::optional<std::string> resolved = OrchestrationMode::resolvedEffort(clamped);
    return orValue(resolved, choiceRules::fallbackEffort);
}

RunControlMenuRules::BackendReadiness NewChatComposerChoices::modelReadiness(std::string_view model) const {
    // The probe looked at this computer only, so its findings must not disable a model for a chat
    // that runs elsewhere.
    if (!runsHere) return Readiness::ready;
    std::optional<BackendID> backend = backendForModel(model);
    if (!backend) return Readiness::ready;
    const auto found = readiness.find(isCodexFamily(*backend) ? BackendID::codex : *backend);
    return found == readiness.end() ? Readiness::ready : found->second;
}

std::optional<std::string> NewChatComposerChoices::cannotRunReason() const {
    // Must come before the sandbox check: sandboxRefusal is derived from the local project even
    // when the mesh toggle sends the chat away, and it would then block a start it does not
    // concern.
    if (!runsHere) return std::nullopt;
    // The sandbox's reason wins over the agent's readiness, so the user sees one reason at a time.
    if (sandboxRefusal) return sandboxRefusal;
    return RunControlMenuRules::cannotRunReason(readiness, effectiveModel);
}

NewChatComposerChoices deriveChoices(const NewChatComposerState& state, const ComposerStoreActions& store,
                                     std::string_view lastProjectID,
                                     std::map<BackendID, RunControlMenuRules::BackendReadiness> readiness) {
    // The fields are filled in order of dependence: readiness and runsHere before the model, the
    // model before the effort and the sandbox check. Moving a step up would make it read a field
    // that still has its initial value.
    NewChatComposerChoices c;
    c.readiness = std::move(readiness);
    const ComposerDefaults defaults = store.defaults();
    c.projects = store.sidebarProjects();
    // The current project stands in only when no id is stored. A stored id that matches no project
    // leaves the selection empty, and outside scratch mode present then disables the input.
    if (!lastProjectID.empty()) {
        c.selectedSummary = summaryForStoredID(c.projects, lastProjectID, state.chosenRowID);
    } else if (std::optional<Project> current = store.currentProject()) {
        c.selectedSummary = ProjectSummary(*current, store.isControlled(*current));
    }
    // The hostID test matters because ids can repeat across computers: looking up a remote
    // project's id here could return a different, local project.
    if (c.selectedSummary && !c.selectedSummary->hostID)
        c.localProject = store.project(c.selectedSummary->id);
    const bool localControlled = c.localProject && store.isControlled(*c.localProject);
    // runsHere reads this next, so a mesh toggle left on counts only while a dispatch is possible.
    // With runOnMesh true and no mesh available, a local project's chat still runs here.
    c.showsMeshSelector =
        !state.ephemeralMode && c.localProject && store.meshDispatchPossible(*c.localProject);
    // The routes of a start, in their order: scratch here, another computer's project there, the
    // mesh wherever it sends the chat.
    c.runsHere = state.ephemeralMode || (!c.selectionIsRemote() && !(state.runOnMesh && c.showsMeshSelector));

    // Scratch mode clears this even when a Control project stays selected, which unlocks
    // auto-approve and withdraws the orchestra effort.
    c.controlledSelection =
        !state.ephemeralMode && c.selectedSummary && c.selectedSummary->isMorvaneControlled;
    c.defaultModel = orValue(defaults.model, choiceRules::fallbackModel);
    c.defaultEffort = orValue(defaults.effort, choiceRules::fallbackEffort);
    const std::string chosenEffort = state.effortOverride ? *state.effortOverride : c.defaultEffort;
    // Tests the chosen effort before clamping, because the model that clamping needs depends on
    // this answer.
    c.orchestraSelected = c.controlledSelection && isOrchestra(chosenEffort);
    // An orchestra chat takes the supervisor model from the defaults, ignoring the model override
    // and skipping the search for a runnable one; if its agent cannot run here, cannotRunReason
    // reports it.
    c.effectiveModel = c.orchestraSelected
                           ? orValue(defaults.supervisorModel, choiceRules::fallbackSupervisorModel)
                           : runnableModel(c, orValue(state.modelOverride, c.defaultModel));
    // Uses the model actually in force, so after a fallback to another model the effort is clamped
    // for that one.
    c.effectiveEffort = effectiveEffortFor(chosenEffort, c.effectiveModel, c.controlledSelection);
    // A Control project wins over an explicit override: autoOverride set to false still gives true
    // there.
    c.effectiveAuto = c.controlledSelection || state.autoOverride.value_or(defaults.autoApprove);
    if (c.localProject) c.defaultBranch = c.localProject->defaultBranch.value;
    // With no branch picked and no local project to supply a default, this is "main".
    c.effectiveBranch =
        state.selectedBranch ? *state.selectedBranch : orValue(c.defaultBranch, choiceRules::fallbackBranch);
    // A scratch chat has no project, so no sandbox either.
    if (!state.ephemeralMode && c.localProject)
        c.sandboxRefusal = SessionRunPolicy::sandboxCannotRunReason(
            store.containerServiceEnabled(), localControlled, c.localProject,
            backendForModel(c.effectiveModel).value_or(BackendID::claudeCode));
    // Follows the local project alone, not scratch mode, so shipOn can be true while a scratch
    // chat is being composed; present hides the toggle in that case.
    c.shipAvailable = localControlled;
    c.shipOn = c.shipAvailable && state.shipOverride.value_or(defaults.autoShip);
    c.skerrowActive = c.localProject && c.localProject->skerrowActive(localControlled);
    return c;
}

std::string effortLabel(std::string_view effort) {
    if (isOrchestra(effort)) return std::string(choiceRules::orchestraTitle);
    if (effort == "auto") return "Auto";
    return std::string(effort);
}

std::string_view effortNoun(std::string_view model) {
    std::optional<BackendID> backend = backendForModel(model);
    if (!backend) return "Effort";
    // There is no default label, so a compiler that checks enum switches can point here when a
    // backend is added. The return after the switch covers a value outside the enumerators.
    switch (*backend) {
    case BackendID::claudeCode:
    case BackendID::codexExec:
        return "Effort";
    case BackendID::codex:
    case BackendID::grok:
    case BackendID::opencode:
    case BackendID::hermes:
    case BackendID::cursorAgent:
    case BackendID::openclaw:
    case BackendID::acp:
        return "Reasoning";
    }
    return "Effort";
}

// Two spaces set the default mark apart: "main" as the default gives "main  (default)".
std::string choiceLabel(std::string_view title, std::optional<std::string_view> badge, bool isDefault) {
    std::string label(title);
    if (badge) label += " " + std::string(*badge);
    if (isDefault) label += "  (default)";
    return label;
}

// Selection wins over default, so a selected default shows the checkmark, and its "(default)"
// label still tells it apart.
ComposerMenuIcon choiceIcon(bool isSelected, bool isDefault) {
    if (isSelected) return ComposerMenuIcon::checkmark;
    if (isDefault) return ComposerMenuIcon::house;
    return ComposerMenuIcon::none;
}

std::vector<ComposerMenuItem> branchMenuItems(const NewChatComposerState& state,
                                              const NewChatComposerChoices& choices) {
    std::vector<ComposerMenuItem> items;
    for (const std::string& branch : state.branches) {
        // Without a local project there is no default to mark, though "main" can still get the
        // checkmark as the effective branch.
        const bool isDefault = choices.defaultBranch && branch == *choices.defaultBranch;
        items.push_back({.value = branch,
                         .label = choiceLabel(branch, std::nullopt, isDefault),
                         .icon = choiceIcon(branch == choices.effectiveBranch, isDefault)});
    }
    return items;
}

std::vector<ComposerMenuItem> modelMenuItems(const NewChatComposerChoices& choices) {
    std::vector<ComposerMenuItem> items;
    bool firstGroup = true;
    for (const auto& group : ModelCatalog::modelGroups()) {
        bool firstInGroup = true;
        for (std::string_view model : group) {
            const bool isDefault = model == choices.defaultModel;
            std::string label =
                choiceLabel(ModelCatalog::displayName(model), ModelCatalog::contextBadge(model), isDefault);
            const Readiness readiness = choices.modelReadiness(model);
            if (readiness == Readiness::notInstalled) label += RunControlMenuRules::notInstalledSuffix;
            if (readiness == Readiness::notSignedIn) label += RunControlMenuRules::notSignedInSuffix;
            // The checkmark follows the effective model, not the chosen one, so after a fallback
            // it sits on the replacement. It can also sit on a disabled item when no model is
            // known to run.
            items.push_back({.value = std::string(model),
                             .label = std::move(label),
                             .icon = choiceIcon(model == choices.effectiveModel, isDefault),
                             .enabled = readiness == Readiness::ready,
                             .dividerBefore = firstInGroup && !firstGroup});
            firstInGroup = false;
        }
        // An empty group does not count as the first, so the menu never opens with a divider. For
        // groups {}, {a, b}, {c}, only c gets one.
        if (!group.empty()) firstGroup = false;
    }
    return items;
}

std::vector<ComposerMenuItem> effortMenuItems(const NewChatComposerChoices& choices) {
    std::vector<ComposerMenuItem> items;
    // The list depends on the effective model, so it has to be rebuilt when the model changes.
    for (std::string_view effort : ModelCatalog::efforts(choices.effectiveModel)) {
        const bool isDefault = effort == choices.defaultEffort;
        items.push_back({.value = std::string(effort),
                         .label = choiceLabel(effortLabel(effort), std::nullopt, isDefault),
                         .icon = choiceIcon(effort == choices.effectiveEffort, isDefault)});
    }
    const bool available = choices.controlledSelection;
    // Built by hand rather than with choiceLabel because the requirement replaces the default
    // mark: an orchestra default outside Control shows only what is missing.
    std::string label(choiceRules::orchestraTitle);
    if (!available)
        label += "  \u2014 Requires Morvane Control";
    else if (isOrchestra(choices.defaultEffort))
        label += "  (default)";
    items.push_back({.value = std::string(ModelCatalog::orchestraEffort),
                     .label = std::move(label),
                     .icon = isOrchestra(choices.effectiveEffort) ? ComposerMenuIcon::checkmark
                                                                  : ComposerMenuIcon::sparkles,
                     .enabled = available,
                     .dividerBefore = true,
                     .help = std::string(NewChatComposerWording::orchestraHelp(available))});
    return items;
}

NewChatComposerPresentation present(const NewChatComposerState& state, const NewChatComposerChoices& c) {
    namespace words = NewChatComposerWording;
    NewChatComposerPresentation p;
    const bool scratch = state.ephemeralMode;
    const bool remote = c.selectionIsRemote();

    p.showsProjectMenu = !scratch;
    p.projectTitle = c.selectedSummary ? c.selectedSummary->name : "Select a project";
    p.projectIsRemote = remote;
    p.showsBranchControls = !scratch && !c.skerrowActive && !remote;
    p.branchTitle = c.effectiveBranch;
    p.branchMenuEnabled = !state.branches.empty();
    p.branchHelp = words::branchHelp;
    p.worktreeOn = state.useWorktree;
    p.worktreeHelp = words::worktreeHelp(state.useWorktree, c.effectiveBranch);
    p.showsDestinationMenu = !scratch && c.showsMeshSelector;
    // Carries the raw toggle, which may be on while the selector is hidden, so it means something
    // only together with showsDestinationMenu.
    p.destinationIsMesh = state.runOnMesh;
    p.destinationTitle = state.runOnMesh ? "Spanfield" : "Here";
    p.destinationHelp = words::destinationHelp;
    p.ephemeralOn = scratch;
    p.ephemeralHelp = words::ephemeralHelp(scratch);
    p.paletteControlled = c.controlledSelection;

    p.placeholder = scratch ? "Start a scratch chat\u2026" : "Start a new chat\u2026";
    // A scratch chat needs no project; any other chat needs a selected one, local or remote.
    p.inputEnabled = scratch || c.selectedSummary.has_value();
    p.startRefusal = c.cannotRunReason();
    p.acceptsAttachments = !scratch && !remote;
    const bool orchestraEffort = isOrchestra(c.effectiveEffort);
    // The two borders exclude each other, with the orchestra one taking precedence.
    p.accentBorder = c.controlledSelection && !orchestraEffort;
    p.orchestraBorder = orchestraEffort;

    p.autoOn = c.effectiveAuto;
    p.autoLocked = c.controlledSelection;
    p.autoHelp = words::autoHelp(p.autoLocked, p.autoOn);
    // Shown disabled for a local project outside Control while auto-approve is on, so that
    // hovering it can tell how to make it available.
    p.showsShipToggle = c.effectiveAuto && !c.skerrowActive && !remote && !scratch;
    p.shipOn = c.shipOn;
    p.shipEnabled = c.shipAvailable;
    p.shipHelp = words::shipHelp(c.shipAvailable, c.shipOn);
    p.shipHoverText = c.shipAvailable ? p.shipHelp : std::string(words::shipUnavailableHover);
    // Stricter than acceptsAttachments, which stays true when no project is selected.
    p.attachEnabled = c.localProject.has_value() && !scratch;

    const std::optional<std::string_view> badge = ModelCatalog::contextBadge(c.effectiveModel);
    p.modelTitle = "Model: " + ModelCatalog::displayName(c.effectiveModel);
    if (badge) p.modelTitle += " " + std::string(*badge);
    // The supervisor model comes from the defaults, so a pick here would have no effect while
    // orchestra is selected.
    p.modelMenuEnabled = !c.orchestraSelected;
    p.modelHelp = c.orchestraSelected ? words::supervisorModelHelp : words::modelHelp;
    p.effortIsOrchestra = orchestraEffort;
    // For a Claude Code model at "auto" this gives "Effort: Auto"; for a Codex one at "high",
    // "Reasoning: high".
    p.effortTitle = orchestraEffort
                        ? std::string(choiceRules::orchestraTitle)
                        : std::string(effortNoun(c.effectiveModel)) + ": " + effortLabel(c.effectiveEffort);
    p.effortHelp = orchestraEffort ? std::string(words::orchestraHelp(true)) : std::string(words::effortHelp);
    return p;
}

namespace NewChatComposerWording {

// Returns an owned string because the branch name is spliced in; the wordings returned as views
// point at literals, which live as long as the program.
std::string worktreeHelp(bool useWorktree, std::string_view branch) {
    if (useWorktree) return "Run on an isolated worktree branched from " + std::string(branch) + ".";
    return "Run directly in the main checkout on " + std::string(branch) + " \u2014 no isolation.";
}

std::string_view ephemeralHelp(bool on) {
    if (on)
        return "Chat mode: starts a throwaway, out-of-project chat in a scratch workspace (its own window). "
               "Click "
               "to return to a project chat.";
    return "Start a throwaway, out-of-project chat in a scratch workspace instead of a project.";
}

std::string_view autoHelp(bool locked, bool on) {
    // Checked before the toggle, so a locked composer shows this text whatever value it is passed.
    if (locked) return "Auto-approve is always on for Morvane Control chats \u2014 they run autonomously.";
    if (on)
        return "Auto-approve mode on: the new chat auto-approves safe actions; destructive ones still ask.";
    return "Manual approvals: every gated tool in the new chat asks first.";
}

std::string_view shipHelp(bool available, bool on) {
    if (!available)
        return "Autoship requires Morvane Control \u2014 clone or move this project under Morvane Control to "
               "enable "
               "it.";
    if (on)
        return "Autoship on: when the new chat's agent finishes, squash-merge its branch into the "
               "destination "
               "branch via the merge queue (keeps Auto on).";
    return "Autoship off: finished work waits for a manual merge.";
}

std::string_view orchestraHelp(bool available) {
    if (available)
        return "Radodedov: maximum-effort orchestration. Runs at xhigh and lets the agent fan work out to "
               "parallel "
               "subagents on its own for thorough, verified results (uses more tokens).";
    return "Radodedov is a Morvane Control capability \u2014 clone or move this project under Morvane "
           "Control to "
           "enable it.";
}

} // namespace NewChatComposerWording

} // namespace morvane
