#include "MorvaneCore/Commands/CommandSummary.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MorvaneCore/Commands/ShellLexer.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::CommandSummary {

namespace {

using Words = std::vector<std::string>;
using Args = std::span<const std::string>;

enum class Label {
    read,
    head,
    tail,
    bytes,
    search,
    find,
    locate,
    list,
    fixed,
    wordCount,
    programInParens,
    remove,
    removeDirectory,
    makeDirectory,
    touch,
    packageBuild,
    run,
    fetch,
};

struct Row {
    std::string_view category;
    Label label;
    // The fixed text, or the text before the program for `programInParens`.
    std::string_view text;
    std::string_view symbol;
    bool mutating;
};

struct Entry {
    std::initializer_list<std::string_view> programs;
    Row row;
};

// Built once; a program name selects its row in one lookup. No program stands in two rows.
const std::unordered_map<std::string_view, Row>& table() {
    static const auto map = [] {
        const std::initializer_list<Entry> entries = {
            {{"cat", "bat", "less", "more", "tac"}, {"read", Label::read, {}, "doc.text", false}},
            {{"head"}, {"read", Label::head, {}, "doc.text", false}},
            {{"tail"}, {"read", Label::tail, {}, "doc.text", false}},
            {{"od", "xxd", "hexdump", "strings"}, {"read", Label::bytes, {}, "doc.text", false}},
            {{"grep", "egrep", "fgrep", "rg", "ag", "ack", "ugrep"},
             {"search", Label::search, {}, "magnifyingglass", false}},
            {{"find", "fd", "fdfind"}, {"search", Label::find, {}, "folder.badge.questionmark", false}},
            {{"locate", "mdfind", "which", "whereis", "type", "command"},
             {"search", Label::locate, {}, "magnifyingglass", false}},
            {{"ls", "exa", "eza", "ll", "tree", "lsd"}, {"list", Label::list, {}, "list.bullet", false}},
            {{"pwd", "dirname", "basename", "realpath", "readlink"},
             {"info", Label::fixed, "Resolve a path", "folder", false}},
            {{"sed"}, {"text", Label::fixed, "Transform text (sed)", "text.append", false}},
            {{"awk", "gawk", "mawk"}, {"text", Label::fixed, "Process text (awk)", "text.append", false}},
            {{"wc"}, {"text", Label::wordCount, {}, "number", false}},
            {{"sort", "uniq", "cut", "tr", "paste", "join", "comm", "column", "fold", "fmt", "rev", "nl",
              "expand", "tee"},
             {"text", Label::programInParens, "Process text (", "text.alignleft", false}},
            {{"jq", "yq", "xmllint"},
             {"text", Label::programInParens, "Query structured data (", "curlybraces", false}},
            {{"diff", "cmp", "comm-diff", "delta"},
             {"text", Label::fixed, "Compare files", "plusminus", false}},
            {{"echo", "printf", "yes", "seq"}, {"text", Label::fixed, "Print text", "text.bubble", false}},
            {{"xargs"},
             {"run", Label::fixed, "Run a command over input (xargs)", "arrow.triangle.branch", false}},
            {{"rm"}, {"delete", Label::remove, {}, "trash", true}},
            {{"rmdir"}, {"delete", Label::removeDirectory, {}, "trash", true}},
            {{"mkdir"}, {"fs", Label::makeDirectory, {}, "folder.badge.plus", true}},
            {{"touch"}, {"fs", Label::touch, {}, "doc.badge.plus", true}},
            {{"cp", "rsync", "install"}, {"fs", Label::fixed, "Copy files", "doc.on.doc", true}},
            {{"mv", "rename"}, {"fs", Label::fixed, "Move/rename files", "arrow.left.arrow.right", true}},
            {{"ln"}, {"fs", Label::fixed, "Create a link", "link", true}},
            {{"chmod", "chown", "chgrp", "umask"},
             {"fs", Label::fixed, "Change permissions", "lock.shield", true}},
            {{"npm", "pnpm", "yarn", "bun", "npx", "pip", "pip3", "poetry", "uv", "gem", "bundle", "cargo",
              "go", "mvn", "gradle", "brew", "apt", "apt-get"},
             {"build", Label::packageBuild, {}, "shippingbox", true}},
            {{"make", "cmake", "ninja", "swift", "xcodebuild", "tsc", "webpack", "vite", "rollup", "esbuild"},
             {"build", Label::programInParens, "Build (", "hammer", true}},
            {{"gcc", "g++", "clang", "clang++", "cc", "rustc", "javac", "ld"},
             {"build", Label::programInParens, "Compile (", "hammer", true}},
            {{"node", "deno", "python", "python3", "ruby", "perl", "php", "bash", "sh", "zsh"},
             {"run", Label::run, {}, "terminal", false}},
            {{"pytest", "jest", "vitest", "mocha", "rspec", "tox"},
             {"run", Label::programInParens, "Run tests (", "checkmark.diamond", false}},
            {{"curl", "wget", "http", "https"}, {"network", Label::fetch, {}, "network", false}},
            {{"ssh", "scp", "sftp", "rsync-remote", "nc", "ncat", "telnet", "ping", "dig", "nslookup",
              "host"},
             {"network", Label::programInParens, "Network (", "network", false}},
            {{"tar", "zip", "unzip", "gzip", "gunzip", "bzip2", "xz", "zstd", "7z", "unrar"},
             {"archive", Label::programInParens, "Archive (", "archivebox", true}},
            {{"ps", "top", "htop", "kill", "pkill", "killall", "jobs", "wait", "nohup", "timeout"},
             {"info", Label::programInParens, "Process control (", "gauge", false}},
            {{"df", "du", "free", "uname", "hostname", "whoami", "id", "uptime", "date", "env", "printenv",
              "lsof", "stat", "file"},
             {"info", Label::programInParens, "System info (", "info.circle", false}},
            {{"cd", "pushd", "popd", "export", "set", "unset", "source", "alias", "true", "false", "test",
              "[", "[[", "read"},
             {"other", Label::programInParens, "Shell builtin (", "chevron.left.forwardslash.chevron.right",
              false}},
        };
        std::unordered_map<std::string_view, Row> m;
        for (const auto& e : entries) {
            for (auto p : e.programs)
                m.emplace(p, e.row);
        }
        return m;
    }();
    return map;
}

// A text of more than `n` user-perceived characters keeps its first n - 1 and ends in "…".
// Printable ASCII is one character a byte, which spares the character breaker on the common case.
std::string shortened(std::string_view s, std::size_t n) {
    if (s.size() <= n) return std::string(s);
    bool printableASCII = true;
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E) {
            printableASCII = false;
            break;
        }
    }
    if (!printableASCII) return text::clipped(s, n);
    return std::string(s.substr(0, n - 1)) + "\xE2\x80\xA6";
}

