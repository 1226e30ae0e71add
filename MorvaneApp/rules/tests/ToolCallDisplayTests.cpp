/*
 * Checks how a tool call appears in the transcript: its icon, label and detail, the body of its
 * result, its summary line, its lock lines and its skip button. Most tests feed hand-built calls
 * and JSON inputs to the display functions. The summary tests add a fake line store that records
 * each lookup, so they can check both which header is chosen and whether the store was consulted.
 * A header may be a stored summary, a search sentence or the plain label with its detail.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MorvaneAppRules/LockLines.h"
#include "MorvaneAppRules/SkipToolCall.h"
#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "TranscriptTestItems.h"

namespace morvane {
namespace {

using namespace ToolCallDisplay;
using testing::toolCall;

// The working root handed to the detail functions; paths below it are shown relative to it.
const std::optional<std::string> root = std::string("/work/tree");

// Builds an input object with a single member, which is as much as most rows need.
JSONValue input(std::string_view key, JSONValue value) {
    JSONObject o;
    o.set(std::string(key), std::move(value));
    return JSONValue(std::move(o));
}

TEST(ToolCallDisplayIcon, ComesFromTheExactToolName) {
    struct Case {
        const char* name;
        const char* icon;
    };
    // The last two rows reach the fallback icon: "bash" in lower case is not "Bash", and an empty
    // name matches nothing. "Agent" and the subagent tool share one icon.
    for (const Case& c : std::vector<Case>{{"Bash", "terminal"},
                                           {"Read", "doc.text"},
                                           {"MultiEdit", "pencil"},
                                           {"NotebookEdit", "pencil"},
                                           {"Glob", "magnifyingglass"},
                                           {"Agent", "person.2"},
                                           {"mcp__morvane__morvane_subagent", "person.2"},
                                           {"WebSearch", "globe"},
                                           {"TaskUpdate", "checklist"},
                                           {"ExitPlanMode", "list.bullet.clipboard"},
                                           {"mcp__morvane__host_exec", "desktopcomputer"},
                                           {"bash", "wrench.and.screwdriver"},
                                           {"", "wrench.and.screwdriver"}})
        EXPECT_EQ(toolIcon(c.name), c.icon) << c.name;
}

TEST(ToolCallDisplayDetail, ReadsTheNamedMemberOrFallsBackToTheInputsJSON) {
    // Long enough that the JSON text of the input exceeds the 160 characters at which the fallback
    // is cut.
    const std::string longCommand(300, 'x');
    // The command member exists but holds an array, so it cannot be used as text and the detail
    // has to come from the JSON.
    const JSONValue arrayCommand =
        input("command", JSONValue::array({JSONValue("/work/tree/a"), JSONValue(longCommand)}));
    struct Case {
        const char* what;
        ToolCall call;
        std::optional<std::string> detail;
    };
    // An empty text and no detail are different results: an empty pattern gives "", an empty or
    // null input gives no value. In the row with the array command, the opening {"command":["
    // takes 13 characters and "/work/tree/" 11, hence replace(13, 11, ""). Because the cut comes
    // first, the result has 149 characters and is not filled up to 160 again.
    const std::vector<Case> cases = {
        {"command", toolCall("Bash", input("command", "make -C /work/tree/src")), "make -C src"},
        {"path inside the root", toolCall("Read", input("file_path", "/work/tree/src/main.cpp")),
         "src/main.cpp"},
        {"path outside the root", toolCall("Write", input("file_path", "/etc/hosts")), "hosts"},
        {"notebook path", toolCall("NotebookEdit", input("notebook_path", "/work/tree/n.ipynb")), "n.ipynb"},
        {"url", toolCall("WebFetch", input("url", "https://example.org/x")), "https://example.org/x"},
        {"description", toolCall("Task", input("description", "Find the bug")), "Find the bug"},
        {"orchestration task", toolCall("mcp__morvane__morvane_subagent", input("task", "Port it")),
         "Port it"},
        {"host command", toolCall("mcp__morvane__host_exec", input("command", "ls")), "ls"},
        {"empty pattern is there and empty", toolCall("Grep", input("pattern", "")), ""},
        {"empty input object", toolCall("Mystery", JSONValue::object({})), std::nullopt},
        {"null input", toolCall("Mystery", JSONValue()), std::nullopt},
        {"names compare with their case", toolCall("bash", input("command", "ls")), R"({"command":"ls"})"},
        {"no entry in the detail table", toolCall("TodoWrite", input("todos", JSONValue::array({}))),
         R"({"todos":[]})"},
        // The fallback is cut to 160 characters, then the root is taken out of it.
        {"command that is no string", toolCall("Bash", arrayCommand),
         text::prefixCharacters(R"({"command":[")"
                                "/work/tree/a\",\"" +
                                    longCommand,
                                160)
             .replace(13, 11, "")},
        {"key missing", toolCall("Read", input("path", "/work/tree/a")), R"({"path":"a"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toolDetail(c.call, root), c.detail) << c.what;

    // Without a root a path shows as its last component and texts stay as written.
    EXPECT_EQ(toolDetail(toolCall("Read", input("file_path", "/work/tree/src/main.cpp")), std::nullopt),
              "main.cpp");
    // An empty root counts as no root, so the command keeps its full path.
    EXPECT_EQ(toolDetail(toolCall("Bash", input("command", "cat /work/tree/a")), std::string()),
              "cat /work/tree/a");
}

TEST(ToolCallDisplayDetail, TheSystemsSandboxToolsShowTheirOwnLabelIconAndDetail) {
    // The detail joins the operation and the command, and the root is taken out of the command
    // here as well.
    const ToolCall exec = toolCall("mcp__morvane__linux_container",
                                   JSONValue::object({{"op", "exec"}, {"command", "ls /work/tree/src"}}));
    EXPECT_EQ(toolLabel(exec.name), "Linux container");
    // The expected icon is read from the sandbox table, so this checks that the general function
    // defers to it. If the table had no icon, value() would throw and fail the test.
    EXPECT_EQ(toolIcon(exec.name), SandboxToolDisplay::icon(exec.name).value());
    EXPECT_EQ(toolDetail(exec, root), "exec \u2014 $ ls src");
    // A sandbox call whose input names nothing falls back to its JSON, and an empty one to none.
    EXPECT_EQ(toolDetail(toolCall("mcp__morvane__linux_container", JSONValue::object({{"x", 1}})), root),
              R"({"x":1})");
    EXPECT_EQ(toolDetail(toolCall("mcp__morvane__linux_container", JSONValue::object({})), root),
              std::nullopt);
}

TEST(ToolCallDisplayResult, HasTextUnlessItIsEmptyOrNull) {
    // Makes one text part of a result's content array, in the shape that the array rows below use.
    const auto part = [](JSONValue text) {
        return JSONValue::object({{"type", "text"}, {"text", std::move(text)}});
    };
    const auto image = JSONValue::object({{"type", "image"}});
    struct Case {
        const char* what;
        JSONValue content;
        bool hasText;
    };
    // The array rows are the subtle ones. A single empty text part counts as empty even beside an
    // image, but two empty parts, an empty array or an image alone count as having text. Zero and
    // false are values like any other and count too.
    for (const Case& c : std::vector<Case>{
             {"empty string", JSONValue(""), false},
             {"string", JSONValue("x"), true},
             {"null", JSONValue(), false},
             {"one empty text part", JSONValue::array({part(""), image}), false},
             {"empty array", JSONValue::array({}), true},
             {"two empty text parts", JSONValue::array({part(""), part("")}), true},
             {"images only", JSONValue::array({image}), true},
             {"number", JSONValue(0), true},
             {"false", JSONValue(false), true},
         })
        EXPECT_EQ(resultHasText(c.content), c.hasText) << c.what;
}

TEST(ToolCallDisplayResult, AnErrorWithoutTextStillOpens) {
    // Results are passed by pointer, since a call may not have one; the null pointer further down
    // gives no output.
    const ToolResult emptyOK{.toolCallID = "c", .content = JSONValue("")};
    EXPECT_FALSE(hasOutput(&emptyOK));
    EXPECT_EQ(outputText(&emptyOK), std::nullopt);

    // The error flag alone makes the row openable, and the text is then "" where a successful
    // result has none.
    const ToolResult emptyError{.toolCallID = "c", .content = JSONValue(""), .isError = true};
    EXPECT_TRUE(hasOutput(&emptyError));
    EXPECT_EQ(outputText(&emptyError), "");
    EXPECT_EQ(resultBody("", true).icon, "exclamationmark.triangle.fill");

    EXPECT_FALSE(hasOutput(nullptr));
    const ToolResult null{.toolCallID = "c", .content = JSONValue()};
    EXPECT_FALSE(hasOutput(&null));
}

TEST(ToolCallDisplayResult, BodyStylesByCancellationErrorAndFence) {
    struct Case {
        const char* what;
        std::string text;
        bool isError;
        ResultBody body;
    };
    // The same fenced text is used with and without the error flag, so those two rows differ in
    // nothing else.
    const std::string fenced = "Output:\n```\nls\n```";
    const std::string interrupted = "[Request interrupted by user for tool use]";
    const std::string note(TranscriptDisplay::interruptedNote);
    // The bodies are filled by position, so their values must keep the order of the struct's
    // fields. An error turns off the fence flag that the same text has on success. The
    // interruption text wins over the error flag: the note replaces it and the error styling stays
    // off.
    for (const Case& c : std::vector<Case>{
             {"plain", "done", false, {"done", 0, false, false, false, "arrow.turn.down.right"}},
             {"fenced", fenced, false, {fenced, 0, false, false, true, "arrow.turn.down.right"}},
             {"fenced error", fenced, true, {fenced, 0, false, true, false, "exclamationmark.triangle.fill"}},
             {"interrupted error", interrupted, true, {note, 0, true, false, false, "stop.circle"}},
         })
        EXPECT_EQ(resultBody(c.text, c.isError), c.body) << c.what;

    // Ten characters over the limit: 100010 gives 100000 kept and 10 reported as elided.
    const ResultBody big = resultBody(std::string(100010, 'y'), false);
    EXPECT_EQ(big.text.size(), 100000u);
    EXPECT_EQ(big.elided, 10);
}

// The store's lines, and which were asked for.
struct RecordingLines final : SummaryLineSource {
    std::map<std::string, std::string> bash;
    std::map<std::int64_t, std::vector<std::string>> families;
    // Mutable because the lookups are const in the interface but still have to leave a record.
    mutable std::vector<std::string> asked;

    // The request is noted before the search, so a lookup that finds nothing is recorded as well.
    std::optional<std::string> bashBlockLine(const std::string& id) const override {
        asked.push_back("bash:" + id);
        if (auto found = bash.find(id); found != bash.end()) return found->second;
        return std::nullopt;
    }
    // Families are found by signature, but the record says only that one was asked for.
    std::optional<std::vector<std::string>> toolFamilyLines(std::int64_t signature) const override {
        asked.push_back("family");
        if (auto found = families.find(signature); found != families.end()) return found->second;
        return std::nullopt;
    }
};

TEST(ToolCallDisplaySummary, ABashCallTakesItsBlockLineOrWaitsForIt) {
    // The third argument is the call's identifier, under which the store keeps its line.
    const ToolCall bash = toolCall("Bash", input("command", "make"), "b1");
    RecordingLines lines;
    const TranscriptDisplay::Settings on;
    // No line is stored yet, so the header shows a pending "Ran"; storing one under b1 turns the
    // same query into a ready line.
    EXPECT_EQ(aiSummaryLine(bash, {}, on, lines), SummaryLine::pending("Ran"));
    lines.bash["b1"] = "Built the **app**";
    EXPECT_EQ(aiSummaryLine(bash, {}, on, lines), SummaryLine::ready("Built the **app**"));
    EXPECT_EQ(headerText(bash, {}, on, lines, root),
              (HeaderText{HeaderText::Kind::summary, "Built the **app**", std::nullopt}));

    // Off, in a group or in a subagent's stream, the label and detail show; the store is not asked.
    lines.asked.clear();
    const HeaderText label{HeaderText::Kind::label, "Bash", "make"};
    TranscriptDisplay::Settings off;
    off.summarizeToolCalls = false;
    EXPECT_EQ(headerText(bash, {}, off, lines, root), label);
    EXPECT_EQ(headerText(bash, {.inGroup = true}, on, lines, root), label);
    EXPECT_EQ(headerText(bash, {.inSubagent = true}, on, lines, root), label);
    // The record was emptied just before these three headers, so a single lookup by any of them
    // would show here.
    EXPECT_TRUE(lines.asked.empty());
}

TEST(ToolCallDisplaySummary, OtherSingleCallsNeverGetAModelLine) {
    RecordingLines lines;
    TranscriptDisplay::Settings all;
    // The widest scope is set on purpose: even then a single call that is not Bash gets no stored
    // line.
    all.toolSummaryScope = ToolSummaryScope::all;
    const ToolCall read = toolCall("Read", input("file_path", "/work/tree/a.txt"));
    const ToolCall write = toolCall("Write", input("file_path", "/work/tree/a.txt"));
    // The signature function takes a span of shared pointers, so the lone call is wrapped to form
    // a group of one.
    const std::shared_ptr<const ToolCall> shared = std::make_shared<ToolCall>(write);
    // Plants a line under the signature of the Write call itself. Without it the missing summary
    // could simply mean that the store had nothing to give.
    lines.families[TranscriptProjection::toolGroupSignature(std::span(&shared, 1))] = {"Wrote a.txt"};
    for (const ToolCall& call : {read, write}) {
        EXPECT_EQ(aiSummaryLine(call, {}, all, lines), std::nullopt) << call.name;
        EXPECT_EQ(aiSummaryLine(call, {}, TranscriptDisplay::Settings{}, lines), std::nullopt) << call.name;
    }
    EXPECT_EQ(headerText(read, {}, all, lines, root), (HeaderText{HeaderText::Kind::label, "Read", "a.txt"}));
}

TEST(ToolCallDisplaySummary, AGrepCallReadsAsASentenceOutsideAGroup) {
    RecordingLines lines;
    // The sentence is built from the call and not fetched from the store, so it has to appear with
    // summaries switched off.
    TranscriptDisplay::Settings off;
    off.summarizeToolCalls = false;
    const ToolCall grep = toolCall("Grep", input("pattern", "TODO|FIXME"));
    const std::optional<std::string> sentence = searchSummary(grep, false, root);
    ASSERT_TRUE(sentence);
    // Checks only that the text ends like a sentence and mentions the pattern, which leaves the
    // exact wording free to change.
    EXPECT_TRUE(sentence->ends_with(".") || sentence->ends_with("?") || sentence->ends_with("!") ||
                sentence->ends_with("\u2026"))
        << *sentence;
    EXPECT_NE(sentence->find("TODO"), std::string::npos) << *sentence;
    EXPECT_EQ(headerText(grep, {}, off, lines, root),
              (HeaderText{HeaderText::Kind::search, *sentence, std::nullopt}));
    // Unlike a Bash summary, the search sentence stays in a subagent's stream; only being in a
    // group brings back the label.
    EXPECT_EQ(headerText(grep, {.inSubagent = true}, off, lines, root).kind, HeaderText::Kind::search);
    EXPECT_EQ(headerText(grep, {.inGroup = true}, off, lines, root),
              (HeaderText{HeaderText::Kind::label, "Grep", "TODO|FIXME"}));
    // Glob has a pattern too, but gets no sentence.
    EXPECT_EQ(searchSummary(toolCall("Glob", input("pattern", "*.cpp")), false, root), std::nullopt);
}

TEST(LockLineStyle, NamesTheStateAndAShortPathList) {
    using State = NoteLock::State;
    struct Case {
        NoteLock lock;
        const char* text;
    };
    // At most two paths are named and the rest are counted: five paths give "a, b +3 more". An
    // empty list reads "no files".
    for (const Case& c : std::vector<Case>{
             {{State::waiting, {}}, "Waiting for lock \u00b7 no files"},
             {{State::acquired, {"a"}}, "Locked \u00b7 a"},
             {{State::released, {"a", "b"}}, "Lock released \u00b7 a, b"},
             {{State::acquired, {"a", "b", "c"}}, "Locked \u00b7 a, b +1 more"},
             {{State::acquired, {"a", "b", "c", "d", "e"}}, "Locked \u00b7 a, b +3 more"},
         })
        EXPECT_EQ(LockLineStyle::text(c.lock), c.text);
    EXPECT_EQ(LockLineStyle::symbol(State::waiting), "hourglass");
    EXPECT_EQ(LockLineStyle::symbol(State::released), "lock.open");
}

TEST(LockLineStyle, ACallShowsItsOwnLinesWhileTheSettingIsOn) {
    // Lines are kept by the identifier of the call that caused them, here two states of one lock
    // for c1. An unknown identifier gives an empty list.
    const LockLinesByToolCall locks = {
        {"c1", {{NoteLock::State::waiting, {"a"}}, {NoteLock::State::acquired, {"a"}}}}};
    EXPECT_EQ(LockLineStyle::linesFor(locks, "c1", true).size(), 2u);
    EXPECT_TRUE(LockLineStyle::linesFor(locks, "c1", false).empty());
    EXPECT_TRUE(LockLineStyle::linesFor(locks, "c2", true).empty());
}

TEST(SkipToolCall, IsOfferedForRunningCallsOfSkippableToolsAndRunsOnce) {
    EXPECT_TRUE(SkipToolCall::offered("mcp__morvane__host_exec", false));
    EXPECT_TRUE(SkipToolCall::offered("mcp__morvane__linux_vm_exec", false));
    // The same tool as above: with the second argument true the offer is withdrawn, although the
    // tool can be skipped.
    EXPECT_FALSE(SkipToolCall::offered("mcp__morvane__host_exec", true));
    EXPECT_FALSE(SkipToolCall::offered("Bash", false));

    SkipToolCall::ButtonState state;
    EXPECT_EQ(state.title(), "Skip");
    // Only the first press answers true, so a caller that acts on that answer sends one skip
    // however often the button is pressed. The state does not go back, and the title follows it.
    EXPECT_TRUE(state.press());
    EXPECT_FALSE(state.press());
    EXPECT_TRUE(state.skipped());
    EXPECT_EQ(state.title(), "Skipping\u2026");
}

} // namespace
} // namespace morvane
