#include "MorvaneCore/Commands/GitCommandSummary.h"

#include <algorithm>
#include <array>

#include "MorvaneCore/Commands/ShellLexer.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::GitCommandSummary {

namespace {

using Words = std::vector<std::string>;

enum class Kind {
    commit,
    merge,
    rebase,
    cherryPick,
    revert,
    reset,
    push,
    pull,
    fetch,
    clone,
    checkout,
    switchBranch,
    branch,
    tag,
    stash,
    restore,
    remove,
    move,
    add,
    initialize,
    worktree,
    status,
    log,
    diff,
    show,
    blame,
    revParse,
};

struct KindInfo {
    Kind kind;
    std::string_view raw;
    std::string_view subcommand;
    std::string_view symbol;
    int salience;
    bool mutating;
};

constexpr std::array<KindInfo, 27> kinds{{
    {Kind::commit, "commit", "commit", "checkmark.seal", 100, true},
    {Kind::merge, "merge", "merge", "arrow.triangle.merge", 90, true},
    {Kind::rebase, "rebase", "rebase", "arrow.triangle.branch", 90, true},
    {Kind::cherryPick, "cherryPick", "cherry-pick", "arrow.triangle.branch", 90, true},
    {Kind::revert, "revert", "revert", "arrow.uturn.backward", 90, true},
    {Kind::reset, "reset", "reset", "arrow.uturn.backward", 85, true},
    {Kind::push, "push", "push", "arrow.up.circle", 80, true},
    {Kind::pull, "pull", "pull", "arrow.down.circle", 75, true},
    {Kind::fetch, "fetch", "fetch", "arrow.down.circle", 75, true},
    {Kind::clone, "clone", "clone", "arrow.down.circle", 70, true},
    {Kind::checkout, "checkout", "checkout", "arrow.triangle.branch", 60, true},
    {Kind::switchBranch, "switchBranch", "switch", "arrow.triangle.branch", 60, true},
    {Kind::branch, "branch", "branch", "arrow.triangle.branch", 55, true},
    {Kind::tag, "tag", "tag", "tag", 55, true},
    {Kind::stash, "stash", "stash", "tray", 50, true},
    {Kind::restore, "restore", "restore", "arrow.counterclockwise", 45, true},
    {Kind::remove, "remove", "rm", "trash", 45, true},
    {Kind::move, "move", "mv", "arrow.left.arrow.right", 45, true},
    {Kind::add, "add", "add", "plus.circle", 40, true},
    {Kind::initialize, "initialize", "init", "sparkles", 35, true},
    {Kind::worktree, "worktree", "worktree", "square.split.2x1", 58, true},
    {Kind::status, "status", "status", "info.circle", 20, false},
    {Kind::log, "log", "log", "list.bullet.rectangle", 15, false},
    {Kind::diff, "diff", "diff", "plusminus", 20, false},
    {Kind::show, "show", "show", "doc.text.magnifyingglass", 20, false},
    {Kind::blame, "blame", "blame", "person.crop.circle.badge.questionmark", 20, false},
    {Kind::revParse, "revParse", "rev-parse", "number", 12, false},
}};

// Flags whose next word is their value, for every subcommand alike.
const ShellLexer::WordSet& valueFlags() {
    static const ShellLexer::WordSet set{
        "-m",
        "--message",
        "-F",
        "--file",
        "-b",
        "-B",
        "-c",
        "-C",
        "-u",
        "--set-upstream",
        "-t",
        "--track",
        "--depth",
        "--branch",
        "-j",
        "--jobs",
        "--filter",
        "-o",
        "--origin",
        "--reference",
        "--reference-if-able",
    };
    return set;
}

struct Op {
    const KindInfo* info;
    Words args; // the words after the subcommand word
};

bool isGitProgram(std::string_view word) {
    return word == "git" || word.ends_with("/git");
}

bool contains(const Words& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::optional<Op> parseGit(Words words) {
    words = ShellLexer::stripLeadingPrefixes(std::move(words));
    if (words.empty() || !isGitProgram(words[0])) return std::nullopt;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-C" || w == "-c") {
            if (i + 1 == words.size()) return std::nullopt;
            ++i;
        } else if (!w.starts_with('-')) {
            const auto it = std::find_if(kinds.begin(), kinds.end(),
                                         [&](const KindInfo& k) { return k.subcommand == w; });
            if (it == kinds.end()) return std::nullopt;
            return Op{&*it, Words(std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(i + 1)),
                                  std::make_move_iterator(words.end()))};
        }
    }
    return std::nullopt;
}

