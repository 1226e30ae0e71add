/*
 * Holds the small decisions behind a to-do row and its editor: text checks, tints, button texts,
 * menu contents and the parsing of dropped IDs. The functions are free of shared state and work
 * from their arguments plus fixed tables such as ModelCatalog, so they can be called in any order.
 * The two menu builders return flat entry lists in display order.
 */
#include "MorvaneAppRules/TodoViewRules.h"

#include <algorithm>

#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::TodoViewRules {

std::string trimmedIdea(std::string_view text) {
    // A name before :: is looked up only among namespaces and types, so the parameter called text
    // does not hide the namespace.
    return text::trimmed(text);
}

bool canSave(std::string_view text) {
    return !trimmedIdea(text).empty();
}

std::string selectedProjectName(const std::optional<Project>& resolved) {
    return resolved ? resolved->name : std::string(noProject);
}

int editorHeight(int wanted) {
    return std::clamp(wanted, editorMinimumHeight, editorMaximumHeight);
}

TintColour tint(TriageLevel level, bool encouraging) {
    switch (level) {
    case TriageLevel::critical:
        return encouraging ? TintColour{0.95, 0.33, 0.78} : TintColour{1.0, 0.231, 0.188};
    case TriageLevel::high:
        return encouraging ? TintColour{0.26, 0.54, 1.00} : TintColour{1.0, 0.584, 0.0};
    case TriageLevel::medium:
        return encouraging ? TintColour{0.18, 0.78, 0.45} : TintColour{1.0, 0.8, 0.0};
    case TriageLevel::low:
        // Low leaves the switch and shares the final return, which also covers a level outside the
        // listed ones.
        break;
    }
    return encouraging ? TintColour{0.56, 0.60, 0.67} : TintColour{0.557, 0.557, 0.576};
}

std::string badgeHelp(const TriageItem& item, bool encouraging) {
    const std::string name(label(item.level, encouraging));
    if (item.reason) return name + ": " + *item.reason;
    return "Impact: " + name;
}

TriageButtonLook triageButtonLook(bool impactOrder) {
    if (impactOrder)
        return {.symbol = "checkmark.circle.fill",
                .title = "Triaged",
                .help = "Ideas are in impact order \u2014 click to go back to oldest-first",
                .accentTint = true};
    return {.symbol = "wand.and.stars",
            .title = "Triage",
            .help = "Sort ideas by impact (AI-ranked as you add them)",
            .accentTint = false};
}

std::optional<std::string> summaryLine(const Todo& todo) {
    if (!todo.summary || todo.summary->empty()) return std::nullopt;
    return *todo.summary;
}

std::string defaultModelID(const std::optional<std::string>& storeDefault) {
    // Only a missing default falls back; a stored empty string is returned as it is.
    return storeDefault ? *storeDefault : std::string(fallbackDefaultModel);
}

DispatchForm dispatchForm(bool hasDispatchProject, bool anyProjects) {
    if (hasDispatchProject) return DispatchForm::direct;
    return anyProjects ? DispatchForm::pickProject : DispatchForm::unavailable;
}

std::string directHelp(std::string_view projectName) {
    return "Start an agent on this in " + std::string(projectName);
}

std::string modelMenuHelp(std::string_view projectName) {
    return "Dispatch to " + std::string(projectName) + " with a specific model";
}

std::vector<ModelEntry> modelEntries(std::string_view defaultModel) {
    std::vector<ModelEntry> entries;
    // This entry names no model of its own: isDefaultEntry marks it, and the model it stands for
    // appears only in the title.
    entries.push_back(ModelEntry{.isDefaultEntry = true,
                                 .title = "Default (" + ModelCatalog::displayName(defaultModel) + ")",
                                 .house = true});
    entries.push_back(ModelEntry{.divider = true});
    bool first = true;
    for (const std::vector<std::string_view>& group : ModelCatalog::modelGroups()) {
        // The divider after the default entry already opens the first group, so only later groups
        // add one. Groups {a, b} and {c} give default, divider, a, b, divider, c.
        if (!first) entries.push_back(ModelEntry{.divider = true});
        first = false;
        for (std::string_view model : group) {
            const std::optional<std::string_view> badge = ModelCatalog::contextBadge(model);
            entries.push_back(ModelEntry{.model = std::string(model),
                                         .title = ModelCatalog::displayName(model),
                                         .badge = badge ? std::string(*badge) : std::string(),
                                         .house = model == defaultModel});
        }
    }
    return entries;
}

std::vector<MoveEntry> moveEntries(const Todo& todo, const std::vector<Project>& projects) {
    std::vector<MoveEntry> entries;
    entries.push_back(MoveEntry{.project = std::nullopt,
                                .title = std::string(TodoSectionRules::unassignedName),
                                .current = !todo.projectID});
    // At most the entry with the to-do's own project ID is current. If that ID is not in projects,
    // no entry is, since the unassigned one is current only when the ID is unset.
    for (const Project& project : projects)
        entries.push_back(MoveEntry{.project = project.id,
                                    .title = project.name,
                                    .current = todo.projectID && *todo.projectID == project.id});
    return entries;
}

// Reads one ID per line, trimming each and skipping blank lines; order and duplicates are kept.
// For "a\n\n b \n" the lines are "a", "", " b " and "", which yield a and b.
std::vector<TodoID> droppedTodoIDs(std::string_view text) {
    std::vector<TodoID> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = text::trimmed(text.substr(start, end - start));
        if (!line.empty()) ids.emplace_back(line);
        // After the last line end equals text.size(), so start moves past it and the loop ends.
        start = end + 1;
    }
    return ids;
}

} // namespace morvane::TodoViewRules
