/*
 * Turns a shell command line into a structured summary and one English sentence saying what the
 * line is for. summary cuts the line into segments, peels sudo and assignments off each, and sorts
 * the remaining words into actions, flags and arguments with the per-program table in spec.
 * interpret then rates each invocation, and inferPurpose keeps the sentence with the highest
 * salience. expand stands apart: it fills variables in from a given environment, and summary does
 * not call it. HostExecPolicy's classify decides by the programs and the elevated mark collected
 * here, so reading a segment differently can change that decision too.
 */
#include "MorvaneCore/Commands/HostCommandSummary.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <span>

#include "MorvaneCore/Commands/GitCommandSummary.h"
#include "MorvaneCore/Commands/ShellLexer.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HostCommandSummary {

namespace {

using Words = std::vector<std::string>;
using WordSet = ShellLexer::WordSet;

// How the words after a program are read.
struct ProgramSpec {
    // When set, actionWords is ignored and an identifier-like word after the program counts as an
    // action, up to maxActions. These defaults serve programs without a table entry: `terraform
    // plan` gets the action plan.
    bool anyWordIsAction = true;
    WordSet actionWords;
    // Words beyond this limit go through splitFlags and end up as arguments.
    std::size_t maxActions = 1;
    // Flags that take the next word as their value. One left out here loses its value to the
    // arguments, where interpret could take it for a script or package name.
    WordSet valueFlags;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Lookup is by exact name, with the path already removed by summary.
const ProgramSpec& spec(std::string_view program) {
    static const ProgramSpec defaultSpec{};
    static const std::map<std::string, ProgramSpec, std::less<>> table = [] {
        std::map<std::string, ProgramSpec, std::less<>> t;
        auto add = [&t](std::initializer_list<std::string_view> names, const ProgramSpec& s) {
            for (std::string_view n : names)
                t.emplace(std::string(n), s);
        };
        // The braces fill ProgramSpec by position: anyWordIsAction, actionWords, maxActions,
        // valueFlags. Reordering those fields would change the meaning of the entries below.
        add({"swift"}, {false,
                        {"build", "run", "test", "package", "sdk"},
                        2,
                        {"--product", "--target", "--build-system", "-c", "--configuration", "--filter",
                         "--package-path", "--scratch-path", "--jobs", "-j", "-Xswiftc", "-Xcc", "-Xlinker",
                         "--triple"}});
        // Make targets have free names, so any identifier-like word is taken, up to four. A fifth
        // target becomes an argument and is not named in the purpose.
        add({"make"}, {true, {}, 4, {"-f", "-C", "-j"}});
        add({"npm", "pnpm", "yarn", "bun"},
            {false,
             {"install", "i", "ci", "run", "run-script", "test", "build", "start", "exec", "publish", "add",
              "remove", "update", "lint", "dev"},
             1,
             {"--prefix", "-w", "--workspace", "--filter"}});
        add({"npx"}, {true, {}, 1, {}});
        add({"cargo"}, {false,
                        {"build", "test", "run", "check", "clippy", "fmt", "bench", "doc", "install",
                         "update", "publish", "clean"},
                        1,
                        {"--package", "-p", "--bin", "--example", "--features", "--target", "--manifest-path",
                         "--jobs", "-j"}});
        add({"git"}, {false,
                      {"commit",   "push",        "pull",   "fetch",     "clone",    "merge",   "rebase",
                       "checkout", "switch",      "branch", "tag",       "stash",    "restore", "reset",
                       "revert",   "cherry-pick", "add",    "rm",        "mv",       "status",  "log",
                       "diff",     "show",        "blame",  "rev-parse", "worktree", "init",    "clean"},
                      2,
                      {"-m", "--message", "-F", "--file", "-b", "-B", "-C", "-c"}});
        add({"xcodebuild"}, {true,
                             {},
                             3,
                             {"-scheme", "-project", "-workspace", "-configuration", "-sdk", "-destination",
                              "-derivedDataPath", "-arch", "-target"}});
        // An empty word list with anyWordIsAction off means no word is an action. In `python3
        // manage` the word manage stays an argument, which interpret reads as the script.
        add({"python", "python3", "python2"}, {false, {}, 1, {"-m", "-c", "-W", "-X"}});
        add({"pip", "pip3"},
            {false,
             {"install", "uninstall", "download", "list", "show", "freeze", "wheel", "check"},
             1,
             {"-r", "--requirement", "-c", "--constraint", "-t", "--target"}});
        add({"node"}, {false, {}, 1, {"-e", "--eval", "-r", "--require"}});
        add({"docker", "podman"}, {false,
                                   {"build", "run", "exec", "compose", "push", "pull", "up", "down", "start",
                                    "stop", "ps", "images", "logs"},
                                   2,
                                   {"-t", "--tag", "-f", "--file", "-p", "--publish", "-v", "--volume"}});
        add({"gh"}, {false,
                     {"pr", "issue", "repo", "release", "run", "workflow", "auth", "api", "create", "list",
                      "view", "merge", "checkout", "status"},
                     3,
                     {}});
        add({"brew"},
            {false,
             {"install", "uninstall", "upgrade", "update", "list", "info", "search", "tap", "bundle"},
             2,
             {}});
        add({"sh", "bash", "zsh", "fish"}, {false, {}, 1, {"-c"}});
        // What rm and rmdir are given is always what they delete: `rm build` deletes build, it
        // does not run a "build" action of rm.
        add({"rm", "rmdir"}, {false, {}, 0, {}});
        return t;
    }();
    const auto it = table.find(program);
    return it == table.end() ? defaultSpec : it->second;
}

// Accepts a letter followed by letters, digits, hyphens or underscores, in any script that ICU
// knows. `build_2` and `test-all` pass; `app.js`, `./run`, `2x` and `-j` do not, so paths and
// flags end the run of actions in summary.
bool isIdentifierLike(std::string_view word) {
    if (word.empty()) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(word.data());
    const auto n = static_cast<int32_t>(word.size());
    int32_t i = 0;
    bool first = true;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT yields a negative value for ill-formed UTF-8, which rules the word out as an
        // action.
        if (c < 0) return false;
        const bool letter = u_isalpha(c);
        if (first) {
            if (!letter) return false;
            first = false;
        } else if (!letter && !u_isdigit(c) && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

std::string ticked(std::string_view s) {
    return "`" + std::string(s) + "`";
}

std::string tickedEach(const Words& items, std::string_view separator) {
    Words t;
    t.reserve(items.size());
    for (const auto& i : items)
        t.push_back(ticked(i));
    return text::joined(t, separator);
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), s) != options.end();
}

// A candidate purpose and its weight. Salience has meaning only in comparison with the other
// invocations of the same line: 15 for looking around, 100 for deleting.
struct Rating {
    std::string sentence;
    int salience = 0;
};

std::optional<std::string> flagValue(const Invocation& inv, std::initializer_list<std::string_view> names,
                                     std::optional<std::string_view> envName = std::nullopt) {
    if (envName) {
        for (const EnvAssignment& e : inv.env)
            if (e.name == *envName) return e.value;
    }
    // The caller's order of names decides, not the order on the line. Asked for `-c` then
    // `--configuration`, the words `--configuration debug -c release` give release.
    for (std::string_view name : names) {
        for (const Flag& f : inv.flags) {
            if (f.name != name) continue;
            if (f.value) return f.value;
            break; // the first flag of this name decides; without a value try the next name
        }
    }
    return std::nullopt;
}

// A word as the lexer would read it back whole: one holding blanks or quotes is quoted.
std::string requoted(const std::string& word) {
    // An empty word must not leave here as it is: it comes back as '' from the next line, so it
    // still stands as a word in the rebuilt text.
    if (word.find_first_of(" \t\n'\"") == std::string::npos && !word.empty()) return word;
    if (word.find('\'') == std::string::npos) return "'" + word + "'";
    if (word.find('"') == std::string::npos) return "\"" + word + "\"";
    return word;
}

std::string flagsSuffix(const Invocation& inv) {
    Words parts;
    for (const Flag& f : inv.flags)
        parts.push_back(f.display());
    for (const auto& a : inv.arguments)
        parts.push_back(a);
    if (parts.empty()) return {};
    return " " + text::joined(parts, " ");
}

// The flags and arguments as command text for the git summary, each word quoted where a blank
// inside it would otherwise split it again.
std::string gitWords(const Invocation& inv) {
    std::string out;
    // Flags go first and arguments last, whatever their order on the line: `git commit a.txt -m
    // "fix it"` gives ` -m 'fix it' a.txt`. A value given with an equals sign comes out as a
    // separate word.
    for (const Flag& f : inv.flags) {
        out += ' ' + requoted(f.name);
        if (f.value) out += ' ' + requoted(*f.value);
    }
    for (const auto& a : inv.arguments)
        out += ' ' + requoted(a);
    return out;
}

// The fallback for programs and actions without a sentence of their own. Inspecting programs rate
// 15, below everything else, so in `ls && make` the make target supplies the purpose.
Rating defaultPurpose(const Invocation& inv) {
    static const WordSet inspecting = {"ls",   "cat",  "pwd",  "echo", "which",    "head",   "tail", "grep",
                                       "find", "file", "stat", "env",  "printenv", "whoami", "date"};
    if (inspecting.contains(inv.program)) return {"Inspect the host (" + ticked(inv.program) + ")", 15};
    return {"Run " + ticked(inv.headline()), 30};
}

// Reads the product, configuration and channel around the action. `MORVANE_CHANNEL=beta swift
// build -c release --product App` becomes "Build the Swift product `App` in release (beta
// channel)".
Rating swiftPurpose(const Invocation& inv) {
    if (inv.actions.empty()) return defaultPurpose(inv);
    std::string channel;
    for (const EnvAssignment& e : inv.env)
        if (e.name == "MORVANE_CHANNEL") {
            channel = " (" + e.value + " channel)";
            break;
        }
    const std::string configuration =
        flagValue(inv, {"-c", "--configuration"}) == "release" ? " in release" : "";
    const std::optional<std::string> product = flagValue(inv, {"--product"});
    const std::string& action = inv.actions[0];
    if (action == "build") {
        const std::string what = product ? "the Swift product " + ticked(*product) : "the Swift package";
        return {"Build " + what + configuration + channel, 66};
    }
    if (action == "test") {
        std::string s = "Run the Swift test suite";
        if (auto filter = flagValue(inv, {"--filter"})) s += " (filter: " + *filter + ")";
        return {s, 70};
    }
    if (action == "run") {
        std::string target = !inv.arguments.empty() ? ticked(inv.arguments[0])
                             : product              ? ticked(*product)
                                                    : "the Swift package";
        return {"Build and run " + target + channel, 68};
    }
    if (action == "package") {
        // The subcommand is an action only if spec lists it for swift. In `swift package resolve`
        // the word resolve is not listed, so it is found as the first argument.
        const std::string sub = inv.actions.size() == 2  ? inv.actions[1]
                                : !inv.arguments.empty() ? inv.arguments[0]
                                                         : std::string();
        if (sub.empty()) return {"Run a SwiftPM package command", 55};
        return {"Run SwiftPM " + ticked("package " + sub), 55};
    }
    return defaultPurpose(inv);
}

Rating packageManagerPurpose(const Invocation& inv) {
    if (inv.actions.empty()) return defaultPurpose(inv);
    const std::string& p = inv.program;
    const std::string& action = inv.actions[0];
    if (isOneOf(action, {"install", "i", "ci", "add"})) return {"Install " + p + " dependencies", 60};
    if (isOneOf(action, {"run", "run-script", "exec", "dev"})) {
        // With one action allowed for these programs, the script name in `npm run dev` lands in
        // the arguments although dev is itself a listed action word, giving "Run the `dev` npm
        // script".
        std::optional<std::string> script;
        if (!inv.arguments.empty())
            script = inv.arguments[0];
        else if (inv.actions.size() == 2)
            script = inv.actions[1];
        if (script) return {"Run the " + ticked(*script) + " " + p + " script", 60};
        return {"Run an " + p + " script", 60};
    }
    if (action == "test") return {"Run " + p + " tests", 68};
    if (action == "build") return {"Run the " + p + " build", 66};
    if (action == "start") return {"Start the " + p + " app", 60};
    if (action == "publish") return {"Publish the " + p + " package", 80};
    if (action == "lint") return {"Lint with " + p, 50};
    return defaultPurpose(inv);
}

Rating cargoPurpose(const Invocation& inv) {
    if (inv.actions.empty()) return {"Run cargo", 50};
    const std::string& a = inv.actions[0];
    if (a == "build") return {"Build the Rust crate", 66};
    if (a == "test") return {"Run the Rust tests", 70};
    if (a == "run") return {"Build and run the Rust crate", 68};
    if (a == "check") return {"Type-check the Rust crate", 60};
    if (a == "clippy") return {"Lint the Rust crate", 55};
    if (a == "fmt") return {"Format the Rust code", 50};
    if (a == "publish") return {"Publish the Rust crate", 80};
    return {"Run cargo " + a, 50};
}

Rating interpret(const Invocation& inv) {
    // This has to come before the program checks, since summary leaves the program empty for loops
    // and conditionals. At 18 they outrank inspecting commands but give way to whatever else the
    // line runs.
    if (inv.control)
        return {inv.control->kind == ControlFlow::Kind::loop ? "Run a loop" : "Run a conditional", 18};
    const std::string& p = inv.program;
    const std::string firstArgument = inv.arguments.empty() ? std::string() : inv.arguments[0];
    const bool hasArgument = !inv.arguments.empty();
    // Deletion gets the highest salience, so it supplies the purpose however much else the line
    // does. The first argument alone is named: `rm -rf build dist` reads "Delete build on the
    // host".
    if (inv.destructive)
        return {"Delete" + (hasArgument ? " " + firstArgument : " files") + " on the host", 100};
    if (p == "swift") return swiftPurpose(inv);
    if (p == "make") {
        if (inv.actions.empty()) return {"Run the default make target", 60};
        return {std::string("Run the make target") + (inv.actions.size() > 1 ? "s" : "") + " " +
                    tickedEach(inv.actions, ", "),
                64};
    }
    if (isOneOf(p, {"npm", "pnpm", "yarn", "bun"})) return packageManagerPurpose(inv);
    if (p == "npx") {
        if (inv.actions.empty() && !hasArgument) return {"Run a tool via npx", 55};
        return {"Run " + ticked(hasArgument ? firstArgument : inv.actions[0]) + " via npx", 55};
    }
    if (p == "cargo") return cargoPurpose(inv);
    if (p == "git") {
        // Puts the command back together as text, because GitCommandSummary takes a line and not
        // an Invocation. In `git -C app status` the flag comes before any action, so headline
        // gives just `git` and gitWords supplies ` -C app status`.
        std::string line = inv.headline() + gitWords(inv);
        if (auto s = GitCommandSummary::summary(line)) return {*s, 75};
        return {"Run a git command", 75};
    }
    if (p == "xcodebuild") {
        std::string scheme;
        // The scheme is optional and only adds detail: `xcodebuild test -scheme App` gives "Run
        // Xcode tests (scheme App)".
        if (auto s = flagValue(inv, {"-scheme"})) scheme = " (scheme " + *s + ")";
        const bool testing = std::any_of(inv.actions.begin(), inv.actions.end(), [](const std::string& a) {
            return a == "test" || a == "test-without-building";
        });
        if (testing) return {"Run Xcode tests" + scheme, 70};
        return {"Build the Xcode project" + scheme, 66};
    }
    if (isOneOf(p, {"python", "python3", "python2"})) {
        // The module is looked for before the arguments: in `python3 -m pytest tests` the word
        // tests is an argument and would otherwise be named as the script.
        if (auto module = flagValue(inv, {"-m"})) return {"Run the Python module " + ticked(*module), 62};
        if (hasArgument) return {"Run the Python script " + ticked(firstArgument), 62};
        if (flagValue(inv, {"-c"})) return {"Run inline Python code", 58};
        return {"Run Python", 50};
    }
    if (isOneOf(p, {"pip", "pip3"})) {
        if (inv.actions.empty()) return {"Run pip", 45};
        if (inv.actions[0] == "install") {
            std::string s = "Install Python packages";
            if (hasArgument) {
                // At most three packages are named to keep the sentence short, and the minimum
                // keeps the end iterator inside the vector when there are fewer. `pip install a b
                // c d` names a, b and c.
                const Words firstThree(inv.arguments.begin(),
                                       inv.arguments.begin() +
                                           std::min<std::size_t>(3, inv.arguments.size()));
                s += " " + tickedEach(firstThree, ", ");
            }
            return {s, 60};
        }
        return {"Run pip " + inv.actions[0], 45};
    }
    if (p == "node") {
        if (hasArgument) return {"Run the Node script " + ticked(firstArgument), 60};
        if (flagValue(inv, {"-e", "--eval"})) return {"Run inline Node code", 56};
        return {"Run Node", 50};
    }
    if (isOneOf(p, {"docker", "podman"})) {
        if (inv.actions.empty()) return {"Run a container command", 60};
        // With two actions allowed, `docker compose up -d` reads "Run `docker compose up`"; the
        // flag is left out.
        return {"Run " + ticked(p + " " + text::joined(inv.actions, " ")), 60};
    }
    if (p == "gh") {
        if (inv.actions.empty()) return {"Run a GitHub CLI command", 55};
        return {"Run " + ticked("gh " + text::joined(inv.actions, " ")), 55};
    }
    if (p == "brew") {
        if (inv.actions.empty()) return {"Run a Homebrew command", 45};
        const std::string& a = inv.actions[0];
        if (a == "install") return {"Install Homebrew packages", 60};
        if (a == "uninstall") return {"Uninstall Homebrew packages", 60};
        if (a == "upgrade" || a == "update") return {"Update Homebrew packages", 55};
        return {"Run a Homebrew command", 45};
    }
    if (isOneOf(p, {"sh", "bash", "zsh", "fish"})) {
        if (hasArgument) return {"Run the shell script " + ticked(firstArgument), 58};
        if (flagValue(inv, {"-c"})) return {"Run an inline shell command", 54};
        return {"Start a " + p + " shell", 40};
    }
    return defaultPurpose(inv);
}

std::string inferPurpose(const std::vector<Invocation>& invocations,
                         const std::optional<std::string>& directory) {
    // A line can hold text and still have no invocations, for instance when it is only a cd or an
    // assignment. The directory then gives the purpose if there is one.
    if (invocations.empty()) return directory ? "Change directory to " + *directory : "Run a host command";
    std::optional<Rating> best;
    for (const Invocation& inv : invocations) {
        Rating r = interpret(inv);
        // The comparison is strict, so the earliest of equally rated invocations wins. `npm
        // install && npm test` compares 60 with 68 and reads "Run npm tests".
        if (!best || r.salience > best->salience) best = std::move(r);
    }
    return best->sentence;
}

// Sorts the words after the actions into inv's flags and arguments, keeping the order within each
// list. It appends, so what inv already holds stays.
void splitFlags(Invocation& inv, std::span<const std::string> words, const WordSet& valueFlags) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A bare `--` ends the flags: it is dropped itself, and the words after it become
        // arguments even if they begin with a hyphen.
        if (w == "--") {
            inv.arguments.insert(inv.arguments.end(), words.begin() + std::ptrdiff_t(i) + 1, words.end());
            return;
        }
        // A single hyphen, which commonly stands for standard input, is an argument and not a
        // flag.
        if (w.size() > 1 && w[0] == '-') {
            // An equals sign settles the value without consulting valueFlags. The cut is at the
            // first one, so `--define=a=b` has the name `--define` and the value `a=b`.
            if (const auto eq = w.find('='); eq != std::string::npos) {
                inv.flags.push_back({w.substr(0, eq), w.substr(eq + 1)});
            } else if (valueFlags.contains(w) && i + 1 < words.size() && !words[i + 1].starts_with('-')) {
                // The next word is used up here, hence the extra step of i. A next word that
                // begins with a hyphen is not taken: in `-c --product App` the flag `-c` stays
                // without a value.
                inv.flags.push_back({w, words[i + 1]});
                ++i;
            } else {
                inv.flags.push_back({w, std::nullopt});
            }
            continue;
        }
        inv.arguments.push_back(w);
    }
}