struct Split {
    std::string subject; // trimmed of spaces and tabs
    std::string body;    // trimmed of white space and line breaks
};

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A newline that is a character of its own: a carriage return with its line feed is another one.
std::size_t findNewline(std::string_view s, std::size_t from) {
    for (std::size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1))
        if (i == 0 || s[i - 1] != '\r') return i;
    return std::string_view::npos;
}

// The first line that is not blank is the subject; every later line is the body.
std::optional<Split> splitMessage(std::string_view message) {
    for (std::size_t start = 0;;) {
        const std::size_t end = findNewline(message, start);
        const std::string_view line =
            message.substr(start, end == std::string_view::npos ? end : end - start);
        if (const std::string_view subject = trimSpacesAndTabs(line); !subject.empty()) {
            const std::string_view rest =
                end == std::string_view::npos ? std::string_view{} : message.substr(end + 1);
            return Split{std::string(subject), text::trimmed(rest)};
        }
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

bool readsMessageFromStdin(const Words& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w == "--file=-" || w == "-F-") return true;
        if ((w == "-F" || w == "--file") && i + 1 < args.size() && args[i + 1] == "-") return true;
    }
    return false;
}

// The here-document text of one line, split at most once however many commits read it.
class Heredoc {
public:
    explicit Heredoc(std::optional<std::string_view> text) : text_(text) {}

    bool present() const { return text_.has_value(); }
    const std::optional<Split>& split() const {
        if (!done_) {
            if (text_) split_ = splitMessage(*text_);
            done_ = true;
        }
        return split_;
    }

private:
    std::optional<std::string_view> text_;
    mutable std::optional<Split> split_;
    mutable bool done_ = false;
};

// Every -m or --message value, joined as git joins them: each its own paragraph.
std::optional<std::string> joinedMessage(const Words& args) {
    std::optional<std::string> joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<std::string> value =
            ShellLexer::flagValue(std::span(args).subspan(i, 1), "", "--message");
        if (!value && (args[i] == "-m" || args[i] == "--message") && i + 1 < args.size()) value = args[++i];
        if (!value) continue;
        if (joined)
            joined->append("\n\n").append(*value);
        else
            joined = std::move(value);
    }
    return joined;
}

// The split message of a commit: its -m or --message values, else the here-document when the
// commit reads its message from standard input. A message file named otherwise is not read.
std::optional<Split> commitMessage(const Words& args, const Heredoc& heredoc) {
    if (const auto message = joinedMessage(args)) return splitMessage(*message);
    if (heredoc.present() && readsMessageFromStdin(args)) return heredoc.split();
    return std::nullopt;
}

std::string commitLabel(const Words& args, const Heredoc& heredoc) {
    const bool amend = contains(args, "--amend");
    const auto message = commitMessage(args, heredoc);
    const std::string verb = amend ? "Amend commit" : "Commit";
    if (message) return verb + ": " + HeuristicTitle::clip(message->subject, 60);
    return amend ? "Amend commit" : "Commit changes";
}

std::string join(std::string_view a, std::string_view b) {
    return std::string(a).append(b);
}

