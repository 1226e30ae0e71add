/*
 * Builds the model menu, the effort menu and the auto toggle from one set of inputs. Each function
 * reads the inputs afresh and returns labels, icons, help and enabled flags, so the menus share
 * helpers but no state. The effort menu and the toggle turn on two conditions: whether the effort
 * is an orchestra one and whether the project is a control project. Whether a model can run is
 * judged from its backend's readiness, with the codex family counted as one.
 */
#include "MorvaneAppRules/RunControlMenuRules.h"

#include "MorvaneCore/Backends/OrchestrationMode.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane::RunControlMenuRules {

namespace {

bool isOrchestra(std::string_view effort) {
    return OrchestrationMode::isOrchestra(std::string(effort));
}

std::string defaultModel(const RunControlInputs& in) {
    return in.defaultModel.value_or(std::string(fallbackModel));
}

std::string defaultEffort(const RunControlInputs& in) {
    return in.defaultEffort.value_or(std::string(fallbackEffort));
}

bool chatArchived(const RunControlInputs& in) {
    return in.chat && in.chat->archived;
}

} // namespace

OpenChatFields openChatFields(const Session& session) {
    return {.backend = session.backend, .autoApprove = session.auto_, .archived = session.archived};
}

ChoiceLabel choiceLabel(std::string_view title, std::optional<std::string_view> badge, bool isSelected,
                        bool isDefault) {
    ChoiceLabel label;
    label.title = std::string(title);
    if (badge) {
        label.badge = std::string(*badge);
        // The title holds the whole label, with name, badge and suffix in that order, while badge
        // and suffix are also kept apart. Whoever adds to the suffix later must add to the title
        // as well.
        label.title += " " + *label.badge;
    }
    if (isDefault) {
        label.suffix = std::string(defaultSuffix);
        label.title += label.suffix;
    }
    // Selected wins over default: a choice that is both shows the checkmark, and its suffix still
    // tells that it is the default.
    label.icon = isSelected ? ChoiceIcon::checkmark : isDefault ? ChoiceIcon::house : ChoiceIcon::none;
    return label;
}

std::string effortTitle(std::string_view effort) {
    if (isOrchestra(effort)) return std::string(orchestraTitle);
    if (effort == "auto") return "Auto";
    return std::string(effort);
}

std::string_view effortKindWord(std::string_view model) {
    const auto backend = backendForModel(model);
    // A model without a known backend is worded like a Claude Code one.
    if (!backend || *backend == BackendID::claudeCode) return "Effort";
    return "Reasoning";
}

BackendReadiness modelReadiness(const RunControlInputs& in, std::string_view model) {
    std::optional<BackendID> backend = backendForModel(model);
    // Missing knowledge never blocks: a model of no known backend, or a backend without an entry
    // in the map, counts as ready.
    if (!backend) return BackendReadiness::ready;
    // The map is asked under the one codex key for the whole family; without this step a relative
    // of codex would be looked up under its own key.
    if (isCodexFamily(*backend)) backend = BackendID::codex;
    const auto found = in.readiness.find(*backend);
    return found == in.readiness.end() ? BackendReadiness::ready : found->second;
}

std::optional<std::string> cannotRunReason(const std::map<BackendID, BackendReadiness>& readiness,
                                           std::string_view model) {
    std::optional<BackendID> backend = backendForModel(model);
    if (!backend) return std::nullopt;
    if (isCodexFamily(*backend)) backend = BackendID::codex;
    const auto found = readiness.find(*backend);
    // A tool that is there but shows no sign-in may still run: an API key in the environment, or a
    // login the probe cannot read, is the tool's own to find, and the turn says when it has none.
    if (found == readiness.end() || found->second != BackendReadiness::notInstalled) return std::nullopt;
    std::string tool;
    std::string install;
    switch (*backend) {
    case BackendID::claudeCode:
        tool = "The Claude Code CLI";
        install = "npm install -g @anthropic-ai/claude-code";
        break;
    case BackendID::codex:
        tool = "The Codex CLI";
        install = "npm install -g @openai/codex";
        break;
    default:
        // Leaves install empty, which picks the message without a command below.
        tool = "The agent tool of " + ModelCatalog::displayName(model);
        break;
    }
    if (install.empty()) return tool + " is not installed on this computer. Install it, then try again.";
    return tool + " is not installed on this computer. Install it with \u201c" + install +
           "\u201d in a terminal, then try again.";
}

