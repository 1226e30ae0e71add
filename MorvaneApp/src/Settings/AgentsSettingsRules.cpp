/*
 * Turns stored settings and probed tool statuses into the words and choices of the Agents pane,
 * with no state of its own. The integration functions all parse the selection text into a set of
 * model names first, and toggledSelection() encodes the changed set again for storing. The tool
 * functions start from toolState(), so a row's word, help text, note and button agree about one
 * status.
 */
#include "Settings/AgentsSettingsRules.h"

#include <set>

#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"

namespace morvane::AgentsSettingsRules {

namespace {

// A std::set like the parsed selection, so that the two compare equal whatever order the catalog
// lists its models in.
std::set<std::string> catalogModelSet() {
    std::set<std::string> all;
    for (std::string_view model : ModelCatalog::models())
        all.emplace(model);
    return all;
}

} // namespace

std::string effortPickerLabel(std::string_view model) {
    const std::optional<BackendID> backend = backendForModel(model);
    const bool reasoning = backend && *backend != BackendID::claudeCode && *backend != BackendID::codexExec;
    return reasoning ? "Default reasoning" : "Default effort";
}

std::string effortRowLabel(std::string_view effort) {
    return effort == "auto" ? std::string("Auto") : std::string(effort);
}

std::string maxWorkersLabel(std::int64_t workers) {
    return workers == 0 ? std::string("Unlimited") : std::to_string(workers);
}

std::string scopeLabel(std::string_view selection) {
    const std::set<std::string> models = ExternalAgentIntegrationSettings::models(selection);
    // Tested before the size: a selection holding just the wildcard has size 1 and would otherwise
    // be looked up as a model's name.
    if (models.contains(std::string(ExternalAgentIntegrationSettings::wildcard))) return "All models";
    if (models.size() == 1) return ModelCatalog::displayName(*models.begin());
    if (models.empty()) return "No models";
    return std::to_string(models.size()) + " models";
}

bool selectionIncludes(std::string_view selection, std::string_view model) {
    const std::set<std::string> models = ExternalAgentIntegrationSettings::models(selection);
    return models.contains(std::string(ExternalAgentIntegrationSettings::wildcard)) ||
           models.contains(std::string(model));
}

std::string toggledSelection(std::string_view selection, std::string_view model) {
    std::set<std::string> models = ExternalAgentIntegrationSettings::models(selection);
    const std::set<std::string> all = catalogModelSet();
    if (models.contains(std::string(ExternalAgentIntegrationSettings::wildcard))) models = all;
    const std::string name(model);
    // erase() returns how many it removed, so 0 means the model was not selected and is added.
    // With a catalog of A, B and C, picking B under the wildcard leaves A and C; picking B again
    // completes the set, which is stored as the wildcard.
    if (!models.erase(name)) models.insert(name);
    if (models == all) return std::string(ExternalAgentIntegrationSettings::wildcard);
    return ExternalAgentIntegrationSettings::encodedModels(models);
}

ToolState toolState(const ProviderStatus& status) {
    // Whether the tool is signed in counts only once it is installed.
    if (!status.installed) return ToolState::notInstalled;
    return status.authenticated ? ToolState::connected : ToolState::unauthenticated;
}

std::string_view toolStateWord(ToolState state) {
    switch (state) {
    case ToolState::notInstalled:
        return "Not Connected";
    case ToolState::unauthenticated:
        return "Unauthenticated";
    case ToolState::connected:
        return "Connected";
    }
    // Reached only by a value outside the enumeration, which reads as not installed.
    return "Not Connected";
}

std::string_view toolStateHelp(ToolState state) {
    switch (state) {
    case ToolState::notInstalled:
        return "Not installed";
    case ToolState::unauthenticated:
        return "Installed, but not signed in";
    case ToolState::connected:
        return "Installed and authenticated";
    }
    return "Not installed";
}

bool offersLogIn(const ProviderStatus& status) {
    const bool ours = status.backend == BackendID::claudeCode || status.backend == BackendID::codex ||
                      status.backend == BackendID::codexExec;
    // A connected tool passes only through its note; one that is not installed passes neither
    // test.
    return ours && (toolState(status) == ToolState::unauthenticated || toolLoginNote(status));
}

std::optional<std::string_view> toolLoginNote(const ProviderStatus& status) {
    if (status.backend != BackendID::claudeCode || toolState(status) != ToolState::connected ||
        !status.onlyCLILogin)
        return std::nullopt;
    return cliLoginNote;
}

} // namespace morvane::AgentsSettingsRules
