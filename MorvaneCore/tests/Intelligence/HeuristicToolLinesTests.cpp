/*
 * Checks how a list of tool calls becomes short readable lines: calls are grouped into families, a
 * family is worded as a verb followed by its items, and a run of calls becomes several such lines.
 * The builders at the top make calls, familiesOf groups them and keeps them alive, and shape
 * reduces a grouping to pairs that are easy to compare. The later tests cover the pieces the lines
 * are made of, such as merged paths, clipped lists, final punctuation and code spans, and the
 * separate wording of single calls for digests.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"

namespace morvane {
namespace {

using HeuristicSummary::actionDescription;
using HeuristicSummary::clipList;
using HeuristicSummary::families;
using HeuristicSummary::filePathBody;
using HeuristicSummary::line;
using HeuristicSummary::mergeFilePaths;
using HeuristicSummary::terminated;
using HeuristicSummary::ToolFamilies;
using HeuristicSummary::ToolFamily;
using HeuristicSummary::toolGroupLines;
using ExpectedLines = std::vector<std::string>;

// Paths under this folder are expected relative to it, so /repo/wt/a.swift reads a.swift. It has
// no trailing slash, and the cases below depend on that.
const std::optional<std::string> root = std::string("/repo/wt");

// The counter is shared by the tests of the program, so the ids run call-1, call-2 and so on
// across them. Which number a call gets depends on the tests that ran before, so no expectation
// may rest on it.
ToolCall numberedCall(std::string name, JSONValue input) {
    static int next = 0;
    return ToolCall{"call-" + std::to_string(++next), std::move(name), std::move(input)};
}

// Makes an input object with this single key. A key the tool does not read is a way to express a
// missing input, as the Edit call with notebook_path does in the digest cases.
ToolCall withString(std::string name, std::string key, std::string value) {
    return numberedCall(std::move(name), JSONValue::object({{std::move(key), JSONValue(std::move(value))}}));
}

ToolCall readCall(std::string path) {
    return withString("Read", "file_path", std::move(path));
}
ToolCall editCall(std::string path) {
    return withString("Edit", "file_path", std::move(path));
}
ToolCall bashCall(std::string command) {
    return withString("Bash", "command", std::move(command));
}

// The families of calls kept to the end of the program, since families point at their calls.
ToolFamilies familiesOf(std::vector<ToolCall> calls) {
    // A deque keeps references to its elements valid when it grows at the end, so families made by
    // earlier calls stay usable after later ones.
    static std::deque<std::vector<ToolCall>> kept;
    // emplace_back returns the stored vector, so the families point into that one and not into the
    // parameter, which is gone on return.
    return families(kept.emplace_back(std::move(calls)));
}

// Two reads give {"read/Read", 2}. The order of the families is kept, so comparing shapes checks
// grouping, wording, counts and order together.
std::vector<std::pair<std::string, std::size_t>> shape(const ToolFamilies& fs) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& f : fs)
        out.emplace_back(std::string(f.key) + "/" + std::string(f.verb), f.calls.size());
    return out;
}

TEST(HeuristicToolFamilies, GroupsCallsByFamilyInOrderOfFirstCall) {
    // The bash call between the two reads must not split their family, and read comes first
    // because its first call does.
    const auto fs = familiesOf({readCall("a"), bashCall("x"), readCall("b")});
    // An assertion and not an expectation, because the next lines index into the families and
    // would run past the end of a shorter list.
    ASSERT_EQ(shape(fs),
              (std::vector<std::pair<std::string, std::size_t>>{{"read/Read", 2}, {"bash/Ran", 1}}));
    EXPECT_EQ(*fs[0].calls[0]->input["file_path"]->stringValue(), "a");
    EXPECT_EQ(*fs[0].calls[1]->input["file_path"]->stringValue(), "b");
    EXPECT_TRUE(familiesOf({}).empty());

    struct Case {
        std::string tool, key, verb;
    };
    // Several tools may share a key, as the three editing tools do, and Task with Agent. A name
    // outside the table serves unchanged as both key and verb.
    const std::vector<Case> table = {
        {"Read", "read", "Read"},
        {"Write", "write", "Wrote"},
        {"Edit", "edit", "Edited"},
        {"MultiEdit", "edit", "Edited"},
        {"NotebookEdit", "edit", "Edited"},
        {"Bash", "bash", "Ran"},
        {"Grep", "grep", "Searched for"},
        {"Glob", "glob", "Listed"},
        {"WebFetch", "webfetch", "Fetched"},
        {"WebSearch", "websearch", "Searched the web for"},
        {"Task", "task", "Ran a subagent"},
        {"Agent", "task", "Ran a subagent"},
        {"mcp__morvane__host_exec", "hostexec", "Ran on host"},
        {"frobnicate", "frobnicate", "frobnicate"},
        // The length and the first and last letters of a tool of the table, on another tool.
        {"Rend", "Rend", "Rend"},
    };
    for (const auto& c : table) {
        // The input is null on purpose: key and verb have to come out right without one.
        const auto f = familiesOf({numberedCall(c.tool, nullptr)});
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].key, c.key) << c.tool;
        EXPECT_EQ(f[0].verb, c.verb) << c.tool;
    }
    // Three different tools with the shared key edit give one family of three calls, not three
    // families of one.
    const auto edits = familiesOf(
        {editCall("a"), numberedCall("MultiEdit", nullptr), numberedCall("NotebookEdit", nullptr)});
    EXPECT_EQ(shape(edits), (std::vector<std::pair<std::string, std::size_t>>{{"edit/Edited", 3}}));
    EXPECT_TRUE(edits[0].isFileFamily());
    EXPECT_FALSE(familiesOf({bashCall("x")})[0].isFileFamily());
}

// A family is its key, whichever tool brings it: a tool outside the table named as one of the
// table's families joins that family, and a call of the table joins one such a tool made first.
TEST(HeuristicToolFamilies, AToolNamedAfterAFamilyKeyJoinsThatFamily) {
    using Shape = std::vector<std::pair<std::string, std::size_t>>;
    struct Case {
        std::string name;
        std::vector<ToolCall> calls;
        Shape expected;
    };
    // The first call to arrive fixes the verb. With the lower-case read first the result is
    // read/read, with Read first it is read/Read, and either way the family counts two calls. In
    // the third case edit comes before Edit and MultiEdit, so all three stand under the verb edit.
    // Keys are compared exactly, so a trailing space or other letter case makes a separate family.
    const std::vector<Case> cases = {
        {"the table's call first", {readCall("a"), numberedCall("read", nullptr)}, {{"read/Read", 2}}},
        {"the other tool first", {numberedCall("read", nullptr), readCall("a")}, {{"read/read", 2}}},
        {"after a family of the table",
         {bashCall("x"), numberedCall("edit", nullptr), editCall("a"), numberedCall("MultiEdit", nullptr)},
         {{"bash/Ran", 1}, {"edit/edit", 3}}},
        {"a family of another tool between",
         {numberedCall("frobnicate", nullptr), readCall("a"), numberedCall("read", nullptr), readCall("b")},
         {{"frobnicate/frobnicate", 1}, {"read/Read", 3}}},
        {"a key differing in case is another family",
         {readCall("a"), numberedCall("Bash ", nullptr), numberedCall("READ", nullptr)},
         {{"read/Read", 1}, {"Bash /Bash ", 1}, {"READ/READ", 1}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shape(familiesOf(c.calls)), c.expected) << c.name;
}

// The expected keys and verbs of the loop are taken from SandboxToolDisplay, so new wording there
// needs no change in it. The mixed list after the loop pins some of the wording literally.
TEST(HeuristicToolFamilies, SandboxToolsFormTheFamiliesTheirDisplayNames) {
    const std::vector<std::string> sandboxTools = {
        "mac_vm_exec",
        "mac_vm_computer",
        "mac_vm_computer_batch",
        "mac_vm_clear_notifications",
        "mac_vm_request_operator",
        "mac_vm_control",
        "linux_vm_exec",
        "linux_vm_computer",
        "linux_vm_computer_batch",
        "linux_vm_control",
        "linux_container",
    };
    for (const std::string& bare : sandboxTools) {
        // Each of the eleven tools is tried bare and prefixed, which makes 22 rounds.
        for (const std::string& name : {bare, "mcp__morvane__" + bare}) {
            const auto expected = SandboxToolDisplay::family(name);
            // Stops at a name the display does not know, before the optional is dereferenced
            // below.
            ASSERT_TRUE(expected) << name;
            const auto f = familiesOf({numberedCall(name, nullptr)});
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].key, expected->key) << name;
            EXPECT_EQ(f[0].verb, expected->verb) << name;
        }
    }
    // Prefixed and bare names, and a batch of screen actions with single ones, are one family;
    // a name that differs in case is no sandbox tool.
    const auto mixed =
        familiesOf({numberedCall("mcp__morvane__mac_vm_computer", nullptr),
                    numberedCall("mac_vm_computer_batch", nullptr), bashCall("ls"),
                    numberedCall("mac_vm_computer", nullptr), numberedCall("Linux_Container", nullptr)});
    EXPECT_EQ(shape(mixed),
              (std::vector<std::pair<std::string, std::size_t>>{{"macvmcomputer/Operated a macOS VM", 3},
                                                                {"bash/Ran", 1},
                                                                {"Linux_Container/Linux_Container", 1}}));
    // None of the three calls carries an input, so there are no items and the line is the verb
    // alone.
    EXPECT_EQ(line(mixed[0], root), "Operated a macOS VM");
    EXPECT_FALSE(mixed[0].aiEligible(ToolSummaryScope::bashOnly));
    EXPECT_TRUE(mixed[0].aiEligible(ToolSummaryScope::all));
    // What a call did on its guest or container follows the verb, as the tool display words it.
    EXPECT_EQ(actionDescription(withString("mcp__morvane__linux_vm_exec", "command", "make")),
              "ran on a Linux VM `make`");
    const auto execs =
        familiesOf({withString("linux_vm_exec", "command", "make"),
                    withString("mcp__morvane__linux_vm_exec", "command", *root + "/build.sh")});
    ASSERT_EQ(execs.size(), 1u);
    // The root is cut from /repo/wt/build.sh, and the items stand as plain text, whereas the lines
    // for Bash put each command in a code span.
    EXPECT_EQ(line(execs[0], root), "Ran on a Linux VM make, build.sh");
    EXPECT_EQ(actionDescription(numberedCall("linux_container", nullptr)), "used a Linux container");
    // A prefixed tool that the display has no words for comes back under its full name, prefix
    // included.
    EXPECT_EQ(actionDescription(numberedCall("mcp__morvane__other", nullptr)), "mcp__morvane__other");
}

TEST(HeuristicToolFamilies, ModelSummariesGoToBashAlwaysAndOthersOnlyInFullScope) {
    // The auto copies one family out of a temporary list. Its pointers stay good because
    // familiesOf keeps the calls.
    const auto grep2 =
        familiesOf({withString("Grep", "pattern", "a"), withString("Grep", "pattern", "b")})[0];
    const auto grep1 = familiesOf({withString("Grep", "pattern", "a")})[0];
    const auto bash1 = familiesOf({bashCall("x")})[0];
    const auto read2 = familiesOf({readCall("a"), readCall("b")})[0];
    // Family, count and scope all matter: two searches qualify in full scope but a single one does
    // not, one command qualifies even under bashOnly, and two reads do not qualify even under all.
    EXPECT_FALSE(grep2.aiEligible(ToolSummaryScope::bashOnly));
    EXPECT_TRUE(grep2.aiEligible(ToolSummaryScope::all));
    EXPECT_FALSE(grep1.aiEligible(ToolSummaryScope::all));
    EXPECT_TRUE(bash1.aiEligible(ToolSummaryScope::bashOnly));
    EXPECT_FALSE(read2.aiEligible(ToolSummaryScope::all));
}

TEST(HeuristicToolLines, FamilyLinesNameTheirItems) {
    struct Case {
        const char* name;
        // Must form exactly one family, since only the first one is worded and the loop asserts
        // that there is no other.
        std::vector<ToolCall> calls;
        // The text is Markdown. Commands sit in code spans and are not escaped, while search
        // patterns and web queries stand in running text and have their markup escaped with
        // backslashes.
        std::string expected;
    };
    // A command loses the root first and is then cut to 40 characters: "swift build --package-path
    // Pkg && swift " is exactly 40, with its last blank kept. Cutting first would spend nine of
    // them on "/repo/wt/" and end the line after Pkg. The root goes only where a slash follows it,
    // so "cd /repo/wt" keeps it, and "/repo/wt/" alone becomes empty and is dropped like any empty
    // item. Of six commands four are shown and two are counted.
    const std::vector<Case> cases = {
        {"same file once", {readCall("/repo/wt/a.swift"), readCall("/repo/wt/a.swift")}, "Read a.swift"},
        {"files merged by folder",
         {readCall("/repo/wt/Sources/App/a.swift"), readCall("/repo/wt/Sources/App/b.swift"),
          readCall("/repo/wt/Tests/t.swift")},
         "Read a.swift, b.swift from Sources/App/; Tests/t.swift"},
        {"outside the root by name", {editCall("/elsewhere/x.h")}, "Edited x.h"},
        {"notebook path",
         {withString("NotebookEdit", "notebook_path", "/repo/wt/n.ipynb")},
         "Edited n.ipynb"},
        {"six commands",
         {bashCall("a"), bashCall("b"), bashCall("c"), bashCall("d"), bashCall("e"), bashCall("f")},
         "Ran `a`, `b`, `c`, `d` +2 more"},
        {"commands relativised and cut",
         {bashCall("swift build --package-path /repo/wt/Pkg && swift test --parallel")},
         "Ran `swift build --package-path Pkg && swift `"},
        {"the root named before a path in it",
         {bashCall("cd /repo/wt && cat /repo/wt/a")},
         "Ran `cd /repo/wt && cat a`"},
        // Commands are code spans: their stars, underscores and backticks show as written.
        {"markdown in a command", {bashCall("rm -f *.o build/*.tmp")}, "Ran `rm -f *.o build/*.tmp`"},
        {"backticks in a command", {bashCall("echo `date` ``x``")}, "Ran ``` echo `date` ``x`` ```"},
        {"markup in a web search",
         {withString("WebSearch", "query", "**bold** <b> [x](y)")},
         "Searched the web for \\*\\*bold\\*\\* \\<b\\> \\[x\\](y)"},
        {"search phrased", {withString("Grep", "pattern", "foo|bar")}, "Searched for foo or bar"},
        {"markup in a search pattern",
         {withString("Grep", "pattern", "a_b|c*d")},
         "Searched for a\\_b or c\\*d"},
        {"a path left with a leading slash shows its name", {readCall("/repo/wt//x.swift")}, "Read x.swift"},
        {"a command of the root alone names nothing", {bashCall("/repo/wt/")}, "Ran"},
        {"glob phrased",
         {withString("Glob", "pattern", "/repo/wt/src/**/*.swift")},
         "Listed all Swift files in src"},
        {"web search stripped of full stops",
         {withString("WebSearch", "query", "asio strands..."), withString("WebSearch", "query", "ccache")},
         "Searched the web for asio strands, ccache"},
        {"missing input leaves the verb", {numberedCall("Bash", nullptr)}, "Ran"},
        {"non-string input leaves the verb",
         {numberedCall("Read", JSONValue::object({{"file_path", JSONValue(3)}}))},
         "Read"},
        {"empty label dropped", {bashCall(""), bashCall("ls")}, "Ran `ls`"},
        {"unknown tool names nothing", {withString("frobnicate", "command", "x")}, "frobnicate"},
        {"host command",
         {withString("mcp__morvane__host_exec", "command", "open /repo/wt/x")},
         "Ran on host `open x`"},
    };
    for (const auto& c : cases) {
        // The calls belong to cases, which outlives fs, so familiesOf is not needed to keep them.
        const auto fs = families(c.calls);
        ASSERT_EQ(fs.size(), 1u) << c.name;
        EXPECT_EQ(line(fs[0], root), c.expected) << c.name;
    }
}

