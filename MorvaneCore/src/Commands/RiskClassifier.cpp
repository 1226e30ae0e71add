#include "MorvaneCore/Commands/RiskClassifier.h"

#include <array>
#include <optional>
#include <utility>

#include "MorvaneCore/Commands/ShellCommandSummary.h"
#include "MorvaneCore/Commands/ShellLexer.h"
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

// A rule is a run of consecutive words of one command, written in lower case: the command line
// is lower-cased before matching, so "chmod -R 777" matches whatever the case of its R. A word
// ending in "*" matches any word it begins (the variants of mkfs, git clean -fdx); the first word
// also matches a path ending in it (/bin/rm). `needsOperand` asks for one more word after the
// run: a bare "rm" or "curl" only prints its usage.
struct WordRule {
    std::array<std::string_view, 3> words;
    bool needsOperand = false;
};

constexpr std::array<WordRule, 14> destructiveRules{{
    {{"rm"}, true},
    {{"rmdir"}},
    {{"sudo"}, true},
    {{"mkfs"}},
    {{"mkfs.*"}},
    {{"dd"}, true},
    {{"shutdown"}},
    {{"reboot"}},
    {{"git", "push", "--force*"}},
    {{"git", "push", "-f"}},
    {{"git", "reset", "--hard"}},
    {{"git", "clean", "-fd*"}},
    {{"chmod", "-r", "777"}},
    {{"truncate"}, true},
}};

constexpr std::array<WordRule, 12> networkRules{{
    {{"curl"}, true},
    {{"wget"}, true},
    {{"git", "push"}},
    {{"git", "fetch"}},
    {{"git", "pull"}},
    {{"ssh"}, true},
    {{"scp"}, true},
    {{"npm", "publish"}},
    {{"npm", "install"}},
    {{"pip", "install"}},
    {{"brew", "install"}},
    {{"gh"}, true},
}};

bool wordMatches(std::string_view word, std::string_view pattern, bool first) {
    if (first && word != pattern)
        if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos)
            word.remove_prefix(slash + 1);
    if (pattern.ends_with('*')) return word.starts_with(pattern.substr(0, pattern.size() - 1));
    return word == pattern;
}

bool ruleMatchesAt(const WordRule& rule, const std::vector<std::string_view>& words, std::size_t at) {
    std::size_t i = at;
    for (std::string_view pattern : rule.words) {
        if (pattern.empty()) break;
        if (i == words.size() || !wordMatches(words[i], pattern, i == at)) return false;
        ++i;
    }
    return !rule.needsOperand || i < words.size();
}

template <std::size_t N>
bool anyRuleMatches(const std::vector<std::string_view>& words, const std::array<WordRule, N>& rules) {
    for (std::size_t at = 0; at < words.size(); ++at)
        for (const WordRule& rule : rules)
            if (ruleMatchesAt(rule, words, at)) return true;
    return false;
}

// Characters that end a word for the rules although the lexer keeps them inside one: blanks and
// line breaks of a quoted script ("sh -c 'rm -rf x'", "echo 'rm -rf /'"), the other kind of
// quote, and the punctuation of substitutions and groups ("$(rm -rf x)", "`rm x`", "\rm").
bool endsRuleWord(char c) {
    return std::string_view(" \t\n\r\v\f'\"`$()<>{};|&\\").find(c) != std::string_view::npos;
}

// Rules are matched against whole words, never inside one: "git add" is not "dd", "sigh" not
// "gh", docs/shutdown.md not "shutdown". Quoted text is searched as words too, so a script handed
// to a shell, or a line that merely prints "rm -rf", still rates as destructive: over-rating is
// the safe side of a guess.
// An interpreter's inline code cannot be read as shell, so a line that runs any (also inside a
// script handed to a shell) rates as unknown unless something in it rates as destructive.
bool runsUnreadableCode(const std::vector<std::string>& lexed, int depth) {
    const std::vector<std::string> words = ShellLexer::stripLaunchers(lexed);
    if (ShellLexer::runsInlineCode(words)) return true;
    const std::optional<std::string> script = ShellLexer::shellScript(words);
    if (!script) return false;
    constexpr int maxScriptDepth = 4;
    if (depth >= maxScriptDepth) return true;
    for (const std::string& segment : ShellLexer::splitSegments(ShellLexer::stripHeredocs(*script).flattened))
        if (runsUnreadableCode(ShellLexer::tokenize(segment), depth + 1)) return true;
    return false;
}

Risk classifyCommand(std::string_view command) {
    const std::string lower = text::lowercased(command);
    bool network = false;
    // Read as written: an interpreter's flags differ by case (python -W takes a value).
    bool unreadable = false;
    for (const std::string& segment : ShellLexer::splitSegments(command))
        unreadable = unreadable || runsUnreadableCode(ShellLexer::tokenize(segment), 0);
    for (const std::string& segment : ShellLexer::splitSegments(lower)) {
        const std::vector<std::string> lexed = ShellLexer::tokenize(segment);
        std::vector<std::string_view> words;
        for (const std::string& word : lexed) {
            // The fork bomb is punctuation, not words: it is known by the start of a lexer word.
            if (word.starts_with(":(){")) return Risk::destructive;
            std::size_t i = 0;
            while (i < word.size()) {
                while (i < word.size() && endsRuleWord(word[i]))
                    ++i;
                std::size_t end = i;
                while (end < word.size() && !endsRuleWord(word[end]))
                    ++end;
                if (end > i) words.push_back(std::string_view(word).substr(i, end - i));
                i = end;
            }
        }
        if (anyRuleMatches(words, destructiveRules)) return Risk::destructive;
        network = network || anyRuleMatches(words, networkRules);
    }
    if (unreadable) return Risk::unknown;
    return network ? Risk::network : Risk::execute;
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
