/*
 * Tests how routeTranscriptRow turns a transcript item and its chat context into a route: a kind,
 * a padding flag and a payload read through as<>(). The helpers build tool items from JSON text,
 * and the tables pair items with the route or payload expected for them. Tool calls are tried
 * against specialised cards first and fall back to the generic row, while groups become an
 * orchestration card or a plain group row.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneAppRules/TranscriptRowRoute.h"

namespace morvane {
namespace {

using RouteKind = TranscriptRouteKind;

// The id "c1" is the one result() uses, so a call and a result built apart still belong together.
// The input is JSON text, so "7" or "null" gives a call whose input is no object.
std::shared_ptr<const ToolCall> call(std::string name, std::string_view input) {
    return std::make_shared<const ToolCall>(ToolCall{"c1", std::move(name), JSONValue::parse(input)});
}

std::shared_ptr<const ToolResult> result(JSONValue content, bool isError = false) {
    return std::make_shared<const ToolResult>(ToolResult{"c1", std::move(content), isError});
}

TranscriptItem tool(std::shared_ptr<const ToolCall> c, std::shared_ptr<const ToolResult> r = nullptr,
                    bool finished = false) {
    return TranscriptItem::Tool{"tool-c1", std::move(c), std::move(r), finished, {}};
}

// The two paths differ so that a card that mixed up worktree and project would be noticed.
const TranscriptRowContext context{.worktreePath = std::string("/work/tree"),
                                   .projectRoot = std::string("/work/project"),
                                   .hasOnSkip = true};

// The answer is recovered from the text of the result: answered below holds "Which colour?"="Red",
// which repeats this question word for word and gives the selection {"Which colour?", {"Red"}}.
constexpr std::string_view questionInput =
    R"({"questions":[{"question":"Which colour?","options":[{"label":"Red"},{"label":"Blue"}]}]})";
const std::string answered =
    R"(User has answered your questions: "Which colour?"="Red". You can now continue.)";

TEST(TranscriptRowRoute, EachItemCaseHasItsViewAndOnlyTheAnswerGoesUnpadded) {
    auto event = std::make_shared<const AgentEvent>();
    // items and kinds run in parallel, so an entry added to one needs its partner at the same
    // index in the other.
    const TranscriptItem items[] = {
        TranscriptItem::event(event),
        TranscriptItem::Assistant{"m1", "# Half an answer", true},
        TranscriptItem::Thinking{"m2", "hmm", false},
        TranscriptItem::ThinkingTokens{"thinktok-1", 1200, 250, 3.5},
    };
    const RouteKind kinds[] = {RouteKind::event, RouteKind::assistant, RouteKind::thinking,
                               RouteKind::thinkingTokens};
    for (std::size_t i = 0; i < std::size(items); ++i) {
        const TranscriptRowRoute route = routeTranscriptRow(items[i], context);
        EXPECT_EQ(route.kind(), kinds[i]);
        EXPECT_EQ(route.padded(), kinds[i] != RouteKind::assistant);
    }
    const TranscriptRowRoute answer = routeTranscriptRow(items[1], context);
    EXPECT_EQ(answer.as<RowRoute::AssistantAnswer>()->text, "# Half an answer"); // drawn while partial
    // The route is named because as<>() points into it; a pointer kept from a temporary route
    // would dangle after the statement.
    const TranscriptRowRoute tokenRoute = routeTranscriptRow(items[3], context);
    const auto* tokens = tokenRoute.as<RowRoute::ThinkingTokensLabel>();
    EXPECT_EQ(tokens->totalTokens, 1200);
    EXPECT_EQ(tokens->deltaTokens, 250);
    EXPECT_EQ(RowRoute::ThinkingTokensLabel::symbol, "brain");
}

// Each card's test falls through to the next when its input cannot be read, down to the
// generic tool call row.
TEST(TranscriptRowRoute, ToolCallsGoToTheFirstCardThatCanReadThem) {
    const std::string hostExec = "mcp__morvane__host_exec";
    struct Case {
        const char* label;
        TranscriptItem item;
        RouteKind kind;
    };
    // A question needs readable questions, a result that is no error and an answer marked in its
    // text; losing one of these gives the generic row. A plan needs more than whitespace, and a
    // shell command must be a string. Subagent tools go by name, whatever the input: "Agent" with
    // 7 still gets its card.
    const Case cases[] = {
        {"answered question", tool(call("AskUserQuestion", questionInput), result(answered), true),
         RouteKind::answeredQuestion},
        {"question, error result", tool(call("AskUserQuestion", questionInput), result(answered, true), true),
         RouteKind::toolCall},
        {"question, result without markers",
         tool(call("AskUserQuestion", questionInput), result("No answer recorded"), true),
         RouteKind::toolCall},
        {"question, no result", tool(call("AskUserQuestion", questionInput)), RouteKind::toolCall},
        {"question, input of another shape",
         tool(call("AskUserQuestion", R"({"questions":"x"})"), result(answered)), RouteKind::toolCall},
        {"plan", tool(call("ExitPlanMode", R"({"plan":"1. Do it"})")), RouteKind::plan},
        {"blank plan", tool(call("ExitPlanMode", R"({"plan":"  \n"})")), RouteKind::toolCall},
        {"plan, array input", tool(call("ExitPlanMode", "[]")), RouteKind::toolCall},
        {"git commit", tool(call("Bash", R"({"command":"git commit -m \"Subject\" -m \"- body\""})")),
         RouteKind::gitCommit},
        {"git status", tool(call("Bash", R"({"command":"git status"})")), RouteKind::toolCall},
        {"ls", tool(call("Bash", R"({"command":"ls"})")), RouteKind::toolCall},
        {"command not a string", tool(call("Bash", R"({"command":["git","commit"]})")), RouteKind::toolCall},
        {"commit under another tool", tool(call("Shell", R"({"command":"git commit -m x"})")),
         RouteKind::toolCall},
        {"host exec", tool(call(hostExec, R"({"command":"echo $HOME"})")), RouteKind::hostExec},
        {"host exec, empty command", tool(call(hostExec, R"({"command":""})")), RouteKind::toolCall},
        {"host exec, no command", tool(call(hostExec, "null")), RouteKind::toolCall},
        {"Task", tool(call("Task", "{}")), RouteKind::subagent},
        {"Agent", tool(call("Agent", "7")), RouteKind::subagent},
        {"worker", tool(call("mcp__morvane__morvane_subagent", R"({"task":"t"})")), RouteKind::subagent},
        {"other", tool(call("Read", R"({"file_path":"a"})")), RouteKind::toolCall},
    };
    for (const Case& c : cases) {
        const TranscriptRowRoute route = routeTranscriptRow(c.item, context);
        EXPECT_EQ(route.kind(), c.kind) << c.label;
        EXPECT_TRUE(route.padded()) << c.label;
    }
}

TEST(TranscriptRowRoute, TheCardsGetTheirInputs) {
    const TranscriptItem question = tool(call("AskUserQuestion", questionInput), result(answered), true);
    const TranscriptRowRoute questionRoute = routeTranscriptRow(question, context);
    const auto* card = questionRoute.as<RowRoute::AnsweredQuestionCard>();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->questions.size(), 1u);
    EXPECT_EQ(card->answers, (AskUserQuestion::Selections{{"Which colour?", {"Red"}}}));

    const TranscriptItem commit =
        tool(call("Bash", R"({"command":"git commit -m Subject"})"), result("[main 1a2b] Subject"), true);
    const TranscriptRowRoute commitRoute = routeTranscriptRow(commit, context);
    const auto* git = commitRoute.as<RowRoute::GitCommitCard>();
    ASSERT_NE(git, nullptr);
    EXPECT_EQ(git->command, "git commit -m Subject");
    EXPECT_EQ(git->block.commit->subject, "Subject");
    EXPECT_EQ(git->output, "[main 1a2b] Subject");
    // An empty result text counts as no output: "" becomes nullopt, not an empty string. The
    // temporary route lives until the end of the statement, long enough to read output through the
    // pointer.
    const TranscriptItem quietCommit =
        tool(call("Bash", R"({"command":"git commit -m S"})"), result(""), true);
    EXPECT_EQ(routeTranscriptRow(quietCommit, context).as<RowRoute::GitCommitCard>()->output, std::nullopt);

    // The plan card needs no result, and its markdown is the plan text alone, without
    // planFilePath.
    const TranscriptItem plan = tool(call("ExitPlanMode", R"({"plan":"Step one","planFilePath":"/p.md"})"));
    EXPECT_EQ(routeTranscriptRow(plan, context).as<RowRoute::PlanCard>()->plan.markdown, "Step one");

    const TranscriptItem generic = tool(call("Read", "{}"));
    const TranscriptRowRoute genericRoute = routeTranscriptRow(generic, context);
    const auto* row = genericRoute.as<RowRoute::ToolCallRow>();
    EXPECT_EQ(row->worktreeRoot, "/work/tree");
    // The row's tool must be the Tool held inside generic, so the item stays in a named local that
    // outlives the route.
    EXPECT_EQ(row->tool, generic.as<TranscriptItem::Tool>());
}

TEST(TranscriptRowRoute, TheHostCardReadsItsDirectoryOutputAndErrorFlag) {
    const std::string name = "mcp__morvane__host_exec";
    struct Case {
        const char* label;
        const char* input;
        std::shared_ptr<const ToolResult> result;
        std::optional<std::string> cwd;
        std::optional<std::string> output;
        bool isError;
    };
    // Expected output for a call the user stopped. Its result is an error with leading spaces and
    // a bracketed marker; the card shows this note in place of that text, and isError turns from
    // true to false.
    const std::string note = "Interrupted — the run was stopped while this call was in flight.";
    // A cwd in the input wins when it is a string, otherwise the worktree path stands in: "/tmp"
    // stays, while 3 gives "/work/tree". Ordinary result text passes through unchanged, also for
    // an error, and empty text becomes nullopt.
    const Case cases[] = {
        {"no result", R"({"command":"ls"})", nullptr, "/work/tree", std::nullopt, false},
        {"own cwd", R"({"command":"ls","cwd":"/tmp"})", result("a\nb"), "/tmp", "a\nb", false},
        {"cwd not a string", R"({"command":"ls","cwd":3})", result("x"), "/work/tree", "x", false},
        {"empty output", R"({"command":"ls"})", result(""), "/work/tree", std::nullopt, false},
        {"error", R"({"command":"ls"})", result("denied", true), "/work/tree", "denied", true},
        {"stopped by the user", R"({"command":"ls"})",
         result("  [Request interrupted by user for tool use]", true), "/work/tree", note, false},
    };
    for (const Case& c : cases) {
        const TranscriptItem item = tool(call(name, c.input), c.result, c.result != nullptr);
        const TranscriptRowRoute route = routeTranscriptRow(item, context);
        const auto* card = route.as<RowRoute::HostExecCard>();
        ASSERT_NE(card, nullptr) << c.label;
        EXPECT_EQ(card->workingDirectory, c.cwd) << c.label;
        EXPECT_EQ(card->output, c.output) << c.label;
        EXPECT_EQ(card->isError, c.isError) << c.label;
        EXPECT_EQ(card->projectRoot, "/work/project");
        EXPECT_EQ(card->worktreeRoot, "/work/tree");
    }
    // Without an open chat there is neither a fallback directory nor roots.
    const TranscriptItem item = tool(call(name, R"({"command":"ls"})"));
    const TranscriptRowRoute route = routeTranscriptRow(item, TranscriptRowContext{});
    const auto* card = route.as<RowRoute::HostExecCard>();
    EXPECT_EQ(card->workingDirectory, std::nullopt);
    EXPECT_EQ(card->projectRoot, std::nullopt);
    EXPECT_EQ(card->worktreeRoot, std::nullopt);
}

// Three conditions have to hold at once: a skippable tool name, finished false and hasOnSkip true.
// The host command meets them in the first case, then loses skipping once when finished and once
// without the action; Bash fails by its name.
TEST(TranscriptRowRoute, OnlyAnUnfinishedSkippableCallWithAHostsSkipActionCanBeSkipped) {
    struct Case {
        const char* name;
        bool finished;
        bool hasOnSkip;
        bool skippable;
    } cases[] = {
        {"mcp__morvane__host_exec", false, true, true},     {"mcp__morvane__host_exec", true, true, false},
        {"mcp__morvane__host_exec", false, false, false},   {"mcp__morvane__mac_vm_exec", false, true, true},
        {"mcp__morvane__linux_vm_exec", true, true, false}, {"Bash", false, true, false},
    };
    for (const Case& c : cases) {
        TranscriptRowContext ctx = context;
        ctx.hasOnSkip = c.hasOnSkip;
        const TranscriptItem item = tool(call(c.name, R"({"command":"sleep 100"})"), nullptr, c.finished);
        const TranscriptRowRoute route = routeTranscriptRow(item, ctx);
        // The host command gets its own card and the other tools here the generic row, and both
        // carry skippable. as<>() gives null for a kind the route does not hold, which picks the
        // branch.
        const bool skippable = route.as<RowRoute::HostExecCard>()
                                   ? route.as<RowRoute::HostExecCard>()->skippable
                                   : route.as<RowRoute::ToolCallRow>()->skippable;
        EXPECT_EQ(skippable, c.skippable)
            << c.name << " finished " << c.finished << " onSkip " << c.hasOnSkip;
    }
}

TEST(TranscriptRowRoute, AGroupOfSubagentCallsOnlyIsAnOrchestrationCard) {
    auto group = [](std::initializer_list<const char*> names) {
        TranscriptItem::ToolGroup g{"toolgroup-1", 99, {}};
        for (const char* name : names)
            g.calls.push_back({call(name, "{}"), nullptr, false, {}});
        return TranscriptItem(g);
    };
    struct Case {
        TranscriptItem item;
        RouteKind kind;
    };
    // One other tool is enough to lose the orchestration card, wherever it stands: Bash comes last
    // in the third case, Read first in the fourth. The empty group counts as orchestration,
    // because no call in it breaks the condition.
    const Case cases[] = {
        {group({"Task", "Agent"}), RouteKind::orchestration},
        {group({"Task", "mcp__morvane__morvane_subagent"}), RouteKind::orchestration},
        {group({"Task", "Agent", "Bash"}), RouteKind::toolGroup},
        {group({"Read", "Task"}), RouteKind::toolGroup},
        {group({}), RouteKind::orchestration},
    };
    for (const Case& c : cases)
        EXPECT_EQ(routeTranscriptRow(c.item, context).kind(), c.kind);
    // The plain row keeps the whole group: both calls stay in entries, the subagent one included,
    // and the signature 99 set by the helper comes through unchanged.
    const TranscriptItem mixed = group({"Task", "Bash"});
    const TranscriptRowRoute mixedRoute = routeTranscriptRow(mixed, context);
    const auto* row = mixedRoute.as<RowRoute::ToolGroupRow>();
    EXPECT_EQ(row->signature, 99);
    EXPECT_EQ(row->entries.size(), 2u);
}

} // namespace
} // namespace morvane