// In these cases a read pairs with the edit or write directly after it when both name the same
// path. A pair also divides the run: ls and make share a line although a read stands between them,
// because both come before the pair, while git diff comes after it and starts a new line.
TEST(HeuristicToolLines, GroupLinesKeepAReadAndAnEditOfOneFileTogether) {
    EXPECT_EQ(toolGroupLines({readCall("/repo/wt/p"), editCall("/repo/wt/p"), readCall("/repo/wt/q")}, root),
              (ExpectedLines{"Read, Edited p", "Read q"}));
    EXPECT_EQ(toolGroupLines({readCall("/repo/wt/p"), editCall("/repo/wt/q")}, root),
              (ExpectedLines{"Read p", "Edited q"}));
    EXPECT_EQ(toolGroupLines({readCall("p"), withString("Write", "file_path", "p")}, std::nullopt),
              (ExpectedLines{"Read, Wrote p"}));
    // The two tools keep their path under different keys, file_path and notebook_path, so pairing
    // has to compare the paths and not the raw inputs.
    EXPECT_EQ(toolGroupLines({readCall("n.ipynb"), withString("NotebookEdit", "notebook_path", "n.ipynb")},
                             std::nullopt),
              (ExpectedLines{"Read, Edited n.ipynb"}));
    // Calls before a pair are flushed first, as families of their own.
    EXPECT_EQ(toolGroupLines({bashCall("ls"), readCall("a"), bashCall("make"), readCall("p"), editCall("p"),
                              bashCall("git diff")},
                             std::nullopt),
              (ExpectedLines{"Ran `ls`, `make`", "Read a", "Read, Edited p", "Ran `git diff`"}));
    // A read without a path pairs with nothing.
    EXPECT_EQ(toolGroupLines({numberedCall("Read", nullptr), numberedCall("Edit", nullptr)}, std::nullopt),
              (ExpectedLines{"Read", "Edited"}));
    EXPECT_TRUE(toolGroupLines({}, root).empty());
}

