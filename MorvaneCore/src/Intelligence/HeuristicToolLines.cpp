#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HeuristicCharacters.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HeuristicSummary {

namespace {

struct FamilyName {
    std::string_view key;
    std::string_view verb;
};

// The family of one of the system's own sandbox tools, named bare or with the MCP prefix, as
// the tool display gives it. Kept per thread once seen, so that a family's names outlive the
// call that asked and a long run of calls asks the display once per tool.
const FamilyName* sandboxFamily(std::string_view tool) {
    if (!SandboxToolDisplay::handles(tool)) return nullptr;
    struct Named {
        SandboxToolDisplay::Family family;
        FamilyName name;
    };
    thread_local std::map<std::string, std::unique_ptr<Named>, std::less<>> seen;
    auto found = seen.find(tool);
    if (found == seen.end()) {
        std::optional<SandboxToolDisplay::Family> family = SandboxToolDisplay::family(tool);
        if (!family) return nullptr;
        auto named = std::make_unique<Named>();
        named->family = std::move(*family);
        named->name = {named->family.key, named->family.verb};
        found = seen.emplace(std::string(tool), std::move(named)).first;
    }
    return &found->second->name;
}

// The family of a tool's calls; a tool no row names is a family of its own, named after it.
FamilyName familyOf(std::string_view tool) {
    struct Row {
        std::string_view tool;
        FamilyName family;
    };
    static constexpr std::array<Row, 13> rows = {{
        {"Read", {"read", "Read"}},
        {"Write", {"write", "Wrote"}},
        {"Edit", {"edit", "Edited"}},
        {"MultiEdit", {"edit", "Edited"}},
        {"NotebookEdit", {"edit", "Edited"}},
        {"Bash", {"bash", "Ran"}},
        {"Grep", {"grep", "Searched for"}},
        {"Glob", {"glob", "Listed"}},
        {"WebFetch", {"webfetch", "Fetched"}},
        {"WebSearch", {"websearch", "Searched the web for"}},
        {"Task", {"task", subagentVerb}},
        {"Agent", {"task", subagentVerb}},
        {"mcp__morvane__host_exec", {"hostexec", "Ran on host"}},
    }};
    for (const Row& row : rows)
        if (row.tool == tool) return row.family;
    if (const FamilyName* sandbox = sandboxFamily(tool)) return *sandbox;
    return {tool, tool};
}

constexpr std::size_t itemLimit = 40;
constexpr std::size_t commandLimit = 80;
constexpr std::size_t noLimit = std::numeric_limits<std::size_t>::max();

std::optional<std::string> inputText(const ToolCall& call, std::string_view key) {
    const JSONValue* v = call.input[key];
    const std::string* s = v ? v->stringValue() : nullptr;
    if (!s) return std::nullopt;
    return *s;
}

std::optional<std::string> itemLabel(const ToolCall& call, const std::optional<std::string>& root) {
    const std::string& tool = call.name;
    const auto relativeCut = [&](std::string_view key) -> std::optional<std::string> {
        auto v = inputText(call, key);
        if (!v) return std::nullopt;
        return HeuristicCharacters::prefix(relativizePaths(*v, root), itemLimit);
    };
    if (tool == "Read" || tool == "Write" || tool == "Edit" || tool == "MultiEdit") {
        auto p = inputText(call, "file_path");
        return p ? std::optional(displayPath(*p, root)) : std::nullopt;
    }
    if (tool == "NotebookEdit") {
        auto p = inputText(call, "notebook_path");
        return p ? std::optional(displayPath(*p, root)) : std::nullopt;
    }
    // These lines are drawn as inline markdown: commands are code spans, and text taken from a
    // call shows as written.
    if (tool == "Grep" || tool == "Glob") {
        auto p = inputText(call, "pattern");
        if (!p) return std::nullopt;
        const std::string relative = relativizePaths(*p, root);
        return plainMarkdown(tool == "Grep" ? naturalizeSearchPattern(relative, itemLimit)
                                            : naturalizeGlobPattern(relative, itemLimit));
    }
    if (tool == "Bash" || tool == "mcp__morvane__host_exec") {
        auto command = relativeCut("command");
        if (!command || command->empty()) return command;
        return codeSpan(*command);
    }
    if (tool == "WebFetch") return relativeCut("url");
    if (tool == "WebSearch") {
        auto query = relativeCut("query");
        return query ? std::optional(plainMarkdown(*query)) : std::nullopt;
    }
    // The system's sandbox tools name what they did on their guest or container.
    if (auto detail = SandboxToolDisplay::summaryItem(tool, call.input))
        return plainMarkdown(HeuristicCharacters::prefix(relativizePaths(*detail, root), itemLimit));
    return std::nullopt;
}

std::string backtickedCommand(const std::string& command) {
    return codeSpan(HeuristicCharacters::prefix(command, commandLimit));
}

std::string_view directoryOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view fileNameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string moreSuffix(std::size_t count) {
    return count >= 5 ? " +" + std::to_string(count - 4) + " more" : std::string();
}

} // namespace

