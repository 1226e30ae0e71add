#include "MorvaneCore/Commands/RiskClassifier.h"

#include <array>
#include <optional>
#include <utility>

#include "MorvaneCore/Commands/ShellCommandSummary.h"
#include "MorvaneProtocol/QuestionTools.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::RiskClassifier {

namespace {

// The tools the classifier tells apart; every name outside the table is `other`.
enum class Tool {
    readOnly, // Read, Glob, Grep, LS, NotebookRead
    edit,     // Edit, MultiEdit
    write,
    notebookEdit,
    todoWrite,
    webFetch,
    webSearch,
    bash,
    bashOutput,
    agent, // Task, Agent, KillShell
    exitPlanMode,
    other,
};

constexpr std::array<std::pair<std::string_view, Tool>, 18> toolTable{{
    {"Read", Tool::readOnly},
    {"Glob", Tool::readOnly},
    {"Grep", Tool::readOnly},
    {"LS", Tool::readOnly},
    {"NotebookRead", Tool::readOnly},
    {"Edit", Tool::edit},
    {"MultiEdit", Tool::edit},
    {"Write", Tool::write},
    {"NotebookEdit", Tool::notebookEdit},
    {"TodoWrite", Tool::todoWrite},
    {"WebFetch", Tool::webFetch},
    {"WebSearch", Tool::webSearch},
    {"Bash", Tool::bash},
    {"BashOutput", Tool::bashOutput},
    {"Task", Tool::agent},
    {"Agent", Tool::agent},
    {"KillShell", Tool::agent},
    {ExitPlanMode::toolName, Tool::exitPlanMode},
}};

Tool toolNamed(std::string_view name) {
    for (const auto& [known, tool] : toolTable)
        if (known == name) return tool;
    return Tool::other;
}

// The input key a tool's title, detail and edited paths read; empty for tools without one.
// BashOutput's "command" is read only for its risk.
std::string_view describedKey(Tool tool) {
    switch (tool) {
    case Tool::edit:
    case Tool::write:
        return "file_path";
    case Tool::notebookEdit:
        return "notebook_path";
    case Tool::webFetch:
        return "url";
    case Tool::webSearch:
        return "query";
    case Tool::bash:
        return "command";
    default:
        return {};
    }
}

std::string_view titlePrefix(Tool tool) {
    switch (tool) {
    case Tool::edit:
        return "Edit: ";
    case Tool::write:
        return "Write: ";
    case Tool::notebookEdit:
        return "Edit notebook: ";
    case Tool::webFetch:
        return "Fetch: ";
    case Tool::webSearch:
        return "Search: ";
    default:
        return {};
    }
}

const std::string* stringAt(const JSONValue& input, std::string_view key) {
    if (key.empty()) return nullptr;
    const JSONValue* value = input[key];
    return value ? value->stringValue() : nullptr;
}

std::string clippedValue(std::string_view value) {
    return text::clipped(value, titleValueLimit);
}

// Written in lower case: the command line is lower-cased before matching, so "chmod -R 777"
// matches whatever the case of its R.
constexpr std::array<std::string_view, 15> destructivePatterns{
    "rm ",
    "rm\t",
    "rmdir",
    "sudo ",
    "mkfs",
    "dd ",
    "shutdown",
    "reboot",
    "git push --force",
    "git push -f",
    "git reset --hard",
    "git clean -fd",
    "chmod -r 777",
    "truncate ",
    ":(){",
};

constexpr std::array<std::string_view, 12> networkPatterns{
    "curl ", "wget ",       "git push",    "git fetch",   "git pull",     "ssh ",
    "scp ",  "npm publish", "npm install", "pip install", "brew install", "gh ",
};

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& patterns) {
    for (std::string_view pattern : patterns)
        if (text.find(pattern) != std::string_view::npos) return true;
    return false;
}

// Plain substring search without word boundaries: a line that merely prints "rm -rf", or says
// "perform ", rates as destructive. Over-rating is the safe side of a guess.
Risk classifyCommand(std::string_view command) {
    const std::string lower = text::lowercased(command);
    if (containsAny(lower, destructivePatterns)) return Risk::destructive;
    if (containsAny(lower, networkPatterns)) return Risk::network;
    return Risk::execute;
}

std::string shellTitle(std::string_view command) {
    if (std::optional<std::string> summary = ShellCommandSummary::summary(command))
        return clippedValue(*summary);
    return "Run: " + clippedValue(command);
}

// The fallback detail: the whole input, unless there is nothing in it to show.
std::string renderedInput(const JSONValue& input) {
    if (input.isNull()) return {};
    if (const JSONObject* object = input.objectValue(); object && object->empty()) return {};
    return input.prettyString(detailByteLimit);
}

} // namespace

Risk classify(std::string_view toolName, const JSONValue& input) {
    switch (toolNamed(toolName)) {
    case Tool::readOnly:
    case Tool::exitPlanMode:
        return Risk::readOnly;
    case Tool::edit:
    case Tool::write:
    case Tool::notebookEdit:
    case Tool::todoWrite:
        return Risk::write;
    case Tool::webFetch:
    case Tool::webSearch:
        return Risk::network;
    case Tool::bash:
    case Tool::bashOutput: {
        const std::string* command = stringAt(input, "command");
        return classifyCommand(command ? std::string_view(*command) : std::string_view());
    }
    case Tool::agent:
        return Risk::execute;
    case Tool::other:
        break;
    }
    return Risk::unknown;
}

std::string title(std::string_view toolName, const JSONValue& input) {
    const Tool tool = toolNamed(toolName);
    switch (tool) {
    case Tool::bash:
        if (const std::string* command = stringAt(input, "command")) return shellTitle(*command);
        break;
    case Tool::edit:
    case Tool::write:
    case Tool::notebookEdit:
    case Tool::webFetch:
    case Tool::webSearch:
        if (const std::string* value = stringAt(input, describedKey(tool)))
            return std::string(titlePrefix(tool)) + clippedValue(*value);
        break;
    case Tool::exitPlanMode:
        return "Ready to code?";
    default:
        break;
    }
    return std::string(toolName);
}

std::string detail(std::string_view toolName, const JSONValue& input) {
    const Tool tool = toolNamed(toolName);
    if (const std::string* value = stringAt(input, describedKey(tool))) return *value;
    if (tool == Tool::exitPlanMode)
        if (std::optional<ExitPlanMode::Plan> plan = ExitPlanMode::plan(input))
            return std::move(plan->markdown);
    return renderedInput(input);
}

std::vector<std::string> editedPaths(std::string_view toolName, const JSONValue& input) {
    const Tool tool = toolNamed(toolName);
    if (tool != Tool::edit && tool != Tool::write && tool != Tool::notebookEdit) return {};
    if (const std::string* path = stringAt(input, describedKey(tool))) return {*path};
    return {};
}

} // namespace morvane::RiskClassifier