TEST(HeuristicToolLines, FilePathBodySplitsTheVerbFromThePath) {
    using Body = std::optional<std::pair<std::string, std::string>>;
    EXPECT_EQ(filePathBody("Read, Edited foo.swift"), (Body{{"Read, Edited", "foo.swift"}}));
    // The split comes right after the verbs, so a "; " between merged paths stays in the second
    // part.
    EXPECT_EQ(filePathBody("Read, Wrote a; b"), (Body{{"Read, Wrote", "a; b"}}));
    EXPECT_EQ(filePathBody("Wrote x.txt"), (Body{{"Wrote", "x.txt"}}));
    // Nothing is returned without both parts: here the path is absent, then empty after the blank.
    // Ran is not a file verb, and Readme.md starts with the letters of Read but has no blank after
    // them.
    EXPECT_EQ(filePathBody("Read"), Body{});
    EXPECT_EQ(filePathBody("Read "), Body{});
    EXPECT_EQ(filePathBody("Ran make"), Body{});
    EXPECT_EQ(filePathBody("Readme.md"), Body{});
}

TEST(HeuristicToolLines, TerminatedEndsALineInPunctuation) {
    EXPECT_EQ(terminated("Done!"), "Done!");
    // The single ellipsis character counts as an ending, so no full stop is added to it.
    EXPECT_EQ(terminated("Working\u2026"), "Working\u2026");
    EXPECT_EQ(terminated("Ran tests"), "Ran tests.");
    // Blanks on both sides are removed before the ending is judged, otherwise the stop would land
    // after the newline.
    EXPECT_EQ(terminated("  Ran tests \n"), "Ran tests.");
    EXPECT_EQ(terminated("Why?"), "Why?");
    // Empty or blank text stays empty and does not turn into a lone full stop.
    EXPECT_EQ(terminated(""), "");
    EXPECT_EQ(terminated(" \t"), "");
}

