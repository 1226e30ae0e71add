/*
 * Literal tool calls and results go through the subagent and orchestration rules, and the labels,
 * run states, reports and counts that come out are compared with what the cards should show. A
 * worker's reply is text inside the result, so most expectations rest on one step: whether that
 * text parses as an envelope, an object with "ok" or "denied". Failure, run state and report build
 * on that envelope together with the result's own error flag. The orchestration tests wrap the
 * same calls and results into transcript entries and check the totals over a group.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/OrchestrationRules.h"
#include "MorvaneAppRules/SubagentRules.h"
#include "MorvaneAppRules/ToolCallDisplay.h"
#include "MorvaneAppRules/TranscriptDisplay.h"

namespace morvane {
namespace {

// The input is parsed as JSON rather than stored as text, so a row can reach inputs that are not
// objects: "42" becomes a number, and "just text" with its inner quotes becomes a JSON string.
ToolCall callWith(std::string_view inputJSON, std::string name = "Agent") {
    return ToolCall{"call-1", std::move(name), JSONValue::parse(inputJSON)};
}

// The content is stored as given, not parsed. An envelope passed as a string therefore stays a
// string, and the rules under test have to parse it themselves. isError is the result's own flag,
// independent of any "ok" inside the content.
ToolResult resultWith(JSONValue content, bool isError = false) {
    return ToolResult{"call-1", std::move(content), isError};
}

// The keys are tried in the order task, description, prompt, and a value that is blank after
// trimming or not a string passes the turn on. With task 7 and description null, the prompt "Write
// tests" is taken. When no key gives words, or the input is not an object, the fixed label stands
// in.
TEST(SubagentRules, TaskLabelTakesTheFirstNonBlankStringOfTaskDescriptionAndPrompt) {
    struct Case {
        const char* input;
        const char* label;
    } cases[] = {
        {R"({"task":"  Fix the build \n","description":"other"})", "Fix the build"},
        {R"({"task":"   ","description":"\n Explore the repo\t"})", "Explore the repo"},
        {R"({"task":7,"description":null,"prompt":"Write tests"})", "Write tests"},
        {R"({"prompt":"   "})", "Subagent task"},
        {R"({"description":["not","a","string"]})", "Subagent task"},
        {R"([1,2,3])", "Subagent task"},
        {R"("just text")", "Subagent task"},
        {R"(null)", "Subagent task"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Subagent::taskLabel(callWith(c.input)), c.label) << c.input;
}

// Unlike the task label there is no fallback word here. The empty optional tells agentLabel to
// leave out the kind and its dash.
TEST(SubagentRules, TypeIsTheTrimmedSubagentTypeUnlessBlankOrNotAString) {
    EXPECT_EQ(Subagent::type(callWith(R"({"subagent_type":" Explore\n"})")), "Explore");
    EXPECT_EQ(Subagent::type(callWith(R"({"subagent_type":"   "})")), std::nullopt);
    EXPECT_EQ(Subagent::type(callWith(R"({"subagent_type":true})")), std::nullopt);
    EXPECT_EQ(Subagent::type(callWith(R"({})")), std::nullopt);
    EXPECT_EQ(Subagent::type(callWith(R"(42)")), std::nullopt);
}

// The worker envelope decides the run's failure and the worker's words; everything that is not
// an object with "ok" or "denied" has no envelope.
TEST(SubagentRules, TheWorkerEnvelopeDecidesFailureAndText) {
    // The three expectations are separate because they do not imply each other. {"denied":false}
    // is an envelope, yet it neither fails nor has words, and an "ok" that is not a boolean
    // behaves the same way. An empty workerText means a worker that succeeded without usable
    // output, while nullopt means there are no worker's words to take. A true "denied" outranks
    // "ok":true, and the words then come from "message" instead of "output".
    struct Case {
        const char* text;
        bool envelope;
        bool failed;
        std::optional<std::string> workerText;
    } cases[] = {
        {"not json at all", false, false, std::nullopt},
        {"[1,2]", false, false, std::nullopt},
        {R"("a string")", false, false, std::nullopt},
        {"{}", false, false, std::nullopt},
        {R"({"output":"only output"})", false, false, std::nullopt},
        {R"({"ok":true,"output":"All done"})", true, false, "All done"},
        {R"({"ok":true})", true, false, ""}, // a worker only started
        {R"({"ok":true,"output":12})", true, false, ""},
        {R"({"ok":false,"message":"Compiler crashed"})", true, true, "Compiler crashed"},
        {R"({"denied":true,"message":"Not allowed","ok":true,"output":"x"})", true, true, "Not allowed"},
        {R"({"denied":false,"ok":false,"message":"Broke"})", true, true, "Broke"},
        {R"({"denied":false})", true, false, std::nullopt},
        {R"({"ok":"yes","output":"x"})", true, false, std::nullopt},
        {R"({"denied":"true","message":"m"})", true, false, std::nullopt},
        {"{\"ok\":true,\"output\":\"\xff\xfe\"}", false, false, std::nullopt}, // not UTF-8: no parse
        {"{\"ok\": true, \"output\": \"a\"", false, false, std::nullopt},      // cut short
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Subagent::workerEnvelope(c.text).has_value(), c.envelope) << c.text;
        // The error flag stays false in these results, so a failure reported here can come from
        // nothing but the envelope.
        EXPECT_EQ(Subagent::workerFailed(resultWith(JSONValue(std::string(c.text)))), c.failed) << c.text;
        EXPECT_EQ(Subagent::workerText(c.text), c.workerText) << c.text;
    }
}

TEST(SubagentRules, TheEnvelopeIsReadFromTheResultsTextPartsToo) {
    // Neither part is valid JSON alone. Joined they read {"ok":false, then a line feed, then
    // "message":"x"}, so the failure is found only if the parts are put together before parsing.
    const JSONValue parts =
        JSONValue::array({JSONValue::object({{"type", "text"}, {"text", R"({"ok":false,)"}}),
                          JSONValue::object({{"type", "text"}, {"text", R"("message":"x"})"}})});
    // Two parts join with a line feed, which JSON allows between tokens.
    EXPECT_TRUE(Subagent::workerFailed(resultWith(parts)));
}

TEST(SubagentRules, RunStateAndReportFollowTheResult) {
    struct Case {
        std::optional<ToolResult> result;
        SubagentRunState state;
        std::optional<std::string> report;
    };
    // These two texts have names because the report can be the raw text itself: numberOutput is
    // both a row's input and its expected report.
    const std::string okJSON = R"({"ok":true,"output":"Report body"})";
    const std::string numberOutput = R"({"ok":true,"output":3})";
    // The report prefers the worker's words and falls back to the result's whole text when they
    // are missing or empty. {"ok":true} gives empty words, so the raw JSON is reported. Content
    // with no text at all, "" or null, gives no report but still counts as done. The error flag
    // changes the state to failed and leaves the report as it was.
    const Case cases[] = {
        {std::nullopt, SubagentRunState::running, std::nullopt},
        {resultWith(JSONValue(okJSON)), SubagentRunState::done, "Report body"},
        {resultWith(JSONValue(okJSON), true), SubagentRunState::failed, "Report body"}, // the flag wins
        {resultWith(JSONValue(R"({"ok":false,"message":"Gave up"})")), SubagentRunState::failed, "Gave up"},
        {resultWith(JSONValue(R"({"denied":true,"message":"Refused"})")), SubagentRunState::failed,
         "Refused"},
        {resultWith(JSONValue(R"({"denied":false})")), SubagentRunState::done, R"({"denied":false})"},
        {resultWith(JSONValue(numberOutput)), SubagentRunState::done, numberOutput},
        {resultWith(JSONValue("plain words")), SubagentRunState::done, "plain words"},
        {resultWith(JSONValue("plain words"), true), SubagentRunState::failed, "plain words"},
        {resultWith(JSONValue("")), SubagentRunState::done, std::nullopt},
        {resultWith(JSONValue(nullptr)), SubagentRunState::done, std::nullopt},
        {resultWith(JSONValue(R"({"ok":true})")), SubagentRunState::done, R"({"ok":true})"},
    };
    for (const Case& c : cases) {
        // A null pointer is how the rules are told that no result has arrived yet, which is the
        // running state. Otherwise the pointer refers into the row, which outlives the checks.
        const ToolResult* result = c.result ? &*c.result : nullptr;
        const std::string label = c.result ? TranscriptDisplay::resultText(c.result->content) : "no result";
        EXPECT_EQ(Subagent::runState(result), c.state) << label;
        EXPECT_EQ(Subagent::report(result), c.report) << label;
    }
}

// The second argument is the number of children. One child is enough to open the card while there
// is still no result, whereas a result without text is not, because the opened card would have
// nothing to show.
TEST(SubagentRules, ACardOpensOnlyOntoChildrenOrAResultWithText) {
    const ToolResult empty = resultWith(JSONValue(""));
    const ToolResult null = resultWith(JSONValue(nullptr));
    const ToolResult text = resultWith(JSONValue("words"));
    EXPECT_FALSE(Subagent::expandable(nullptr, 0));
    EXPECT_FALSE(Subagent::expandable(&empty, 0));
    EXPECT_FALSE(Subagent::expandable(&null, 0));
    EXPECT_TRUE(Subagent::expandable(&text, 0));
    EXPECT_TRUE(Subagent::expandable(nullptr, 1));
}

TEST(SubagentRules, TheStatesReadAsTheirWordsAndGlyphs) {
    EXPECT_EQ(subagentChipText(SubagentRunState::running), "Working");
    EXPECT_EQ(subagentChipText(SubagentRunState::done), "Done");
    EXPECT_EQ(subagentChipText(SubagentRunState::failed), "Failed");
    // A running subagent has no symbol name, so a caller has to handle the empty optional.
    EXPECT_EQ(subagentGlyphSymbol(SubagentRunState::running), std::nullopt);
    EXPECT_EQ(subagentGlyphSymbol(SubagentRunState::done), "checkmark.circle.fill");
    EXPECT_EQ(subagentGlyphSymbol(SubagentRunState::failed), "xmark.octagon.fill");
}

// shownCount limits the requested number to the total, and the label is worked out from what is
// left. With 95 steps and 80 shown, 15 remain, fewer than a full step of 40, so the control offers
// 15. A request for 120 of 95 lists 95.
TEST(SubagentRules, TheRevealControlCountsFortyAtATimeAndSaysTheSingular) {
    struct Case {
        std::size_t total, shown;
        std::size_t listed;
        const char* more;
        const char* remaining;
    } cases[] = {
        {95, 40, 40, "Show 40 more steps", "· 55 remaining"},
        {95, 80, 80, "Show 15 more steps", "· 15 remaining"},
        {41, 40, 40, "Show 1 more step", "· 1 remaining"},
        {95, 120, 95, nullptr, nullptr},
        {0, 40, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const std::size_t listed = RevealMore::shownCount(c.total, c.shown);
        EXPECT_EQ(listed, c.listed);
        // A null "more" marks rows with nothing left to reveal. They check that the whole list is
        // shown and skip the label, which is asked for only with a remainder above zero.
        if (!c.more) {
            EXPECT_EQ(listed, c.total);
            continue;
        }
        const RevealMore::Label label = RevealMore::label(c.total - listed, "step");
        EXPECT_EQ(label.more, c.more);
        EXPECT_EQ(label.remaining, c.remaining);
    }
    // The noun is passed in the singular and made plural by the rule. The offer is capped at 40
    // although 60 remain.
    EXPECT_EQ(RevealMore::label(60, "call").more, "Show 40 more calls");
}

// Names are matched with their case, so "task" is not taken for "Task".
TEST(SubagentRules, TheWorkerToolAndTheAgentsOwnToolsStartSubagents) {
    EXPECT_TRUE(Subagent::isSubagentTool("Task"));
    EXPECT_TRUE(Subagent::isSubagentTool("Agent"));
    EXPECT_TRUE(Subagent::isSubagentTool("mcp__morvane__morvane_subagent"));
    EXPECT_FALSE(Subagent::isSubagentTool("task"));
    EXPECT_FALSE(Subagent::isSubagentTool("Bash"));
}

// --- The orchestration card's head ---

TranscriptToolEntry entry(std::string input, std::optional<ToolResult> result = std::nullopt) {
    TranscriptToolEntry e;
    // The entry holds its call and result through shared pointers to const objects, so each is
    // copied into an allocation of its own. Without a result the pointer stays unset and finished
    // is false, which is how the summary recognises a subagent that is still running.
    e.call = std::make_shared<const ToolCall>(callWith(input, "Task"));
    if (result) e.result = std::make_shared<const ToolResult>(*result);
    e.finished = result.has_value();
    return e;
}

TEST(OrchestrationRules, OverallStateAndCountsFollowTheEntries) {
    const ToolResult done = resultWith(JSONValue(R"({"ok":true,"output":"fine"})"));
    const ToolResult failed = resultWith(JSONValue(R"({"ok":false,"message":"no"})"));
    // The envelope reports success but the flag reports an error, so this result must count as
    // failed in the group just as it does for one card.
    const ToolResult flagged = resultWith(JSONValue(R"({"ok":true})"), true);
    struct Case {
        std::vector<TranscriptToolEntry> entries;
        SubagentRunState overall;
        const char* countText;
    };
    // A failure outranks entries still running: one done, one failed and one open give failed
    // overall. The "done" count means entries with a result, failed ones included, hence 2 of 3
    // there. An empty group is done, since nothing is running or failed.
    const Case cases[] = {
        {{entry("{}"), entry("{}"), entry("{}")}, SubagentRunState::running, "3 subagents · 0 done"},
        {{entry("{}", done), entry("{}", failed), entry("{}")},
         SubagentRunState::failed,
         "3 subagents · 2 done"},
        {{entry("{}", done), entry("{}", done)}, SubagentRunState::done, "2 subagents · 2 done"},
        {{entry("{}", done), entry("{}", flagged)}, SubagentRunState::failed, "2 subagents · 2 done"},
        {{entry("{}")}, SubagentRunState::running, "1 subagents · 0 done"},
        {{}, SubagentRunState::done, "0 subagents · 0 done"},
    };
    for (const Case& c : cases) {
        const Orchestration::Summary summary = Orchestration::summary(c.entries);
        EXPECT_EQ(summary.overall, c.overall) << c.countText;
        EXPECT_EQ(Orchestration::countText(summary), c.countText);
    }
}

TEST(OrchestrationRules, AnAgentRowLabelPutsTheKindBeforeTheTask) {
    EXPECT_EQ(
        Orchestration::agentLabel(callWith(R"({"subagent_type":" Explore ","task":"  Map the code\n"})")),
        "Explore — Map the code");
    // The fallback task label is used behind a kind as well, so the row still has words on both
    // sides of the dash.
    EXPECT_EQ(Orchestration::agentLabel(callWith(R"({"subagent_type":"Plan"})")), "Plan — Subagent task");
    EXPECT_EQ(Orchestration::agentLabel(callWith(R"({"description":"Look around"})")), "Look around");
}

} // namespace
} // namespace morvane