std::string codeSpan(std::string_view text) {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '`') {
            ++i;
            continue;
        }
        std::size_t run = 0;
        while (i < text.size() && text[i] == '`') {
            ++run;
            ++i;
        }
        longest = std::max(longest, run);
    }
    const std::string fence(longest + 1, '`');
    // One space each side is taken off again when both are there; it keeps a backtick at an end
    // from joining the fence, and a text with blanks at both ends its own.
    const bool pad = text.starts_with('`') || text.ends_with('`') ||
                     (text.size() > 1 && text.front() == ' ' && text.back() == ' ' &&
                      text.find_first_not_of(' ') != std::string_view::npos);
    std::string span = fence;
    if (pad) span += ' ';
    span += text;
    if (pad) span += ' ';
    return span + fence;
}

std::string plainMarkdown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\':
        case '`':
        case '*':
        case '_':
        case '[':
        case ']':
        case '<':
        case '>':
        case '~':
        case '&':
            out += '\\';
            break;
        default:
            break;
        }
        out += c;
    }
    return out;
}

std::string_view familyKey(std::string_view tool) {
    return familyOf(tool).key;
}

bool ToolFamily::eligible(bool allFamilies) const {
    if (isRead()) return false;
    if (isBash()) return true;
    return calls.size() > 1 && allFamilies;
}

std::vector<ToolFamily> families(const std::vector<ToolCall>& calls) {
    std::vector<ToolFamily> out;
    for (const ToolCall& call : calls) {
        const FamilyName name = familyOf(call.name);
        auto it =
            std::find_if(out.begin(), out.end(), [&](const ToolFamily& f) { return f.key == name.key; });
        if (it == out.end()) {
            out.push_back(ToolFamily{std::string(name.key), std::string(name.verb), {}});
            it = std::prev(out.end());
        }
        it->calls.push_back(call);
    }
    return out;
}

std::string line(const ToolFamily& family, const std::optional<std::string>& root) {
    std::vector<std::string> labels;
    for (const ToolCall& call : family.calls) {
        auto label = itemLabel(call, root);
        if (label && !label->empty() && std::find(labels.begin(), labels.end(), *label) == labels.end())
            labels.push_back(std::move(*label));
    }
    if (labels.empty()) return family.verb;
    return family.verb + " " + (family.isFileFamily() ? mergeFilePaths(labels) : clipList(labels));
}

std::vector<std::string> toolGroupLines(const std::vector<ToolCall>& calls,
                                        const std::optional<std::string>& root) {
    std::vector<std::string> out;
    std::vector<ToolCall> pending;
    const auto flush = [&] {
        for (const ToolFamily& f : families(pending))
            out.push_back(line(f, root));
        pending.clear();
    };
    for (std::size_t i = 0; i < calls.size();) {
        if (i + 1 < calls.size() && calls[i].name == "Read") {
            const auto readPath = inputText(calls[i], "file_path");
            const std::string& next = calls[i + 1].name;
            const char* verb = nullptr;
            if (next == "Edit" || next == "MultiEdit" || next == "NotebookEdit") verb = "Edited";
            if (next == "Write") verb = "Wrote";
            auto editPath = inputText(calls[i + 1], "file_path");
            if (!editPath) editPath = inputText(calls[i + 1], "notebook_path");
            if (readPath && verb && editPath == readPath) {
                flush();
                out.push_back("Read, " + std::string(verb) + " " + displayPath(*readPath, root));
                i += 2;
                continue;
            }
        }
        pending.push_back(calls[i]);
        ++i;
    }
    flush();
    return out;
}