std::string branchLabel(const Words& args, const Words& p, std::string_view verb, std::string_view fallback) {
    auto created = ShellLexer::flagValue(args, "-b", "-c");
    if (!created) created = ShellLexer::flagValue(args, "-B", "-C");
    if (created) return join("Create branch ", *created);
    if (!p.empty()) return std::string(verb) + " " + p[0];
    return std::string(fallback);
}

std::string branchCommandLabel(const Words& args, const Words& p) {
    if (p.empty()) return "List branches";
    const bool deleting = contains(args, "-d") || contains(args, "-D") || contains(args, "--delete");
    return join(deleting ? "Delete branch " : "Create branch ", p[0]);
}

std::string stashLabel(const Words& p) {
    const std::string_view action = p.empty() ? std::string_view{} : p[0];
    if (action == "pop") return "Pop stashed changes";
    if (action == "apply") return "Apply stashed changes";
    if (action == "drop") return "Drop a stash";
    if (action == "list") return "List stashes";
    return "Stash changes";
}

std::string worktreeLabel(const Words& p) {
    const std::string_view action = p.empty() ? std::string_view{} : p[0];
    const bool hasTarget = p.size() > 1;
    if (action == "add") return hasTarget ? join("Add worktree at ", p[1]) : "Add a worktree";
    if (action == "remove") return hasTarget ? join("Remove worktree ", p[1]) : "Remove a worktree";
    if (action == "move") return "Move a worktree";
    if (action == "prune") return "Prune worktrees";
    if (action == "lock") return "Lock a worktree";
    if (action == "unlock") return "Unlock a worktree";
    if (action == "repair") return "Repair worktrees";
    if (action == "list") return "List worktrees";
    return "Manage worktrees";
}

std::string addLabel(const Words& args, const Words& p) {
    if (contains(args, "-A") || contains(args, "--all") || contains(args, ".")) return "Stage all changes";
    if (p.size() == 1) return join("Stage ", p[0]);
    return "Stage changes";
}

// The last non-empty piece between slashes (the whole address when there is none), without a
// trailing ".git".
std::string repositoryName(std::string_view address) {
    std::string_view name = address;
    const auto last = address.find_last_not_of('/');
    if (last != std::string_view::npos) {
        const auto slash = address.find_last_of('/', last);
        name = address.substr(slash == std::string_view::npos ? 0 : slash + 1,
                              last - (slash == std::string_view::npos ? 0 : slash + 1) + 1);
    }
    if (name.ends_with(".git")) name.remove_suffix(4);
    return std::string(name);
}

std::string remoteLabel(const Words& p, std::string_view prefix, std::string_view fallback) {
    if (p.empty()) return std::string(fallback);
    std::string label = join(prefix, p[0]);
    if (p.size() > 1) label.append("/").append(p[1]);
    return label;
}

std::string label(const Op& op, const Heredoc& heredoc) {
    const Words& args = op.args;
    const Words p = ShellLexer::positionals(args, valueFlags());
    auto withFirst = [&](std::string_view prefix, std::string_view fallback) {
        return p.empty() ? std::string(fallback) : join(prefix, p[0]);
    };
    switch (op.info->kind) {
    case Kind::commit:
        return commitLabel(args, heredoc);
    case Kind::merge:
        return withFirst("Merge ", "Merge branches");
    case Kind::rebase:
        return withFirst("Rebase onto ", "Rebase commits");
    case Kind::cherryPick:
        return "Cherry-pick commits";
    case Kind::revert:
        return "Revert commits";
    case Kind::reset:
        return "Reset the working tree";
    case Kind::push:
        return remoteLabel(p, "Push to ", "Push changes");
    case Kind::pull:
        return remoteLabel(p, "Pull from ", "Pull changes");
    case Kind::fetch:
        return withFirst("Fetch from ", "Fetch changes");
    case Kind::clone:
        return p.empty() ? "Clone a repository" : join("Clone ", repositoryName(p[0]));
    case Kind::checkout:
        return branchLabel(args, p, "Check out", "Check out a branch");
    case Kind::switchBranch:
        return branchLabel(args, p, "Switch to", "Switch branches");
    case Kind::branch:
        return branchCommandLabel(args, p);
    case Kind::tag:
        return withFirst("Tag ", "List tags");
    case Kind::stash:
        return stashLabel(p);
    case Kind::restore:
        return "Restore files";
    case Kind::remove:
        return "Remove files";
    case Kind::move:
        return "Move files";
    case Kind::add:
        return addLabel(args, p);
    case Kind::initialize:
        return "Initialize a git repository";
    case Kind::worktree:
        return worktreeLabel(p);
    case Kind::status:
        return "Check git status";
    case Kind::log:
        return "Show recent commits";
    case Kind::diff:
        return "Show changes";
    case Kind::show:
        return "Show a commit";
    case Kind::blame:
        return "Show file blame";
    case Kind::revParse:
        return "Resolve a git revision";
    }
    return {};
}