std::string trimmedSpaces(std::string_view s) {
    return std::string(text::trimmedHorizontalSpace(s));
}

std::string_view basename(std::string_view word) {
    std::size_t end = word.size();
    while (end > 0 && word[end - 1] == '/')
        --end;
    if (end == 0) return word; // only slashes
    const std::size_t slash = word.substr(0, end).rfind('/');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return word.substr(start, end - start);
}

std::optional<std::string> fileOperand(const Words& pos) {
    if (pos.empty()) return std::nullopt;
    for (const auto& w : pos) {
        if (w.find('/') != std::string::npos || w.find('.') != std::string::npos) return shortened(w, 40);
    }
    return shortened(pos[0], 40);
}

std::string withOperand(std::string_view prefix, const Words& pos, std::string_view fallback) {
    auto operand = fileOperand(pos);
    return operand ? std::string(prefix) + *operand : std::string(fallback);
}

std::string quoted(std::string_view s, std::size_t n) {
    return "\"" + shortened(s, n) + "\"";
}

std::string findLabel(Args args, const Words& pos) {
    auto pattern = ShellLexer::flagValue(args, "-name", "-iname");
    if (!pattern) pattern = ShellLexer::flagValue(args, "-path", "-ipath");
    if (pattern) return "Find files matching " + quoted(*pattern, 36);
    if (!pos.empty()) return "Find files in " + shortened(pos[0], 36);
    return "Find files";
}

bool hasShortOrLong(Args args, char shortFlag, std::string_view longFlag) {
    for (const auto& w : args) {
        if (w == "--") return false;
        if (w == longFlag) return true;
        if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find(shortFlag, 1) != std::string::npos)
            return true;
    }
    return false;
}