std::optional<std::pair<std::string, std::string>> filePathBody(std::string_view line) {
    for (std::string_view verb : {"Read, Edited", "Read, Wrote", "Read", "Wrote", "Edited"}) {
        if (line.size() > verb.size() + 1 && line.starts_with(verb) && line[verb.size()] == ' ')
            return std::pair(std::string(verb), std::string(line.substr(verb.size() + 1)));
    }
    return std::nullopt;
}

std::string terminated(std::string_view line) {
    std::string t = text::trimmed(line);
    if (t.empty()) return t;
    if (t.ends_with('.') || t.ends_with('!') || t.ends_with('?') || t.ends_with("\u2026")) return t;
    return t + ".";
}

std::string clipList(const std::vector<std::string>& items) {
    if (items.empty()) return {};
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < items.size() && i < 4; ++i) {
        std::string_view item = items[i];
        while (item.ends_with('.'))
            item.remove_suffix(1);
        kept.emplace_back(item);
    }
    return text::joined(kept, ", ") + moreSuffix(items.size());
}

std::string mergeFilePaths(const std::vector<std::string>& paths) {
    struct Group {
        std::string_view dir;
        std::vector<std::string> files;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < paths.size() && i < 4; ++i) {
        const std::string_view dir = directoryOf(paths[i]);
        if (groups.empty() || groups.back().dir != dir) groups.push_back({dir, {}});
        groups.back().files.emplace_back(fileNameOf(paths[i]));
    }
    std::vector<std::string> rendered;
    for (const Group& g : groups) {
        if (g.dir.empty())
            rendered.push_back(text::joined(g.files, ", "));
        else if (g.files.size() == 1)
            rendered.push_back(std::string(g.dir) + "/" + g.files.front());
        else
            rendered.push_back(text::joined(g.files, ", ") + " from " + std::string(g.dir) + "/");
    }
    return text::joined(rendered, "; ") + moreSuffix(paths.size());
}

std::optional<std::string> actionDescription(const ToolCall& call) {
    const std::string& tool = call.name;
    const auto with = [&](std::string_view key, auto make) -> std::optional<std::string> {
        auto v = inputText(call, key);
        if (!v) return std::nullopt;
        return make(*v);
    };
    if (tool == "Read") return with("file_path", [](const std::string& p) { return "read " + p; });
    if (tool == "Write") return with("file_path", [](const std::string& p) { return "wrote " + p; });
    if (tool == "Edit" || tool == "MultiEdit")
        return with("file_path", [](const std::string& p) { return "edited " + p; });
    if (tool == "NotebookEdit")
        return with("notebook_path", [](const std::string& p) { return "edited " + p; });
    if (tool == "Bash")
        return with("command", [](const std::string& c) { return "ran " + backtickedCommand(c); });
    if (tool == "Grep")
        return with("pattern", [](const std::string& p) {
            return "searched for \u201C" + naturalizeSearchPattern(p, noLimit) + "\u201D";
        });
    if (tool == "Glob")
        return with("pattern",
                    [](const std::string& p) { return "listed " + naturalizeGlobPattern(p, noLimit); });
    if (tool == "WebFetch") return with("url", [](const std::string& u) { return "fetched " + u; });
    if (tool == "WebSearch")
        return with("query", [](const std::string& q) { return "web-searched \u201C" + q + "\u201D"; });
    if (tool == "Task") return "ran a subagent";
    if (tool == "mcp__morvane__host_exec")
        return with("command",
                    [](const std::string& c) { return "ran " + backtickedCommand(c) + " on the host"; });
    if (const FamilyName* sandbox = sandboxFamily(tool)) {
        std::string verb(sandbox->verb);
        if (verb[0] >= 'A' && verb[0] <= 'Z') verb[0] = static_cast<char>(verb[0] - 'A' + 'a');
        if (auto detail = SandboxToolDisplay::summaryItem(tool, call.input))
            verb += " " + backtickedCommand(*detail);
        return verb;
    }
    return tool;
}

} // namespace morvane::HeuristicSummary