bool isCd(std::string_view word) {
    return word.size() == 2 && (word[0] == 'c' || word[0] == 'C') && (word[1] == 'd' || word[1] == 'D');
}

bool isASCIILetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isNameStart(char c) {
    return isASCIILetter(c) || c == '_';
}

bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}

} // namespace

// The \x01 byte keeps name and value apart: without it, `-a` with value `b` and a bare `-ab` would
// have the same id.
std::string Flag::id() const {
    return name + "\x01" + value.value_or("");
}

std::string Flag::display() const {
    return value ? name + " " + *value : name;
}

// For a loop or conditional this is the trimmed segment as written. Otherwise it is the program
// and its actions, without flags or arguments.
std::string Invocation::headline() const {
    if (control) return control->text;
    std::string h = program;
    for (const auto& a : actions)
        h += " " + a;
    return h;
}

bool Summary::isElevated() const {
    return std::any_of(invocations.begin(), invocations.end(),
                       [](const Invocation& i) { return i.elevated; });
}

bool Summary::isDestructive() const {
    return std::any_of(invocations.begin(), invocations.end(),
                       [](const Invocation& i) { return i.destructive; });
}

// Returns nothing for a blank line alone. Any other line gives a Summary, whose invocations may
// still be empty, so callers must check both, as HostExecPolicy's classify does.
std::optional<Summary> summary(std::string_view commandLine) {
    if (text::trimmed(commandLine).empty()) return std::nullopt;
    Summary result;
    const ShellLexer::HeredocStrip strip = ShellLexer::stripHeredocs(commandLine);
    int nextID = 0;
    for (const std::string& segment : ShellLexer::splitSegments(strip.flattened)) {
        const Words words = ShellLexer::stripBodyIntroducers(ShellLexer::tokenize(segment));
        bool elevated = false;
        std::vector<EnvAssignment> env;
        std::size_t start = 0;
        // Takes sudo and assignments off the front in any order and number: `A=1 sudo B=2 make`
        // gives an elevated make with both assignments. The first other word is the program.
        for (; start < words.size(); ++start) {
            const std::string& w = words[start];
            if (w == "sudo") {
                elevated = true;
            } else if (ShellLexer::isEnvAssignment(w)) {
                const auto eq = w.find('=');
                env.push_back({w.substr(0, eq), w.substr(eq + 1)});
            } else {
                break;
            }
        }
        // Nothing follows the prefix, as in a segment holding just `A=1`. No invocation is made,
        // and its assignments are not carried over to later segments.
        if (start == words.size()) continue;
        const std::string& head = words[start];
        if (ShellLexer::structuralKeywords().contains(head)) continue;

        const bool loop = ShellLexer::loopKeywords().contains(head);
        if (loop || ShellLexer::conditionalKeywords().contains(head)) {
            Invocation inv;
            inv.id = nextID++;
            // Keeps the text of the segment and leaves program empty. An empty name is in none of
            // HostExecPolicy's lists, so a line with a loop is not classed as host-only.
            inv.control = ControlFlow{loop ? ControlFlow::Kind::loop : ControlFlow::Kind::conditional,
                                      text::trimmed(segment)};
            result.invocations.push_back(std::move(inv));
            continue;
        }

        // Reduces a path to its last part, so `/bin/rm` meets the same spec entry and the same
        // destructive check as `rm`.
        const std::string program(text::lastPathComponent(head));
        if (isCd(program)) {
            // The first cd with a target sets the directory, and later ones are ignored. A cd adds
            // no invocation and uses no id: `cd app && make` holds make alone, with id 0.
            if (!result.workingDirectory && start + 1 < words.size()) {
                const std::string& dir = words[start + 1];
                result.workingDirectory = dir.find("git rev-parse --show-toplevel") != std::string::npos
                                              ? "the repository root"
                                              : dir;
            }
            continue;
        }

        Invocation inv;
        inv.id = nextID++;
        inv.program = program;
        inv.env = std::move(env);
        inv.elevated = elevated;
        inv.destructive = program == "rm" || program == "rmdir";
        const ProgramSpec& s = spec(program);
        std::size_t i = start + 1;
        // Actions are the unbroken run of accepted words right after the program. In `swift build
        // -c release` the run ends at `-c`, so build is the action and the rest goes to
        // splitFlags.
        while (i < words.size() && inv.actions.size() < s.maxActions && isIdentifierLike(words[i]) &&
               (s.anyWordIsAction || s.actionWords.contains(words[i])))
            inv.actions.push_back(words[i++]);
        splitFlags(inv, std::span(words).subspan(i), s.valueFlags);
        result.invocations.push_back(std::move(inv));
    }
    // Comes after the loop because the purpose is chosen by comparing all the invocations, with
    // the directory as the fallback.
    result.purpose = inferPurpose(result.invocations, result.workingDirectory);
    return result;
}