ModelMenu modelMenu(const RunControlInputs& in) {
    ModelMenu menu;
    // Without an open chat the rows are those of Claude Code. The label at the end names the
    // effective model even if it is not among the rows.
    const BackendID backend = in.chat ? in.chat->backend : BackendID::claudeCode;
    const std::string byDefault = defaultModel(in);
    for (std::string_view model : ModelCatalog::models(backend)) {
        MenuRow row{.value = std::string(model),
                    .label = choiceLabel(ModelCatalog::displayName(model), ModelCatalog::contextBadge(model),
                                         model == in.effectiveModel, model == byDefault)};
        const BackendReadiness readiness = modelReadiness(in, model);
        if (readiness != BackendReadiness::ready) {
            const std::string_view mark =
                readiness == BackendReadiness::notInstalled ? notInstalledSuffix : notSignedInSuffix;
            // For a default model that is not signed in both suffixes stand, the default one
            // first. Only the menu acts on a missing sign-in; cannotRunReason lets it pass.
            row.label.suffix += std::string(mark);
            row.label.title += std::string(mark);
            row.enabled = false;
        }
        menu.rows.push_back(std::move(row));
    }
    menu.labelTitle = "Model: " + ModelCatalog::displayName(in.effectiveModel);
    if (const auto badge = ModelCatalog::contextBadge(in.effectiveModel))
        menu.labelBadge = std::string(*badge);
    return menu;
}

EffortMenu effortMenu(const RunControlInputs& in) {
    EffortMenu menu;
    menu.orchestraActive = isOrchestra(in.effectiveEffort);
    const std::string byDefault = defaultEffort(in);
    for (std::string_view effort : ModelCatalog::efforts(in.effectiveModel)) {
        // While orchestra is on, none of these rows can be picked.
        menu.rows.push_back({.value = std::string(effort),
                             .label = choiceLabel(effortTitle(effort), std::nullopt,
                                                  effort == in.effectiveEffort, effort == byDefault),
                             .enabled = !menu.orchestraActive});
    }

    OrchestraItem& item = menu.orchestra;
    item.label.title = std::string(orchestraTitle);
    // The need for a control project is told before the default, so outside one the item never
    // reads as the default.
    if (!in.isControlProject)
        item.label.suffix = std::string(requiresControlSuffix);
    else if (isOrchestra(byDefault))
        item.label.suffix = std::string(defaultSuffix);
    item.label.title += item.label.suffix;
    item.label.icon = menu.orchestraActive ? ChoiceIcon::checkmark : ChoiceIcon::sparkles;
    // An open chat keeps the effort it started with as far as orchestration goes: the item can
    // only confirm an orchestrated chat, never switch one over.
    item.enabled = in.isControlProject && menu.orchestraActive;
    if (!in.isControlProject)
        item.help = orchestraNeedsControlHelp;
    else
        item.help = menu.orchestraActive ? orchestraOnHelp : orchestraOffHelp;

    if (menu.orchestraActive) {
        menu.labelText = std::string(orchestraTitle);
        menu.help = orchestraEffortHelp;
    } else {
        menu.labelText =
            std::string(effortKindWord(in.effectiveModel)) + ": " + effortTitle(in.effectiveEffort);
        menu.help = effortHelp;
    }
    return menu;
}

AutoToggle autoToggle(const RunControlInputs& in) {
    AutoToggle toggle;
    // In a control project the toggle is on whatever the chat says and cannot be moved; elsewhere
    // no open chat means off.
    toggle.on = in.isControlProject || (in.chat && in.chat->autoApprove);
    toggle.enabled = !in.isControlProject;
    toggle.colour = toggle.on ? composerAccent(in) : ControlColour::secondary;
    if (in.isControlProject)
        toggle.help = autoControlHelp;
    else
        toggle.help = toggle.on ? autoOnHelp : autoOffHelp;
    return toggle;
}

ControlColour composerAccent(const RunControlInputs& in) {
    // An archived chat falls back to the plain accent; with no chat open, nothing counts as
    // archived.
    return isOrchestra(in.effectiveEffort) && !chatArchived(in) ? ControlColour::orchestra
                                                                : ControlColour::accent;
}

bool showsOrchestraGlow(const RunControlInputs& in) {
    // Going through composerAccent keeps the glow off for archived chats too.
    return composerAccent(in) == ControlColour::orchestra && !in.orchestraTurnElapsed;
}

} // namespace morvane::RunControlMenuRules
