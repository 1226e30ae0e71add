#include "MorvaneCore/Commands/WorktreeMutationGuard.h"

#include <array>
#include <span>
#include <vector>

#include "MorvaneCore/Commands/ShellLexer.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::WorktreeMutationGuard {

namespace {

using Words = std::vector<std::string>;

// Programs whose output is commonly sent into a file with a redirection. Other programs'
// redirections are left alone: ls > out.txt writes a listing, not a source edit.
const ShellLexer::WordSet& contentEmitters() {
    static const ShellLexer::WordSet set{"echo", "printf", "cat", "tee", "yes", "jq", "sed", "awk", "gawk"};
    return set;
}

constexpr std::array<std::string_view, 9> temporaryPrefixes = {
    "/dev/",         "/tmp/",   "/private/tmp/", "/var/tmp/", "/private/var/tmp/",
    "/var/folders/", "$TMPDIR", "${TMPDIR",      "/dev/null",
};

bool isQuote(char c) {
    return c == '\'' || c == '"';
}

// The lexer cuts a segment at every unquoted "|", but in ">|" (write even under noclobber) the
// bar belongs to the redirection: left alone, echo x >| notes.txt would read as "echo x >" piped
// into a program called notes.txt, and the write would go unseen. The bar becomes a space, which
// leaves the redirection's meaning to this guard unchanged.
std::string joinClobberRedirections(std::string text) {
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (isQuote(c)) {
            quote = c;
        } else if (c == '|' && i > 0 && text[i - 1] == '>') {
            text[i] = ' ';
        }
    }
    return text;
}

std::string programName(std::string_view word) {
    const auto slash = word.rfind('/');
    if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
    return text::lowercased(word);
}

// An in-place flag: --in-place, --in-place=SUFFIX, or `letter` in a cluster of short options
// before any "." (the backup suffix of -i.bak).
bool hasInPlaceFlag(std::span<const std::string> words, char letter) {
    for (const std::string& w : words) {
        if (w == "--in-place" || w.starts_with("--in-place=")) return true;
        if (!w.starts_with('-') || w.starts_with("--")) continue;
        const std::string_view cluster = std::string_view(w).substr(1, w.find('.') - 1);
        if (cluster.find(letter) != std::string_view::npos) return true;
    }
    return false;
}

std::optional<std::string> firstNonEphemeral(std::span<const std::string> targets) {
    for (const std::string& t : targets)
        if (!isEphemeral(t)) return t;
    return std::nullopt;
}

bool usesAwkInplace(std::span<const std::string> words) {
    for (const std::string& w : words)
        if (w == "inplace" || w.ends_with("=inplace") || w == "-iinplace") return true;
    return false;
}

std::optional<std::string> ruleCulprit(std::string_view name, std::span<const std::string> words) {
    const auto args = words.subspan(1);
    if (name == "sed" && hasInPlaceFlag(words, 'i')) return "sed -i";
    if (name == "perl" && hasInPlaceFlag(words, 'i')) return "perl -i";
    if ((name == "awk" || name == "gawk") && usesAwkInplace(words)) return "awk -i inplace";
    if (name == "ed") return "ed";
    if (name == "patch") return "patch";
    if (name == "tee") {
        if (auto file = firstNonEphemeral(ShellLexer::positionals(args))) return "tee " + *file;
    } else if (name == "dd") {
        for (const std::string& w : words) {
            if (!w.starts_with("of=")) continue;
            if (!isEphemeral(std::string_view(w).substr(3))) return "dd " + w;
            break;
        }
    } else if (name == "truncate") {
        static const ShellLexer::WordSet sizeFlags{"-s", "--size"};
        if (auto file = firstNonEphemeral(ShellLexer::positionals(args, sizeFlags)))
            return "truncate " + *file;
    }
    return std::nullopt;
}

std::optional<std::string> culpritIn(std::string_view command, int depth);

// A shell handed a script runs it as a line of its own; past a few levels of that, nothing is
// judged and the line is refused as it is.
constexpr int maxScriptDepth = 4;

