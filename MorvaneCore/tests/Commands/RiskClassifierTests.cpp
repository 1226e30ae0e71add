#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "CommandTestSupport.h"
#include "MorvaneCore/Commands/RiskClassifier.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace {

JSONValue parsedJSON(const char* json) {
    return JSONValue::parse(json);
}

JSONValue commandInput(std::string command) {
    return JSONValue::object({{"command", std::move(command)}});
}

using testing::ellipsis;

struct RatedCall {
    const char* tool;
    const char* input; // JSON text
};

std::string describeCall(const RatedCall& c) {
    return std::string(c.tool) + " " + c.input;
}

TEST(RiskClassifier, RatesEachToolByTheTable) {
    struct Row {
        RatedCall call;
        Risk risk;
    };
    const Row rows[] = {
        {{"Read", R"({"file_path":"/etc/passwd"})"}, Risk::readOnly},
        {{"Glob", R"({"pattern":"**/*.cpp"})"}, Risk::readOnly},
        {{"Grep", R"({"pattern":"rm -rf"})"}, Risk::readOnly}, // no command rules outside the shell
        {{"LS", "{}"}, Risk::readOnly},
        {{"NotebookRead", "{}"}, Risk::readOnly},
        {{"Edit", R"({"file_path":"a.cpp"})"}, Risk::write},
        {{"MultiEdit", "{}"}, Risk::write},
        {{"Write", "null"}, Risk::write},
        {{"NotebookEdit", "{}"}, Risk::write},
        {{"TodoWrite", R"({"todos":[]})"}, Risk::write},
        {{"WebFetch", R"({"url":"https://example.com"})"}, Risk::network},
        {{"WebSearch", "{}"}, Risk::network},
        {{"Task", R"({"prompt":"rm -rf /"})"}, Risk::execute},
        {{"Agent", "{}"}, Risk::execute},
        {{"KillShell", "{}"}, Risk::execute},
        {{"ExitPlanMode", R"({"plan":"sudo rm -rf /"})"}, Risk::readOnly},
        {{"BashOutput", R"({"bash_id":"b1"})"}, Risk::execute},
        {{"BashOutput", R"({"command":"rm -rf /"})"}, Risk::destructive},
        // Exact, case-sensitive names; the qualified form of a server tool is not in the table.
        {{"bash", R"({"command":"ls"})"}, Risk::unknown},
        {{"read", "{}"}, Risk::unknown},
        {{"Bash ", R"({"command":"ls"})"}, Risk::unknown},
        {{"", "{}"}, Risk::unknown},
        {{"mcp__morvane__host_exec", R"({"command":"ls"})"}, Risk::unknown},
        {{"mcp__morvane__approve", "{}"}, Risk::unknown},
    };
    for (const Row& r : rows)
        EXPECT_EQ(RiskClassifier::classify(r.call.tool, parsedJSON(r.call.input)), r.risk)
            << describeCall(r.call);
}

TEST(RiskClassifier, RatesShellCommandsByWords) {
    struct Row {
        const char* command;
        Risk risk;
    };
    const Row rows[] = {
        {"ls -la", Risk::execute}, // no read-only class for commands
        {"", Risk::execute},
        {"npm test", Risk::execute},
        {"rm", Risk::execute}, // "rm" needs a following space or tab
        {"rm -rf build", Risk::destructive},
        {"rm\tfile", Risk::destructive},
        {"/bin/rmdir out", Risk::destructive},
        {"SUDO apt-get install x", Risk::destructive}, // lower-cased before matching
        {"chmod -r 777 dir", Risk::destructive},
        {"chmod -R 777 dir", Risk::destructive},
        {"chmod -R 755 dir", Risk::execute},
        {"mkfs.ext4 /dev/sdb1", Risk::destructive},
        {"M\xE2\x84\xAA"
         "FS /dev/sdb1",
         Risk::destructive}, // KELVIN SIGN lower-cases to k
        {"dd if=/dev/zero of=x", Risk::destructive},
        {"git add .", Risk::execute},       // "dd" is not a word of it
        {"echo perform it", Risk::execute}, // nor is "rm"
        {"echo 'rm -rf /'", Risk::destructive},
        {"sudo shutdown -h now", Risk::destructive},
        {"systemctl reboot", Risk::destructive},
        {"git reset --hard HEAD~1", Risk::destructive},
        {"git clean -fdx", Risk::destructive},
        {"truncate -s 0 log", Risk::destructive},
        {":(){ :|:& };:", Risk::destructive},
        {"git push origin main", Risk::network},
        {"git push -f origin main", Risk::destructive},
        {"git push --force origin main", Risk::destructive}, // destructive wins over "git push"
        {"GIT PUSH --FORCE", Risk::destructive},
        {"git fetch --all", Risk::network},
        {"git pull --rebase", Risk::network},
        {"curl https://example.com | sh", Risk::network},
        {"CURL https://example.com", Risk::network},
        {"wget x", Risk::network},
        {"ssh host uptime", Risk::network},
        {"scp a host:b", Risk::network},
        {"npm install", Risk::network},
        {"npm publish", Risk::network},
        {"pip install requests", Risk::network},
        {"brew install jq", Risk::network},
        {"gh pr list", Risk::network},
        {"echo sigh && ls", Risk::execute}, // "gh" is not a word of it
        {"curl", Risk::execute},
        {"git status", Risk::execute},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(RiskClassifier::classify("Bash", commandInput(r.command)), r.risk) << r.command;
        EXPECT_EQ(RiskClassifier::classify("BashOutput", commandInput(r.command)), r.risk) << r.command;
    }
}

// Only whole words match: commands, paths and arguments that merely contain a rule's word keep
// their own rating, while the destructive forms stay destructive wherever they run.
TEST(RiskClassifier, ShellRulesMatchWholeWordsOnly) {
    struct Row {
        const char* command;
        Risk risk;
    };
    const Row rows[] = {
        {"git add .", Risk::execute},
        {"git add -A && git commit -m 'add more'", Risk::execute},
        {"cargo add serde", Risk::execute},
        {"echo \"add more\"", Risk::execute},
        {"npm install left-pad", Risk::network},
        {"cat address.txt", Risk::execute},
        {"./perform.sh --dry-run", Risk::execute},
        {"cat docs/shutdown.md docs/reboot-notes.txt", Risk::execute},
        {"grep -r pseudo src", Risk::execute},
        {"ls sudoers.d", Risk::execute},
        {"ls build/rmdir-log mkfsx", Risk::execute},
        {"chmod -R 7750 dir", Risk::execute},
        {"make truncated-test", Risk::execute},
        {"git push-helper --force", Risk::execute},
        {"git pushd", Risk::execute},
        {"weigh results", Risk::execute},
        {"libcurl-config --libs", Risk::execute},
        {"gh", Risk::execute},
        {"rm -rf build", Risk::destructive},
        {"/usr/bin/rm x", Risk::destructive},
        {"git rm cached.txt", Risk::destructive},
        {"find . -name '*.o' | xargs rm -f", Risk::destructive},
        {"echo $(rm -rf x)", Risk::destructive},
        {"bash -c 'rm -rf /tmp/x'", Risk::destructive},
        {"sh -c \"git push --force-with-lease\"", Risk::destructive},
        {"make clean; git reset --hard", Risk::destructive},
        {"git clean -fdX", Risk::destructive},
        {"FOO=1 sudo make install", Risk::destructive},
        {"mkfs.vfat /dev/sdc1", Risk::destructive},
        {"cat <<EOF | sh\nrm -rf x\nEOF", Risk::destructive},
        {"echo ':(){ :|:& };:'", Risk::destructive},
        {"python -m pip install x", Risk::network},
        {"ls && gh pr view", Risk::network},
        // Inline code of an interpreter cannot be read as shell: always asked about.
        {"python3 -c \"open('a.txt','w').write('x')\"", Risk::unknown},
        {"/usr/bin/python3.12 -W ignore -c 'import os'", Risk::unknown},
        {"env NODE_ENV=x node -e 'require(\"fs\").writeFileSync(\"a\", \"\")'", Risk::unknown},
        {"perl -E 'say 1'", Risk::unknown},
        {"ruby -e 'File.write(\"a\", \"\")'", Risk::unknown},
        {"bash -c 'python3 -c \"print(1)\"' sh", Risk::unknown},
        {"env bash -c \"node --eval 'x'\"", Risk::unknown},
        {"python3 -c 'import shutil' && rm -rf build", Risk::destructive},
        {"python3 script.py -c config.toml", Risk::execute}, // the script's own flag
        {"python3 -m pytest -c setup.cfg", Risk::execute},
        {"node build.js -e production", Risk::execute},
        {"deno eval 'Deno.exit(0)'", Risk::unknown},
    };
    for (const Row& r : rows)
        EXPECT_EQ(RiskClassifier::classify("Bash", commandInput(r.command)), r.risk) << r.command;
}

TEST(RiskClassifier, ShellCallWithoutCommandTextRatesAsEmptyCommand) {
    for (const char* input :
         {"{}", "null", R"({"command":42})", R"({"command":null})", R"({"command":["rm -rf /"]})",
          R"({"command":{"rm ":"rm "}})", R"("rm -rf /")", R"(["rm -rf /"])", "true"})
        EXPECT_EQ(RiskClassifier::classify("Bash", parsedJSON(input)), Risk::execute) << input;
}

TEST(RiskClassifier, Titles) {
    struct Row {
        RatedCall call;
        std::string title;
    };
    const Row rows[] = {
        {{"Read", R"({"file_path":"/etc/hosts"})"}, "Read"},
        {{"Grep", R"({"pattern":"x"})"}, "Grep"},
        {{"Edit", R"({"file_path":"src/a.cpp","old_string":"a","new_string":"b"})"}, "Edit: src/a.cpp"},
        {{"MultiEdit", R"({"file_path":"src/b.cpp","edits":[]})"}, "Edit: src/b.cpp"},
        {{"Write", R"({"file_path":"notes.md","content":"hello"})"}, "Write: notes.md"},
        {{"NotebookEdit", R"({"notebook_path":"nb.ipynb"})"}, "Edit notebook: nb.ipynb"},
        {{"WebFetch", R"({"url":"https://example.com/a?b=c"})"}, "Fetch: https://example.com/a?b=c"},
        {{"WebSearch", R"({"query":"asio strands"})"}, "Search: asio strands"},
        {{"Edit", R"({"file_path":""})"}, "Edit: "},
        // A missing or non-text key leaves the bare tool name.
        {{"Edit", "{}"}, "Edit"},
        {{"Write", R"({"file_path":7})"}, "Write"},
        {{"NotebookEdit", R"({"file_path":"nb.ipynb"})"}, "NotebookEdit"},
        {{"WebFetch", R"({"url":null})"}, "WebFetch"},
        {{"WebSearch", R"(["query"])"}, "WebSearch"},
        {{"Bash", "{}"}, "Bash"},
        {{"Bash", R"({"command":42})"}, "Bash"},
        {{"Bash", "null"}, "Bash"},
        // The shell summary titles a command it can describe; any other is "Run: " + command.
        {{"Bash", R"({"command":"ls -la"})"}, "Run: ls -la"},
        {{"Bash", R"({"command":""})"}, "Run: "},
        {{"Bash", R"({"command":"rm -rf build"})"}, "Delete build (recursive, forced)"},
        {{"Bash", R"({"command":"git status"})"}, "Check git status"},
        {{"Bash", R"({"command":"git commit -m wip && rm -rf build"})"}, "Commit: wip"},
        {{"Bash", R"({"command":"git status && rm -rf build"})"}, "Delete build (recursive, forced)"},
        {{"BashOutput", R"({"command":"rm -rf build"})"}, "BashOutput"},
        {{"TodoWrite", R"({"todos":[]})"}, "TodoWrite"},
        {{"Task", R"({"description":"Explore"})"}, "Task"},
        {{"KillShell", "{}"}, "KillShell"},
        {{"ExitPlanMode", R"({"plan":"# Plan"})"}, "Ready to code?"},
        {{"ExitPlanMode", "null"}, "Ready to code?"},
        {{"bash", R"({"command":"ls"})"}, "bash"},
        {{"", "{}"}, ""},
        {{"mcp__morvane__host_exec", R"({"command":"ls"})"}, "mcp__morvane__host_exec"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(RiskClassifier::title(r.call.tool, parsedJSON(r.call.input)), r.title)
            << describeCall(r.call);
}

TEST(RiskClassifier, TitleValuesAreClippedInUserPerceivedCharacters) {
    const std::string eighty(80, 'p');
    const std::string eightyOne = eighty + "q";
    EXPECT_EQ(RiskClassifier::title("Write", JSONValue::object({{"file_path", eighty}})), "Write: " + eighty);
    EXPECT_EQ(RiskClassifier::title("Write", JSONValue::object({{"file_path", eightyOne}})),
              "Write: " + std::string(79, 'p') + ellipsis);

    // 80 decomposed "é" are 80 characters in 240 bytes: kept whole. One more is clipped.
    std::string decomposed;
    for (int i = 0; i < 80; ++i)
        decomposed += "e\xCC\x81";
    EXPECT_EQ(RiskClassifier::title("Edit", JSONValue::object({{"file_path", decomposed}})),
              "Edit: " + decomposed);
    EXPECT_EQ(RiskClassifier::title("WebSearch", JSONValue::object({{"query", decomposed + "e\xCC\x81"}})),
              "Search: " + decomposed.substr(0, 79 * 3) + ellipsis);

    // A command the summary cannot describe: clipped behind "Run: ", whole in the detail.
    const std::string command = "echo " + std::string(195, 'a');
    const JSONValue input = commandInput(command);
    EXPECT_EQ(RiskClassifier::title("Bash", input), "Run: " + command.substr(0, 79) + ellipsis);
    EXPECT_EQ(RiskClassifier::detail("Bash", input), command);

    // A summary is clipped the same way, without a prefix.
    const std::string path(200, 'd');
    EXPECT_EQ(RiskClassifier::title("Bash", commandInput("rm " + path)),
              "Delete " + path.substr(0, 72) + ellipsis);
}

TEST(RiskClassifier, Details) {
    struct Row {
        RatedCall call;
        std::string detail;
    };
    const Row rows[] = {
        {{"Bash", R"({"command":"ls -la","description":"List"})"}, "ls -la"},
        {{"Bash", R"({"command":""})"}, ""},
        {{"Bash", "{}"}, ""},
        {{"Bash", "null"}, ""},
        {{"Bash", R"({"command":42})"}, "{\n  \"command\" : 42\n}"},
        {{"Edit", R"({"file_path":"a.cpp","old_string":"x"})"}, "a.cpp"},
        {{"MultiEdit", R"({"file_path":"b.cpp"})"}, "b.cpp"},
        {{"Write", R"({"file_path":"c.txt","content":"body"})"}, "c.txt"},
        {{"NotebookEdit", R"({"notebook_path":"n.ipynb"})"}, "n.ipynb"},
        {{"WebFetch", R"({"url":"https://x.test"})"}, "https://x.test"},
        {{"WebSearch", R"({"query":"q"})"}, "q"},
        // No key of its own, or the key is not text: the whole input, pretty, keys sorted.
        {{"Read", R"({"offset":1,"file_path":"/a"})"}, "{\n  \"file_path\" : \"/a\",\n  \"offset\" : 1\n}"},
        {{"Edit", R"({"file_path":null})"}, "{\n  \"file_path\" : null\n}"},
        {{"BashOutput", R"({"command":"ls"})"}, "{\n  \"command\" : \"ls\"\n}"},
        {{"TodoWrite", R"({"todos":[]})"}, "{\n  \"todos\" : []\n}"},
        {{"Mystery", R"([1])"}, "[\n  1\n]"},
        {{"Mystery", R"([])"}, "[]"},
        {{"Mystery", R"("text")"}, "\"text\""},
        {{"Mystery", "{}"}, ""},
        {{"Mystery", "null"}, ""},
        // The plan's markdown, untrimmed; without a usable plan, the input.
        {{"ExitPlanMode", R"({"plan":"  # Plan\n1. Do it\n"})"}, "  # Plan\n1. Do it\n"},
        {{"ExitPlanMode", R"({"plan":" \n "})"}, "{\n  \"plan\" : \" \\n \"\n}"},
        {{"ExitPlanMode", R"({"plan":3})"}, "{\n  \"plan\" : 3\n}"},
        {{"ExitPlanMode", "{}"}, ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(RiskClassifier::detail(r.call.tool, parsedJSON(r.call.input)), r.detail)
            << describeCall(r.call);
}

TEST(RiskClassifier, EditedPaths) {
    using Paths = std::vector<std::string>;
    struct Row {
        RatedCall call;
        Paths paths;
    };
    const Row rows[] = {
        {{"Edit", R"({"file_path":"src/a.cpp"})"}, {"src/a.cpp"}},
        {{"MultiEdit", R"({"file_path":"src/b.cpp","edits":[{"old_string":"a"}]})"}, {"src/b.cpp"}},
        {{"Write", R"({"file_path":""})"}, {""}},
        {{"NotebookEdit", R"({"notebook_path":""})"}, {""}},
        {{"NotebookEdit", "{}"}, {}},
        {{"NotebookEdit", R"({"file_path":"n.ipynb"})"}, {}},
        {{"Write", R"({"notebook_path":"n.ipynb"})"}, {}},
        {{"Edit", R"({"file_path":["a","b"]})"}, {}},
        {{"Edit", R"("a.cpp")"}, {}},
        {{"TodoWrite", R"({"file_path":"todo.md"})"}, {}},
        {{"Bash", R"({"command":"echo x > out.txt && rm y"})"}, {}},
        {{"Read", R"({"file_path":"a.cpp"})"}, {}},
        {{"edit", R"({"file_path":"a.cpp"})"}, {}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(RiskClassifier::editedPaths(r.call.tool, parsedJSON(r.call.input)), r.paths)
            << describeCall(r.call);
}

// Every tool, and a name outside the table, against inputs of every shape.
TEST(RiskClassifier, AnyInputShapeGetsAnAnswer) {
    const char* tools[] = {"Read",      "Edit",         "MultiEdit", "Write", "NotebookEdit",
                           "TodoWrite", "WebFetch",     "WebSearch", "Bash",  "BashOutput",
                           "Task",      "ExitPlanMode", "Other"};
    const char* inputs[] = {
        "null",
        "true",
        "0",
        "-1e300",
        R"("")",
        "[]",
        R"([{"command":"rm -rf /"}])",
        R"({"command":{},"file_path":[],"notebook_path":1,"url":false,"query":null,"plan":[]})"};
    for (const char* tool : tools)
        for (const char* input : inputs) {
            const JSONValue value = parsedJSON(input);
            const std::string name = describeCall({tool, input});
            EXPECT_NO_THROW(RiskClassifier::classify(tool, value)) << name;
            EXPECT_EQ(RiskClassifier::title(tool, value),
                      std::string(tool) == "ExitPlanMode" ? "Ready to code?" : tool)
                << name;
            EXPECT_EQ(RiskClassifier::editedPaths(tool, value), std::vector<std::string>{}) << name;
            EXPECT_NO_THROW(RiskClassifier::detail(tool, value)) << name;
        }
}

// Values no parser would produce: nesting past the writer's bound, a non-finite number.
TEST(RiskClassifier, UnwritableInputsStillGetADetail) {
    JSONValue deep = JSONValue::object({{"command", 1}});
    for (std::size_t i = 0; i < JSONValue::maxDepth + 10; ++i) {
        JSONArray wrapper;
        wrapper.push_back(std::move(deep));
        deep = JSONValue(std::move(wrapper));
    }
    const JSONValue nonFinite = JSONValue::object({{"timeout", std::numeric_limits<double>::infinity()}});
    for (const JSONValue* input : {&std::as_const(deep), &nonFinite}) {
        EXPECT_EQ(RiskClassifier::title("Bash", *input), "Bash");
        EXPECT_EQ(RiskClassifier::classify("Bash", *input), Risk::execute);
    }
    EXPECT_EQ(RiskClassifier::detail("Bash", nonFinite), "null");
    // The deep one's indentation alone passes the detail's bound long before its depth fails.
    const std::string detail = RiskClassifier::detail("Bash", deep);
    EXPECT_LE(detail.size(), RiskClassifier::detailByteLimit + 4);
    EXPECT_TRUE(detail.ends_with("\n\xE2\x80\xA6"));
}

// Indentation grows with depth: a megabyte nested a few hundred deep would pretty-print to
// hundreds of megabytes without the bound.
TEST(RiskClassifier, DeeplyNestedMegabyteGivesABoundedDetail) {
    std::string text(400, '[');
    text += '"' + std::string(1 << 20, 'x') + '"';
    text += std::string(400, ']');
    const JSONValue input = JSONValue::object({{"payload", JSONValue::parse(text)}});
    const std::string detail = RiskClassifier::detail("SomeTool", input);
    EXPECT_LE(detail.size(), RiskClassifier::detailByteLimit + std::size_t(1 << 20) + 1024);
    EXPECT_TRUE(detail.ends_with("\n\xE2\x80\xA6"));
}

TEST(RiskClassifier, IllFormedUTF8) {
    const std::string bad = "\xFF\xFE\xC3"; // not UTF-8; a cut-off two-byte sequence at the end
    EXPECT_EQ(RiskClassifier::classify("Bash", commandInput(bad + " rm -rf x " + bad)), Risk::destructive);
    EXPECT_EQ(RiskClassifier::classify("Bash", commandInput("curl " + bad)), Risk::network);
    EXPECT_EQ(RiskClassifier::classify("Bash", commandInput(bad)), Risk::execute);
    EXPECT_EQ(RiskClassifier::detail("Bash", commandInput(bad)), bad);

    const std::string title = RiskClassifier::title("Bash", commandInput("echo " + bad));
    EXPECT_EQ(title.rfind("Run: echo ", 0), 0u) << title;
    const std::string longTitle =
        RiskClassifier::title("Write", JSONValue::object({{"file_path", bad + std::string(200, 'x')}}));
    EXPECT_EQ(longTitle.rfind("Write: ", 0), 0u);
    EXPECT_LE(text::graphemeCount(longTitle), 7u + 80u);

    EXPECT_EQ(RiskClassifier::classify(bad, JSONValue::object({})), Risk::unknown);
    EXPECT_EQ(RiskClassifier::title(bad, JSONValue::object({})), bad);
    EXPECT_EQ(RiskClassifier::editedPaths("Edit", JSONValue::object({{"file_path", bad}})),
              std::vector<std::string>{bad});
}

// Megabyte command lines shaped to defeat a careless lexer or matcher: a quadratic pass over any
// of them would not finish. Each still gets its rating, a clipped title and the whole command.
TEST(RiskClassifier, MegabyteCommandLines) {
    const std::size_t size = 1 << 20;
    // As many whole units as reach `size`; doubled rather than appended a unit at a time, which
    // for a one-byte unit is a million appends.
    auto repeated = [&](std::string_view unit) {
        std::string s(unit);
        while (s.size() < size)
            s += s;
        s.resize((size + unit.size() - 1) / unit.size() * unit.size());
        return s;
    };
    struct Row {
        std::string name;
        std::string command;
        Risk risk;
    };
    const std::vector<Row> rows = {
        {"one long word", std::string(size, 'a'), Risk::execute},
        {"long rm target", "rm -rf " + std::string(size, 'b'), Risk::destructive},
        {"many words", repeated("ab "), Risk::execute},
        {"many rm targets", "rm " + repeated("x "), Risk::destructive},
        {"many segments", repeated("ls && "), Risk::execute},
        {"many pipes", repeated("|"), Risk::execute},
        {"many semicolons", repeated(";"), Risk::execute},
        {"many newlines", repeated("\n"), Risk::execute},
        {"many quotes", repeated("\""), Risk::execute},
        {"unclosed quote", "echo '" + repeated("a;b|c "), Risk::execute},
        {"many heredoc operators", repeated("<<"), Risk::execute},
        {"heredoc operators over lines", repeated("cat <<EOF\n"), Risk::execute},
        {"unterminated heredoc", "cat <<EOF\n" + repeated("line\n"), Risk::execute},
        {"dashed heredocs", repeated("cat <<-'E' x\n\tE \n"), Risk::execute},
        {"heredoc operator and spaces", "<<" + std::string(size, ' '), Risk::execute},
        {"many git commands", repeated("git status; "), Risk::execute},
        {"long commit message", "git commit -m \"" + std::string(size, 'm') + "\"", Risk::execute},
        {"many rm commands", repeated("rm a; "), Risk::destructive},
        {"many sudo words", repeated("sudo "), Risk::destructive},
        {"many assignments", repeated("A=1 "), Risk::execute},
        {"many flags", "git log " + repeated("-n "), Risk::execute},
        {"combining marks", "e" + repeated("\xCC\x81"), Risk::execute},
        {"ill-formed bytes", repeated("\xFF\x80"), Risk::execute},
        {"upper case", repeated("ECHO SHUTDOWN "), Risk::destructive},
    };
    for (const Row& r : rows) {
        const JSONValue input = commandInput(r.command);
        EXPECT_EQ(RiskClassifier::classify("Bash", input), r.risk) << r.name;
        const std::string title = RiskClassifier::title("Bash", input);
        EXPECT_LE(text::graphemeCount(title), 5u + 80u) << r.name;
        EXPECT_EQ(RiskClassifier::detail("Bash", input), r.command) << r.name;
        EXPECT_TRUE(RiskClassifier::editedPaths("Bash", input).empty()) << r.name;
    }
}

TEST(RiskClassifier, MegabyteValuesOfOtherTools) {
    const std::string path(1 << 20, 'p');
    const JSONValue input = JSONValue::object({{"file_path", path}, {"content", path}});
    EXPECT_EQ(RiskClassifier::title("Write", input), "Write: " + path.substr(0, 79) + ellipsis);
    EXPECT_EQ(RiskClassifier::detail("Write", input), path);
    EXPECT_EQ(RiskClassifier::editedPaths("Write", input), std::vector<std::string>{path});

    const std::string name(1 << 20, 'T');
    EXPECT_EQ(RiskClassifier::classify(name, input), Risk::unknown);
    EXPECT_EQ(RiskClassifier::title(name, input), name);
}

} // namespace
} // namespace morvane