TEST(HeuristicToolLines, ListsClipAfterFourItems) {
    EXPECT_EQ(clipList({}), "");
    // Full stops at the end of each item are dropped, however many there are, so they do not
    // collide with the commas.
    EXPECT_EQ(clipList({"a.", "b..", "c"}), "a, b, c");
    EXPECT_EQ(clipList({"a", "b", "c", "d"}), "a, b, c, d");
    // The limit is four: the fifth item is only counted, and its own text does not appear.
    EXPECT_EQ(clipList({"a", "b", "c", "d", "e."}), "a, b, c, d +1 more");
    EXPECT_EQ(mergeFilePaths({}), "");
    EXPECT_EQ(mergeFilePaths({"a", "b"}), "a, b");
    // Files are gathered under a folder only when they follow one another. Here e/b separates the
    // two files of d, so each path is written in full and the order is kept.
    EXPECT_EQ(mergeFilePaths({"d/a", "e/b", "d/c"}), "d/a; e/b; d/c");
    // The limit counts files, not folders: a, b, c and e are shown, while f and g make up the "+2
    // more" after the folder.
    EXPECT_EQ(mergeFilePaths({"d/a", "d/b", "d/c", "d/e", "d/f", "d/g"}), "a, b, c, e from d/ +2 more");
}

