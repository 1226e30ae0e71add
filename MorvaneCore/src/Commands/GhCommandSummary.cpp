#include "MorvaneCore/Commands/GhCommandSummary.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string_view>
#include <vector>

#include "MorvaneCore/Commands/ShellLexer.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::GhCommandSummary {

namespace {

using Words = std::vector<std::string>;
using WordSet = ShellLexer::WordSet;

constexpr std::size_t titleLimit = 60;

const WordSet& valueFlags() {
    static const WordSet set = {
        "-t", "--title",     "-b",      "--body",    "-F",       "--body-file", "--notes", "--notes-file",
        "-B", "--base",      "-H",      "--head",    "-R",       "--repo",      "-X",      "--method",
        "-f", "--raw-field", "--field", "--input",   "-l",       "--label",     "-a",      "--assignee",
        "-m", "--milestone", "-p",      "--project", "--target", "--template",
    };
    return set;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Every code point has a numeric type (decimal digits of any script, fractions, numerals), so
// "12" and "١٢" are item numbers while "#12" and a URL are not.
bool isAllNumbers(std::string_view word) {
    if (word.empty()) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(word.data());
    const auto n = static_cast<int32_t>(word.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
        if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
    }
    return true;
}

ObservedGhOp op(std::string kind, std::string label, std::string_view symbol, bool merge = false) {
    return {std::move(kind), std::move(label), std::string(symbol), true, merge};
}

std::string numbered(std::string_view base, const Words& pos) {
    for (std::size_t i = 1; i < pos.size(); ++i) {
        if (isAllNumbers(pos[i])) return std::string(base) + " #" + pos[i];
    }
    return std::string(base);
}

std::string withTarget(std::string_view base, const Words& pos) {
    if (pos.size() < 2) return std::string(base);
    return std::string(base) + " " + pos[1];
}

std::optional<std::string> title(std::span<const std::string> args) {
    auto value = ShellLexer::flagValue(args, "-t", "--title");
    if (!value) return std::nullopt;
    return HeuristicTitle::clip(*value, titleLimit);
}

std::optional<ObservedGhOp> pullRequest(std::span<const std::string> args, const Words& pos) {
    if (pos.empty()) return std::nullopt;
    const std::string& a = pos[0];
    if (a == "create") {
        auto t = title(args);
        return op("pr.create", t ? "Open PR: " + *t : std::string("Open a pull request"),
                  "arrow.triangle.branch");
    }
    struct Row {
        std::string_view action, label, symbol;
    };
    static constexpr Row rows[] = {
        {"merge", "Merge pull request", "arrow.triangle.merge"},
        {"close", "Close pull request", "xmark.circle"},
        {"reopen", "Reopen pull request", "arrow.uturn.backward.circle"},
        {"ready", "Mark pull request ready", "checkmark.circle"},
        {"edit", "Edit pull request", "pencil"},
        {"comment", "Comment on pull request", "text.bubble"},
        {"review", "Review pull request", "checkmark.bubble"},
    };
    for (const auto& r : rows) {
        if (a == r.action) return op("pr." + a, numbered(r.label, pos), r.symbol, a == "merge");
    }
    return std::nullopt;
}

std::optional<ObservedGhOp> issue(std::span<const std::string> args, const Words& pos) {
    if (pos.empty()) return std::nullopt;
    const std::string& a = pos[0];
    if (a == "create") {
        auto t = title(args);
        return op("issue.create", t ? "Open issue: " + *t : std::string("Open an issue"),
                  "exclamationmark.circle");
    }
    struct Row {
        std::string_view action, label, symbol;
    };
    static constexpr Row rows[] = {
        {"close", "Close issue", "xmark.circle"}, {"reopen", "Reopen issue", "arrow.uturn.backward.circle"},
        {"edit", "Edit issue", "pencil"},         {"comment", "Comment on issue", "text.bubble"},
        {"delete", "Delete issue", "trash"},      {"transfer", "Transfer issue", "arrow.right.circle"},
    };
    for (const auto& r : rows) {
        if (a == r.action) return op("issue." + a, numbered(r.label, pos), r.symbol);
    }
    return std::nullopt;
}

std::optional<ObservedGhOp> release(const Words& pos) {
    if (pos.empty()) return std::nullopt;
    const std::string& a = pos[0];
    if (a == "create") {
        return op("release.create",
                  pos.size() > 1 ? "Create release " + pos[1] : std::string("Create a release"), "tag");
    }
    if (a == "delete") return op("release.delete", withTarget("Delete release", pos), "trash");
    if (a == "edit") return op("release.edit", withTarget("Edit release", pos), "pencil");
    if (a == "upload") {
        return op("release.upload", withTarget("Upload assets to release", pos), "arrow.up.doc");
    }
    if (a == "delete-asset") return op("release.delete-asset", "Delete a release asset", "trash");
    return std::nullopt;
}

std::optional<ObservedGhOp> repository(const Words& pos) {
    if (pos.empty()) return std::nullopt;
    const std::string& a = pos[0];
    if (a == "create") {
        return op("repo.create",
                  pos.size() > 1 ? "Create repository " + pos[1] : std::string("Create a repository"),
                  "folder.badge.plus");
    }
    if (a == "rename") return op("repo.rename", "Rename repository", "pencil");
    if (a == "edit") return op("repo.edit", "Edit repository settings", "pencil");
    struct Row {
        std::string_view action, label, symbol;
    };
    static constexpr Row rows[] = {
        {"delete", "Delete repository", "trash"},
        {"fork", "Fork repository", "tuningfork"},
        {"archive", "Archive repository", "archivebox"},
        {"unarchive", "Unarchive repository", "archivebox"},
        {"sync", "Sync repository", "arrow.triangle.2.circlepath"},
    };
    for (const auto& r : rows) {
        if (a == r.action) return op("repo." + a, withTarget(r.label, pos), r.symbol);
    }
    return std::nullopt;
}

struct ActionLabel {
    std::string_view action, label;
};
struct ActionTable {
    std::string_view group, symbol;
    std::span<const ActionLabel> actions;
};

constexpr ActionLabel gistActions[] = {{"create", "Create a gist"},
                                       {"delete", "Delete a gist"},
                                       {"edit", "Edit a gist"},
                                       {"rename", "Rename a gist file"}};
constexpr ActionLabel workflowActions[] = {
    {"run", "Run a workflow"}, {"enable", "Enable a workflow"}, {"disable", "Disable a workflow"}};
constexpr ActionLabel runActions[] = {{"rerun", "Re-run a workflow run"},
                                      {"cancel", "Cancel a workflow run"},
                                      {"delete", "Delete a workflow run"}};
constexpr ActionLabel secretActions[] = {
    {"set", "Set a secret"}, {"delete", "Delete a secret"}, {"remove", "Delete a secret"}};
constexpr ActionLabel variableActions[] = {
    {"set", "Set a variable"}, {"delete", "Delete a variable"}, {"remove", "Delete a variable"}};
constexpr ActionLabel labelActions[] = {{"create", "Create a label"},
                                        {"delete", "Delete a label"},
                                        {"edit", "Edit a label"},
                                        {"clone", "Clone labels"}};
constexpr ActionLabel cacheActions[] = {{"delete", "Delete a cache"}};
constexpr ActionLabel sshKeyActions[] = {{"add", "Add an SSH key"}, {"delete", "Delete an SSH key"}};
constexpr ActionLabel gpgKeyActions[] = {{"add", "Add a GPG key"}, {"delete", "Delete a GPG key"}};

constexpr ActionTable actionTables[] = {
    {"gist", "doc.text", gistActions},
    {"workflow", "play.circle", workflowActions},
    {"run", "arrow.clockwise", runActions},
    {"secret", "key", secretActions},
    {"variable", "character.textbox", variableActions},
    {"label", "tag", labelActions},
    {"cache", "trash", cacheActions},
    {"ssh-key", "key", sshKeyActions},
    {"gpg-key", "key", gpgKeyActions},
};

std::optional<ObservedGhOp> fromActionTable(const ActionTable& table, const Words& pos) {
    if (pos.empty()) return std::nullopt;
    for (const auto& entry : table.actions) {
        if (pos[0] == entry.action) {
            return op(std::string(table.group) + "." + pos[0], std::string(entry.label), table.symbol);
        }
    }
    return std::nullopt;
}

std::optional<ObservedGhOp> api(std::span<const std::string> args, const Words& pos) {
    std::string method;
    if (auto m = ShellLexer::flagValue(args, "-X", "--method")) method = text::uppercased(*m);
    if (method.empty()) {
        bool hasBody = false;
        for (const auto& w : args) {
            if (w == "-f" || w == "--raw-field" || w == "-F" || w == "--field" || w == "--input") {
                hasBody = true;
                break;
            }
        }
        method = hasBody ? "POST" : "GET";
    }
    if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") {
        return std::nullopt;
    }
    std::string label = "GitHub API " + method;
    if (!pos.empty()) label += " " + pos[0];
    return op("api", std::move(label), "network");
}

} // namespace

std::optional<ObservedGhOp> classify(std::span<const std::string> argv) {
    Words words = ShellLexer::stripLeadingPrefixes(Words(argv.begin(), argv.end()));
    std::size_t i = 0;
    if (!words.empty() && (words[0] == "gh" || endsWith(words[0], "/gh"))) i = 1;

    // A global option of the value-flag set (-R owner/repo) carries its value in the next word;
    // without skipping it the value would be read as the group and `gh -R o/r pr merge 7` missed.
    while (i < words.size() && words[i].starts_with("-")) {
        if (valueFlags().contains(std::string_view(words[i]))) ++i;
        ++i;
    }
    if (i >= words.size()) return std::nullopt;
    const std::string& group = words[i];
    const std::span<const std::string> args(words.data() + i + 1, words.size() - i - 1);
    const Words pos = ShellLexer::positionals(args, valueFlags());

    if (group == "pr") return pullRequest(args, pos);
    if (group == "issue") return issue(args, pos);
    if (group == "release") return release(pos);
    if (group == "repo") return repository(pos);
    if (group == "api") return api(args, pos);
    for (const auto& table : actionTables) {
        if (group == table.group) return fromActionTable(table, pos);
    }
    return std::nullopt;
}

} // namespace morvane::GhCommandSummary