std::string deleteLabel(Args args, const Words& pos) {
    const bool recursive =
        hasShortOrLong(args, 'r', "--recursive") || hasShortOrLong(args, 'R', "--recursive");
    const bool forced = hasShortOrLong(args, 'f', "--force");
    std::string target;
    if (pos.size() == 1)
        target = shortened(pos[0], 40);
    else if (pos.empty())
        target = "files";
    else
        target = std::to_string(pos.size()) + " paths";
    std::string label = "Delete " + target;
    if (recursive || forced) {
        label += " (";
        if (recursive) label += "recursive";
        if (recursive && forced) label += ", ";
        if (forced) label += "forced";
        label += ")";
    }
    return label;
}

std::string runLabel(std::string_view program, const Words& pos) {
    if (pos.empty()) return "Run " + std::string(program);
    return "Run " + shortened(pos[0], 36) + " (" + std::string(program) + ")";
}

std::string networkLabel(std::string_view program, const Words& pos) {
    for (const auto& w : pos) {
        if (w.find("://") != std::string::npos || w.find('.') != std::string::npos) {
            return "Fetch " + shortened(w, 44);
        }
    }
    return "Network (" + std::string(program) + ")";
}

std::string label(const Row& row, std::string_view program, Args args, const Words& pos) {
    const std::string p0 = pos.empty() ? std::string() : pos[0];
    switch (row.label) {
    case Label::read:
        return withOperand("Read ", pos, "Read input");
    case Label::head:
        return withOperand("Show start of ", pos, "Show file head");
    case Label::tail:
        return withOperand("Show end of ", pos, "Show file tail");
    case Label::bytes:
        return withOperand("Inspect bytes of ", pos, "Inspect bytes");
    case Label::wordCount:
        return withOperand("Count lines in ", pos, "Count lines");
    case Label::search:
        return pos.empty() ? std::string("Search files") : "Search for " + quoted(p0, 40);
    case Label::find:
        return findLabel(args, pos);
    case Label::locate:
        return "Locate " + (pos.empty() ? std::string("a command") : p0);
    case Label::list:
        return pos.empty() ? std::string("List directory") : "List " + shortened(p0, 40);
    case Label::fixed:
        return std::string(row.text);
    case Label::programInParens:
        return std::string(row.text) + std::string(program) + ")";
    case Label::remove:
        return deleteLabel(args, pos);
    case Label::removeDirectory:
        return trimmedSpaces("Remove directory " + p0);
    case Label::makeDirectory:
        return trimmedSpaces("Create directory " + p0);
    case Label::touch:
        return "Touch " + (pos.empty() ? std::string("a file") : p0);
    case Label::packageBuild:
        return trimmedSpaces("Package/build: " + std::string(program) + " " + p0);
    case Label::run:
        return runLabel(program, pos);
    case Label::fetch:
        return networkLabel(program, pos);
    }
    return std::string(row.text);
}

} // namespace

std::optional<ObservedCommand> classify(std::span<const std::string> argv) {
    const Words words = ShellLexer::stripLeadingPrefixes(Words(argv.begin(), argv.end()));
    if (words.empty() || words[0].empty()) return std::nullopt;
    const std::string_view program = basename(words[0]);
    const Args args(words.data() + 1, words.size() - 1);
    const Words pos = ShellLexer::positionals(args);

    const auto& t = table();
    const auto it = t.find(program);
    if (it == t.end()) {
        std::string text = "Run " + std::string(program);
        if (!pos.empty()) text += shortened(" " + pos[0], 32);
        return ObservedCommand{std::string(program), "other", std::move(text), "terminal", false, false};
    }
    const Row& row = it->second;
    return ObservedCommand{std::string(program),
                           std::string(row.category),
                           label(row, program, args, pos),
                           std::string(row.symbol),
                           row.mutating,
                           true};
}

std::optional<ObservedCommand> classify(std::string_view commandLine) {
    const auto stripped = ShellLexer::stripHeredocs(commandLine);
    const auto segments = ShellLexer::splitSegments(stripped.flattened);
    if (segments.empty()) return std::nullopt;
    const Words words = ShellLexer::tokenize(segments.front());
    return classify(std::span<const std::string>(words));
}

} // namespace morvane::CommandSummary