TEST(HeuristicToolLines, ActionDescriptionsForDigests) {
    // Longer than the 80 characters a digest keeps of a command, which is twice what the family
    // lines keep.
    const std::string longCommand(100, 'x');
    struct Case {
        ToolCall call;
        // Empty where the tool needs a string input and the call has none under the key the tool
        // reads, be it absent, of another type or under another key.
        std::optional<std::string> expected;
    };
    // No root is passed here, so paths stay absolute. Agent comes back as its bare name while Task
    // is worded, although the two form one family elsewhere.
    const std::vector<Case> cases = {
        {readCall("/repo/wt/a.swift"), "read /repo/wt/a.swift"},
        {withString("Write", "file_path", "w"), "wrote w"},
        {editCall("e"), "edited e"},
        {withString("MultiEdit", "file_path", "m"), "edited m"},
        {withString("NotebookEdit", "notebook_path", "n"), "edited n"},
        {bashCall("make test"), "ran `make test`"},
        {bashCall(longCommand), "ran `" + std::string(80, 'x') + "`"},
        {bashCall("echo `date`"), "ran `` echo `date` ``"}, // a backtick cannot end the span
        {withString("Grep", "pattern", "alpha|beta|gamma|delta|epsilon|zeta|eta|theta"),
         "searched for \u201Calpha, beta, gamma, delta, epsilon, zeta, eta, or theta\u201D"},
        {withString("Glob", "pattern", "**/*.swift"), "listed all Swift files"},
        {withString("WebFetch", "url", "https://example.com"), "fetched https://example.com"},
        {withString("WebSearch", "query", "asio"), "web-searched \u201Casio\u201D"},
        {numberedCall("Task", nullptr), "ran a subagent"},
        {withString("mcp__morvane__host_exec", "command", "open ."), "ran `open .` on the host"},
        {numberedCall("Agent", nullptr), "Agent"},
        {numberedCall("frobnicate", nullptr), "frobnicate"},
        {numberedCall("Bash", nullptr), std::nullopt},
        {numberedCall("Read", JSONValue::object({{"file_path", JSONValue(true)}})), std::nullopt},
        {withString("Edit", "notebook_path", "n"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(actionDescription(c.call), c.expected) << c.call.name;
}

TEST(HeuristicToolLines, CodeSpansShowAnyTextExactly) {
    struct Case {
        std::string text;
        std::string span;
    };
    // The fence is one backtick longer than the longest run in the text: "a``b`c" has a run of two
    // and gets three. A text that starts or ends with a backtick is padded with a blank on each
    // side, so that it does not merge with the fence. Markdown strips one blank from each end when
    // both ends have one, so " both " is padded as well; " left" and a text of blanks alone lose
    // nothing and are not.
    const std::vector<Case> cases = {
        {"make", "`make`"},   {"rm -f *.o _x_ [a](b)", "`rm -f *.o _x_ [a](b)`"},
        {"a`b", "``a`b``"},   {"a``b`c", "```a``b`c```"},
        {"`x`", "`` `x` ``"}, {" both ", "`  both  `"},
        {" left", "` left`"}, {"   ", "`   `"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeuristicSummary::codeSpan(c.text), c.span) << c.text;
    // Backslashes are escaped too, or one in the text would act on the character after it. The
    // full stop stays as it is.
    EXPECT_EQ(HeuristicSummary::plainMarkdown("a*b_c `d` [e] <f> ~g~ &h \\ plain."),
              "a\\*b\\_c \\`d\\` \\[e\\] \\<f\\> \\~g\\~ \\&h \\\\ plain.");
    // Markup among the last few bytes of a longer text, and markup the last sixteen bytes read
    // again, each escaped once.
    EXPECT_EQ(HeuristicSummary::plainMarkdown("a text of no markup_"), "a text of no markup\\_");
    // Of these twenty bytes the last sixteen start at offset 4, so the star at offset 5 lies in
    // the first sixteen as well as the last. Escaping it at both readings would double the
    // backslash.
    EXPECT_EQ(HeuristicSummary::plainMarkdown("aaaaa*aaaaaaaaaaaaaa"), "aaaaa\\*aaaaaaaaaaaaaa");
}

} // namespace
} // namespace morvane
