/*
 * Turns a shell command line into short labels for the git, rm and rmdir commands in it; other
 * programs add nothing. Both entry points run notableOps, which lifts out here-document bodies,
 * splits the rest into segments and picks a labeller by each segment's first word. The single
 * title is the label of highest salience, while the block keeps every label in command order. With
 * nothing notable both return nullopt, so a caller can fall back to a title of its own.
 */
#include "MorvaneCore/Commands/ShellCommandSummary.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>

#include "MorvaneCore/Commands/GitCommandSummary.h"
#include "MorvaneCore/Commands/ShellLexer.h"

namespace morvane::ShellCommandSummary {

namespace {

using Words = std::vector<std::string>;

struct NotableOp {
    std::string label;
    std::string symbol;
    bool destructive = false;
    int salience = 0;
};

// The byte before the name must be a slash, so "/bin/rm" is rm but "farm" is not.
bool isProgram(std::string_view head, std::string_view name) {
    return head == name ||
           (head.size() > name.size() && head.ends_with(name) && head[head.size() - name.size() - 1] == '/');
}

// Whether a long flag is given, or a short flag character inside a word such as -rf; the test
// ends at "--".
bool hasFlag(std::span<const std::string> words, std::string_view shortFlags,
             std::initializer_list<std::string_view> longFlags) {
    for (const std::string& w : words) {
        if (w == "--") return false;
        if (std::find(longFlags.begin(), longFlags.end(), w) != longFlags.end()) return true;
        // Long flags are kept out of the letter search: "--force" contains an "r" and would
        // otherwise read as recursive.
        if (w.size() > 1 && w.starts_with('-') && !w.starts_with("--") &&
            w.find_first_of(shortFlags, 1) != std::string::npos)
            return true;
    }
    return false;
}

// The one positional word, "files" without one, or how many there are.
std::string target(std::span<const std::string> args) {
    const Words p = ShellLexer::positionals(args);
    if (p.size() == 1) return p[0];
    if (p.empty()) return "files";
    return std::to_string(p.size()) + " paths";
}

NotableOp removeOp(std::span<const std::string> args) {
    const bool recursive = hasFlag(args, "rR", {"--recursive"});
    const bool forced = hasFlag(args, "f", {"--force"});
    std::string label = "Delete " + target(args);
    if (recursive && forced)
        label += " (recursive, forced)";
    else if (recursive)
        label += " (recursive)";
    else if (forced)
        label += " (forced)";
    // Either flag lifts a deletion from 88 to 95; both rank above rmdir's 80, so "rmdir a; rm b"
    // is titled "Delete b".
    return {std::move(label), "trash", true, (recursive || forced) ? 95 : 88};
}

std::vector<NotableOp> notableOps(std::string_view commandLine) {
    // Bodies go before the split, or a body line reading "rm x" would become a segment and be
    // reported as a deletion.
    const ShellLexer::HeredocStrip strip = ShellLexer::stripHeredocs(commandLine);
    // Reduced once for the whole line, so that every git segment reads it in constant time.
    std::optional<std::string> heredoc;
    if (!strip.bodies.empty()) heredoc = GitCommandSummary::labelHeredoc(strip.bodies.front());

    std::vector<NotableOp> ops;
    for (const std::string& segment : ShellLexer::splitSegments(strip.flattened)) {
        // Introducers must go first: in "then sudo rm x" the prefix step would stop at "then" and
        // leave "sudo" as the head.
        const Words words =
            ShellLexer::stripLeadingPrefixes(ShellLexer::stripBodyIntroducers(ShellLexer::tokenize(segment)));
        // A segment such as "do" or "A=1" has no words left, and words[0] below needs one.
        if (words.empty()) continue;
        const std::string_view head = words[0];
        const auto args = std::span(words).subspan(1);
        if (isProgram(head, "git")) {
            if (auto git = GitCommandSummary::classify(args, heredoc))
                ops.push_back({std::move(git->label), std::move(git->symbol), false, git->salience});
        } else if (isProgram(head, "rm")) {
            ops.push_back(removeOp(args));
        } else if (isProgram(head, "rmdir")) {
            ops.push_back({"Remove directory " + target(args), "trash", true, 80});
        }
    }
    return ops;
}

} // namespace

std::optional<std::string> summary(std::string_view commandLine) {
    std::vector<NotableOp> ops = notableOps(commandLine);
    if (ops.empty()) return std::nullopt;
    // max_element keeps the first of equals: the earliest operation titles a tie.
    auto best = std::max_element(ops.begin(), ops.end(), [](const NotableOp& a, const NotableOp& b) {
        return a.salience < b.salience;
    });
    return std::move(best->label);
}

std::optional<Block> block(std::string_view commandLine) {
    std::vector<NotableOp> ops = notableOps(commandLine);
    if (ops.empty()) return std::nullopt;
    Block result;
    result.steps.reserve(ops.size());
    // The index counts notable operations, not segments: "ls; rm a; rmdir b" gives steps 0 and 1.
    for (std::size_t i = 0; i < ops.size(); ++i)
        result.steps.push_back(
            {static_cast<int>(i), std::move(ops[i].label), std::move(ops[i].symbol), ops[i].destructive});
    return result;
}

} // namespace morvane::ShellCommandSummary
