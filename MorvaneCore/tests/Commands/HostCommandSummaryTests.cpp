/*
 * Feeds shell command lines to HCS::summary and checks what comes back: the invocations with their
 * flags, arguments and environment, the working directory, and a one-sentence purpose. Tests that
 * look inside a summary go through summarise, which unwraps the optional, and then index into the
 * invocations or compare the purpose alone. The last two tests leave summaries aside and check
 * expand, which substitutes variables from a map the test passes in, and isVariableName. No state
 * is shared between tests, so they may run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandTestSupport.h"
#include "MorvaneCore/Commands/HostCommandSummary.h"

namespace morvane {
namespace {

namespace HCS = HostCommandSummary;
using HCS::EnvAssignment;
using HCS::Flag;
using testing::Words;

// Unwraps the summary for tests that expect one. ASSERT_TRUE needs a void function, so a missing
// summary is recorded with EXPECT_TRUE and an empty Summary is returned. The caller then carries
// on and must check the invocation count before indexing.
HCS::Summary summarise(std::string_view line) {
    auto s = HCS::summary(line);
    EXPECT_TRUE(s.has_value()) << line;
    return s.value_or(HCS::Summary{});
}

// Blank input gives no summary at all, which differs from a line such as `FOO=1 sudo`: that one
// has a summary, only without invocations.
TEST(HostCommandSummary, BlankLinesHaveNoSummary) {
    EXPECT_EQ(HCS::summary(""), std::nullopt);
    EXPECT_EQ(HCS::summary(" \n\t \r\n "), std::nullopt);
}

TEST(HostCommandSummary, SplitsAnInvocationIntoItsParts) {
    const auto s = summarise("sudo rm -rf build");
    // ASSERT rather than EXPECT, because it leaves the test on failure and so keeps the index
    // below from reading past the end.
    ASSERT_EQ(s.invocations.size(), 1u);
    const auto& inv = s.invocations[0];
    EXPECT_EQ(inv.id, 0);
    // The sudo prefix is not the program: it is dropped and survives only as the elevated mark.
    EXPECT_EQ(inv.program, "rm");
    EXPECT_TRUE(inv.actions.empty());
    EXPECT_EQ(inv.flags, (std::vector<Flag>{{"-rf", std::nullopt}}));
    EXPECT_EQ(inv.arguments, Words{"build"});
    EXPECT_TRUE(inv.elevated);
    EXPECT_TRUE(inv.destructive);
    EXPECT_TRUE(s.isElevated());
    EXPECT_TRUE(s.isDestructive());
    EXPECT_EQ(s.purpose, "Delete build on the host");

    const auto npm = summarise("FOO=1 BAR=2 npm run test");
    ASSERT_EQ(npm.invocations.size(), 1u);
    EXPECT_EQ(npm.invocations[0].env, (std::vector<EnvAssignment>{{"FOO", "1"}, {"BAR", "2"}}));
    EXPECT_EQ(npm.invocations[0].env[1].display(), "BAR=2");
    // Only `run` counts as an action here; the script name after it is an argument, which the
    // purpose then picks up.
    EXPECT_EQ(npm.invocations[0].actions, Words{"run"});
    EXPECT_EQ(npm.invocations[0].arguments, Words{"test"});
    EXPECT_EQ(npm.invocations[0].headline(), "npm run");
    EXPECT_FALSE(npm.isElevated());
    EXPECT_EQ(npm.purpose, "Run the `test` npm script");

    // The program is cut to its last path component. The word after `-m` is taken as that flag's
    // value, so only `env` is left as an argument.
    const auto py = summarise("/usr/local/bin/python3 -m venv env");
    ASSERT_EQ(py.invocations.size(), 1u);
    EXPECT_EQ(py.invocations[0].program, "python3");
    EXPECT_EQ(py.invocations[0].flags, (std::vector<Flag>{{"-m", "venv"}}));
    EXPECT_EQ(py.invocations[0].flags[0].display(), "-m venv");
    // The id joins name and value with a 0x01 byte. The hex escape ends at `v` because that is no
    // hex digit; a value starting with a to f or a digit would need the literal split in two.
    EXPECT_EQ(py.invocations[0].flags[0].id(), "-m\x01venv");
    EXPECT_EQ(py.invocations[0].arguments, Words{"env"});
    EXPECT_EQ(py.purpose, "Run the Python module `venv`");

    // Actions are read only from the front of the words. `-C` comes first, so `commit` lands among
    // the arguments.
    const auto git = summarise("git -C repo commit -m msg");
    ASSERT_EQ(git.invocations.size(), 1u);
    EXPECT_TRUE(git.invocations[0].actions.empty());
    EXPECT_EQ(git.invocations[0].flags, (std::vector<Flag>{{"-C", "repo"}, {"-m", "msg"}}));
    EXPECT_EQ(git.invocations[0].arguments, Words{"commit"});
}

TEST(HostCommandSummary, FlagsAndArgumentsFollowTheSplitRules) {
    // Traced word by word: `-j` takes 4, `--target=all` splits at the equals sign, and `-C` gets
    // no value because `-x` follows it. `-x` gets none either, since a lone `-` is an argument.
    // `--` itself is dropped and ends the flags, which makes `-q` an argument.
    const auto s = summarise("make -j 4 --target=all -C -x - -- -q out");
    ASSERT_EQ(s.invocations.size(), 1u);
    const auto& inv = s.invocations[0];
    EXPECT_TRUE(inv.actions.empty()); // the first word is a flag, so no actions
    EXPECT_EQ(inv.flags, (std::vector<Flag>{
                             {"-j", "4"}, {"--target", "all"}, {"-C", std::nullopt}, {"-x", std::nullopt}}));
    EXPECT_EQ(inv.arguments, (Words{"-", "-q", "out"}));
}

// For rm the first plain word must not become an action as it does for `npm run`, or the purpose
// would lose the name of what is deleted. With no operand, as in `rm -f`, the purpose falls back
// to the word "files".
TEST(HostCommandSummary, RmOperandsAreWhatItDeletesNeverActions) {
    const auto s = summarise("rm build");
    ASSERT_EQ(s.invocations.size(), 1u);
    EXPECT_TRUE(s.invocations[0].actions.empty());
    EXPECT_EQ(s.invocations[0].arguments, Words{"build"});
    EXPECT_EQ(s.invocations[0].headline(), "rm");
    EXPECT_EQ(s.purpose, "Delete build on the host");
    EXPECT_EQ(summarise("rmdir old").purpose, "Delete old on the host");
    EXPECT_EQ(summarise("rm -f").purpose, "Delete files on the host");
}

TEST(HostCommandSummary, WorkingDirectoryIsTheFirstCdThatNamesOne) {
    const auto s = summarise("cd /tmp && ls");
    ASSERT_EQ(s.invocations.size(), 1u);
    EXPECT_EQ(s.invocations[0].program, "ls");
    // A cd yields no invocation and uses up no id, so ls is number 0.
    EXPECT_EQ(s.invocations[0].id, 0);
    EXPECT_EQ(s.workingDirectory, "/tmp");
    EXPECT_EQ(s.purpose, "Inspect the host (`ls`)");

    // With nothing but a cd on the line, the purpose is made from the directory itself.
    const auto alone = summarise("cd /tmp");
    EXPECT_TRUE(alone.invocations.empty());
    EXPECT_EQ(alone.purpose, "Change directory to /tmp");

    // The bare cd names no directory and is passed over, /work is taken, and the later /other does
    // not replace it.
    EXPECT_EQ(summarise("cd && cd /work && cd /other").workingDirectory, "/work");
    EXPECT_EQ(summarise("CD /x").workingDirectory, "/x");
    // This command substitution is not run; it is shown as a fixed phrase.
    EXPECT_EQ(summarise("cd \"$(git rev-parse --show-toplevel)\" && make").workingDirectory,
              "the repository root");
    // A cd without a directory offers no purpose, so the other command supplies it.
    EXPECT_EQ(summarise("true; cd").purpose, "Run `true`");
}

TEST(HostCommandSummary, ControlFlowAndStructuralWords) {
    // The loop header becomes an invocation of its own, with control set and program empty, while
    // `do` and `done` add none. The rm in the body is therefore the second invocation, and the
    // deletion outranks the loop for the purpose. `$f` stays as written because a summary expands
    // no variables.
    const auto s = summarise("for f in *.tmp; do rm \"$f\"; done");
    ASSERT_EQ(s.invocations.size(), 2u);
    ASSERT_TRUE(s.invocations[0].control.has_value());
    EXPECT_EQ(s.invocations[0].control->kind, HCS::ControlFlow::Kind::loop);
    EXPECT_EQ(s.invocations[0].control->text, "for f in *.tmp");
    EXPECT_EQ(s.invocations[0].headline(), "for f in *.tmp");
    EXPECT_TRUE(s.invocations[0].program.empty());
    EXPECT_EQ(s.invocations[1].id, 1);
    EXPECT_EQ(s.invocations[1].program, "rm");
    EXPECT_EQ(s.purpose, "Delete $f on the host");

    const auto cond = summarise("if test -f x; then echo yes; fi");
    ASSERT_EQ(cond.invocations.size(), 2u);
    EXPECT_EQ(cond.invocations[0].control->kind, HCS::ControlFlow::Kind::conditional);
    EXPECT_EQ(cond.invocations[1].program, "echo");
    // Here the control entry wins over the echo in its body, unlike the loop above, where rm wins.
    EXPECT_EQ(cond.purpose, "Run a conditional");

    EXPECT_EQ(summarise("while true; do sleep 1; done").invocations.size(), 2u);
    // An assignment and sudo with no program after them leave nothing to list, yet the line is not
    // blank, so a summary with the general purpose still comes back.
    EXPECT_TRUE(summarise("FOO=1 sudo").invocations.empty());
    EXPECT_EQ(summarise("FOO=1 sudo").purpose, "Run a host command");
}

struct PurposeCase {
    std::string line;
    std::string purpose;
};

// Each row pins the wording for one program, and the last rows pin the choice between several. In
// `swift build && npm test` the later command wins, so position alone does not decide; in `ls &&
// cat notes.txt` the first one does. Program names are matched by case here: `Make build` misses
// the make rule and gets the default wording.
TEST(HostCommandSummary, PurposeTakesTheMostTellingInvocation) {
    const std::vector<PurposeCase> cases = {
        // swift
        {"swift build -c release --product App", "Build the Swift product `App` in release"},
        {"swift build --configuration debug", "Build the Swift package"},
        {"MORVANE_CHANNEL=beta swift run", "Build and run the Swift package (beta channel)"},
        {"swift run Tool --product App", "Build and run `Tool`"},
        {"swift run --product App", "Build and run `App`"},
        {"swift test --filter LoginTests", "Run the Swift test suite (filter: LoginTests)"},
        {"swift package resolve", "Run SwiftPM `package resolve`"},
        {"swift package", "Run a SwiftPM package command"},
        {"swift sdk list", "Run `swift sdk`"},
        {"swift --version", "Run `swift`"},
        // make
        {"make", "Run the default make target"},
        {"make build test", "Run the make targets `build`, `test`"},
        {"make install", "Run the make target `install`"},
        // package managers
        {"npm ci", "Install npm dependencies"},
        {"yarn run", "Run an yarn script"},
        {"pnpm test", "Run pnpm tests"},
        {"bun build", "Run the bun build"},
        {"npm start", "Start the npm app"},
        {"npm publish", "Publish the npm package"},
        {"npm lint", "Lint with npm"},
        {"npm update", "Run `npm update`"},
        {"npm --version", "Run `npm`"},
        {"npx", "Run a tool via npx"},
        {"npx tsc", "Run `tsc` via npx"},
        // cargo
        {"cargo build", "Build the Rust crate"},
        {"cargo test -p core", "Run the Rust tests"},
        {"cargo clippy", "Lint the Rust crate"},
        {"cargo bench", "Run cargo bench"},
        {"cargo", "Run cargo"},
        // git goes through the git summary
        {"git status", "Check git status"},
        {"git commit -m \"fix login race\"", "Commit: fix login race"},
        {"git frobnicate", "Run a git command"},
        // xcodebuild
        {"xcodebuild -scheme App build", "Build the Xcode project (scheme App)"},
        {"xcodebuild test", "Run Xcode tests"},
        // python, pip, node
        {"python3 tool.py", "Run the Python script `tool.py`"},
        {"python -c 'print(1)'", "Run inline Python code"},
        {"python", "Run Python"},
        {"pip install a b c d", "Install Python packages `a`, `b`, `c`"},
        {"pip install -r req.txt", "Install Python packages"},
        {"pip3 freeze", "Run pip freeze"},
        {"pip", "Run pip"},
        {"node server.js", "Run the Node script `server.js`"},
        {"node -e 'x'", "Run inline Node code"},
        {"node", "Run Node"},
        // containers, gh, brew, shells
        {"docker compose up", "Run `docker compose up`"},
        {"podman", "Run a container command"},
        {"gh pr create", "Run `gh pr create`"},
        {"gh", "Run a GitHub CLI command"},
        {"brew install jq", "Install Homebrew packages"},
        {"brew uninstall jq", "Uninstall Homebrew packages"},
        {"brew upgrade", "Update Homebrew packages"},
        {"brew doctor", "Run a Homebrew command"},
        {"bash build.sh", "Run the shell script `build.sh`"},
        {"sh -c 'make all'", "Run an inline shell command"},
        {"zsh", "Start a zsh shell"},
        // default rule and ranking
        {"Make build", "Run `Make build`"},
        {"ls && cat notes.txt", "Inspect the host (`ls`)"},
        {"git status && swift build", "Check git status"},
        {"swift build && npm test", "Run npm tests"},
        {"ls | sudo rm -rf /tmp/x", "Delete /tmp/x on the host"},
    };
    for (const PurposeCase& c : cases)
        EXPECT_EQ(summarise(c.line).purpose, c.purpose) << c.line;
}

// The `rm -rf /` is text fed to cat, so it must neither appear as an invocation nor mark the
// summary destructive. Commands resume on the line after the closing EOF, hence ls as the second.
TEST(HostCommandSummary, HereDocumentBodiesAreNotCommands) {
    const auto s = summarise("cat <<'EOF' > x.txt\nrm -rf /\nEOF\nls");
    EXPECT_FALSE(s.isDestructive());
    ASSERT_EQ(s.invocations.size(), 2u);
    EXPECT_EQ(s.invocations[0].program, "cat");
    EXPECT_EQ(s.invocations[1].program, "ls");
}

TEST(HostCommandSummary, ManyProgramsGetIncreasingIDs) {
    std::string line;
    // The separator is put before each tool but the first, giving `tool0 | tool1 | ...`.
    for (int i = 0; i < 20; ++i)
        line += (i ? " | " : "") + std::string("tool") + std::to_string(i);
    const auto s = summarise(line);
    ASSERT_EQ(s.invocations.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(s.invocations[std::size_t(i)].id, i);
    // None of these unknown programs outranks another, so the first gives the purpose.
    EXPECT_EQ(s.purpose, "Run `tool0`");
}

TEST(HostCommandSummary, OddBytesNeverThrow) {
    // The length is passed because a plain literal would stop at the NUL and leave only `ls ` with
    // its blank. Six counts the NUL and the two characters after it.
    const std::string nul("ls \0 x", 6);
    EXPECT_TRUE(HCS::summary(nul).has_value());
    EXPECT_TRUE(HCS::summary("\xff\xfe rm \xc3").has_value());
    EXPECT_TRUE(HCS::summary("echo \"unclosed").has_value());
    EXPECT_EQ(summarise("échec arg").invocations[0].actions,
              Words{"arg"}); // Unicode letters are identifier-like
}

struct ExpandCase {
    std::string line;
    std::string expanded;
};

// Unknown or malformed references are kept letter for letter, whereas EMPTY is known and vanishes,
// so `[$EMPTY]` becomes `[]`. An unbraced name runs as far as it can: `$A_1x` is looked up as
// A_1x, which is not in the map, and is not read as A_1 followed by x.
TEST(HostCommandSummary, ExpandReplacesKnownReferencesOutsideSingleQuotes) {
    const HCS::Environment env = {{"HOME", "/Users/me"}, {"A_1", "v"}, {"EMPTY", ""}};
    const std::vector<ExpandCase> cases = {
        {"echo $HOME/x", "echo /Users/me/x"},
        {"echo '$HOME'", "echo '$HOME'"},
        {"echo \"${HOME}\"", "echo \"/Users/me\""},
        {"echo \"$HOME 'quoted'\"",
         "echo \"/Users/me 'quoted'\""}, // a single quote inside double quotes is text
        {"echo '\"$HOME\"'", "echo '\"$HOME\"'"},
        {"echo $UNSET ${UNSET}", "echo $UNSET ${UNSET}"},
        {"echo ${HOME", "echo ${HOME"},
        {"echo ${HOME x} ${} ${1}", "echo ${HOME x} ${} ${1}"},
        {"echo $1 $ $$ $-", "echo $1 $ $$ $-"},
        {"echo $A_1x $A_1", "echo $A_1x v"},
        {"echo [$EMPTY]", "echo []"},
        {"echo $HOME$HOME", "echo /Users/me/Users/me"},
        {"trailing $", "trailing $"},
        {"no references", "no references"},
    };
    for (const ExpandCase& c : cases)
        EXPECT_EQ(HCS::expand(c.line, env), c.expanded) << c.line;
}

// Names are ASCII only, so `é` fails here although the same letter may stand in a program name
// above. The empty name and a leading digit fail too.
TEST(HostCommandSummary, VariableNames) {
    for (std::string_view ok : {"A", "_", "_x9", "HOME"})
        EXPECT_TRUE(HCS::isVariableName(ok)) << ok;
    for (std::string_view bad : {"", "1A", "A-B", "A B", "é"})
        EXPECT_FALSE(HCS::isVariableName(bad)) << bad;
}

} // namespace
} // namespace morvane