std::optional<std::string> mutatingCulprit(std::string_view segment, int depth) {
    const Words words = ShellLexer::stripLaunchers(ShellLexer::tokenize(segment));
    if (words.empty()) return std::nullopt;
    if (const std::optional<std::string> script = ShellLexer::shellScript(words)) {
        if (depth >= maxScriptDepth) return programName(words[0]) + " -c";
        if (auto culprit = culpritIn(*script, depth + 1)) return culprit;
    }
    const std::string name = programName(words[0]);
    if (auto culprit = ruleCulprit(name, words)) return culprit;
    if (!contentEmitters().contains(name)) return std::nullopt;
    auto target = redirectTarget(segment);
    if (!target || isEphemeral(*target)) return std::nullopt;
    return name + " > " + *target;
}

std::optional<std::string> culpritIn(std::string_view command, int depth) {
    // Here-document bodies go first: their text is data, and must neither cause nor hide a finding.
    const std::string flattened = joinClobberRedirections(ShellLexer::stripHeredocs(command).flattened);
    for (const std::string& segment : ShellLexer::splitSegments(flattened))
        if (auto culprit = mutatingCulprit(segment, depth)) return culprit;
    return std::nullopt;
}

std::string denialMessage(std::string_view culprit) {
    std::string message = "Blocked: `";
    message.append(culprit);
    message.append("` mutates a file in the workspace with raw shell. Use the structured "
                   "edit tool (Edit/Write, apply_patch, or the ACP edit) so the change is tracked, "
                   "conflict-checked against other agents, and committed to the trunk as its own edit. "
                   "For scratch or throwaway output, redirect to /tmp or /dev/null instead.");
    return message;
}

} // namespace

std::optional<std::string> denialReason(std::string_view command) {
    if (auto culprit = culpritIn(command, 0)) return denialMessage(*culprit);
    return std::nullopt;
}

bool isEphemeral(std::string_view target) {
    const auto first = target.find_first_not_of(" \t'\"");
    if (first == std::string_view::npos) return true;
    target = target.substr(first, target.find_last_not_of(" \t'\"") - first + 1);
    if (target == "-" || target.starts_with('&')) return true;
    for (std::string_view prefix : temporaryPrefixes)
        if (target.starts_with(prefix)) return true;
    return target.find("/.git/") != std::string_view::npos;
}

// Read byte by byte, as the shell reads operators and quotes.
std::optional<std::string> redirectTarget(std::string_view segment) {
    const std::size_t n = segment.size();
    char quote = 0;
    std::size_t i = 0;
    while (i < n) {
        const char c = segment[i];
        if (quote) {
            if (c == quote) quote = 0;
            ++i;
            continue;
        }
        if (isQuote(c)) {
            quote = c;
            ++i;
            continue;
        }
        if (c != '>') {
            ++i;
            continue;
        }
        ++i;
        if (i < n && segment[i] == '>') ++i; // append
        if (i < n && segment[i] == '|') ++i; // clobber
        if (i < n && (segment[i] == '&' || segment[i] == '(')) {
            // A duplicated descriptor or a process substitution: no file here.
            ++i;
            continue;
        }
        while (i < n && (segment[i] == ' ' || segment[i] == '\t'))
            ++i;

        std::string word;
        char wordQuote = 0;
        for (; i < n; ++i) {
            const char w = segment[i];
            if (wordQuote) {
                if (w == wordQuote)
                    wordQuote = 0;
                else
                    word.push_back(w);
            } else if (isQuote(w)) {
                wordQuote = w;
            } else if (w == ' ' || w == '\t' || w == '>' || w == '<' || w == '|') {
                break;
            } else {
                word.push_back(w);
            }
        }
        if (!word.empty()) return word;
        // An empty target (> '' or > > x): the scan goes on from the character that ended it.
    }
    return std::nullopt;
}

} // namespace morvane::WorktreeMutationGuard