struct Line {
    std::vector<Op> ops;
    std::optional<std::string> heredoc; // the first here-document body
};

Line parse(std::string_view commandLine) {
    ShellLexer::HeredocStrip strip = ShellLexer::stripHeredocs(commandLine);
    Line line;
    if (!strip.bodies.empty()) line.heredoc = std::move(strip.bodies.front());
    for (const std::string& segment : ShellLexer::splitSegments(strip.flattened))
        if (auto op = parseGit(ShellLexer::tokenize(segment))) line.ops.push_back(std::move(*op));
    return line;
}

// The earliest of the most salient operations.
const Op& mostSalient(const std::vector<Op>& ops) {
    return *std::max_element(ops.begin(), ops.end(),
                             [](const Op& a, const Op& b) { return a.info->salience < b.info->salience; });
}

} // namespace

std::optional<ObservedGitOp> classify(std::span<const std::string> argv,
                                      std::optional<std::string_view> heredoc) {
    Words words;
    words.reserve(argv.size() + 1);
    words.emplace_back("git");
    words.insert(words.end(), argv.begin(), argv.end());
    const auto op = parseGit(std::move(words));
    if (!op) return std::nullopt;
    const KindInfo& k = *op->info;
    return ObservedGitOp{std::string(k.raw), label(*op, Heredoc(heredoc)), std::string(k.symbol),
                         k.salience,         k.kind == Kind::merge,        k.mutating};
}

std::optional<std::string> summary(std::string_view commandLine) {
    const Line line = parse(commandLine);
    if (line.ops.empty()) return std::nullopt;
    return label(mostSalient(line.ops), Heredoc(line.heredoc));
}

std::optional<Block> block(std::string_view commandLine) {
    const Line line = parse(commandLine);
    if (line.ops.empty()) return std::nullopt;
    const Heredoc heredoc(line.heredoc);
    Block result;
    for (std::size_t i = 0; i < line.ops.size(); ++i) {
        const Op& op = line.ops[i];
        const bool isCommit = op.info->kind == Kind::commit;
        const bool amend = isCommit && contains(op.args, "--amend");
        std::string stepLabel = isCommit ? (amend ? "Amend commit" : "Commit") : label(op, heredoc);
        result.steps.push_back({static_cast<int>(i), std::move(stepLabel), std::string(op.info->symbol)});
        if (!isCommit || result.commit) continue;
        if (auto message = commitMessage(op.args, heredoc))
            result.commit = Block::Commit{std::move(message->subject), std::move(message->body), amend};
        else if (amend)
            result.commit = Block::Commit{"", "", true};
    }
    return result;
}

std::string labelHeredoc(std::string_view heredoc) {
    // A here-document reaches a label only as its commit subject, shortened; that text splits
    // into itself and shortens to itself, and a here-document without a subject reads like "".
    const auto split = splitMessage(heredoc);
    return split ? HeuristicTitle::clip(split->subject, 60) : std::string();
}

} // namespace morvane::GitCommandSummary