bool isVariableName(std::string_view name) {
    if (name.empty() || !isNameStart(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(), isNameChar);
}

// Replaces $NAME and ${NAME} with values from the environment and copies everything else through,
// quotes included. An inserted value is not scanned again, so a `$` inside it stays as it is.
std::string expand(std::string_view line, const Environment& environment) {
    if (line.find('$') == std::string_view::npos) return std::string(line);
    std::string out;
    out.reserve(line.size());
    char quote = 0; // the quote character of the open stretch, or 0
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        // A quote character opens or closes a stretch only when it matches the open one. The
        // apostrophe in "it's $HOME" therefore does not stop the expansion.
        if (c == '\'' || c == '"') {
            if (quote == 0)
                quote = c;
            else if (quote == c)
                quote = 0;
            out += c;
            ++i;
            continue;
        }
        if (c != '$' || quote == '\'') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < line.size() && line[i + 1] == '{') {
            const std::size_t close = line.find('}', i + 2);
            if (close == std::string_view::npos) {
                out += '$';
                ++i; // go on at the "{"
                continue;
            }
            const std::string_view name = line.substr(i + 2, close - i - 2);
            // Forms such as ${A:-x} are not plain names and take the same path as unknown
            // variables: the whole text up to the closing brace is copied unchanged.
            const auto found = isVariableName(name) ? environment.find(name) : environment.end();
            if (found != environment.end())
                out += found->second;
            else
                out += line.substr(i, close - i + 1);
            i = close + 1;
            continue;
        }
        // Takes the longest possible name, so `$HOME_DIR` looks up HOME_DIR, not HOME. An unknown
        // name stays in the line instead of becoming empty as it would in a shell.
        if (i + 1 < line.size() && isNameStart(line[i + 1])) {
            std::size_t end = i + 2;
            while (end < line.size() && isNameChar(line[end]))
                ++end;
            const std::string_view name = line.substr(i + 1, end - i - 1);
            if (const auto found = environment.find(name); found != environment.end())
                out += found->second;
            else
                out += line.substr(i, end - i);
            i = end;
            continue;
        }
        // A dollar sign that starts no name, as in `$1`, `$(` or at the end of the line, is kept,
        // and scanning goes on with the next character.
        out += '$';
        ++i;
    }
    return out;
}

} // namespace morvane::HostCommandSummary
