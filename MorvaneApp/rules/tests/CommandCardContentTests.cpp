/*
 * Pins the plain values that the command, git and plan cards are drawn from: step rows, icon
 * colours, disclosed commands, output previews and plan text. Several tests build a Block by hand,
 * so a failure there points at the mapping from block to card. Others start from a command line or
 * a tool call and so cover the parsing in front of that mapping too. For the command, output,
 * commit subject and commit body, an empty string going in is expected to come out as nullopt, so
 * presence alone can decide what a card draws.
 */
#include <gtest/gtest.h>

#include "MorvaneAppRules/CommandCardContent.h"
#include "MorvaneAppRules/PlanCardContent.h"

namespace morvane {
namespace {

using ShellStep = ShellCommandSummary::Block::Step;
using GitStep = GitCommandSummary::Block::Step;

// The raw command travels beside the block and is not rebuilt from its steps, which is why it is
// passed as an argument of its own.
TEST(CommandStepsCard, DestructiveStepsStandOutAndTheCommandIsDisclosedOnlyWhenThereIsOne) {
    const ShellCommandSummary::Block block{{
        {0, "Commit", "checkmark.seal", false},
        {1, "Delete build", "trash", true},
    }};
    const auto content = CommandStepsContent::content(block, std::string("git commit -m x && rm -rf build"));
    using Colour = CommandStepsContent::IconColour;
    // One flag on the step drives two fields of the row: true on "Delete build" gives both the
    // attention colour and emphasis, false on "Commit" gives the card colour and none. Rows are
    // compared whole, so id, title and symbol must pass through unchanged.
    EXPECT_EQ(content.rows, (std::vector<CommandStepsContent::Row>{
                                {0, "Commit", "checkmark.seal", Colour::card, false},
                                {1, "Delete build", "trash", Colour::attention, true},
                            }));
    EXPECT_EQ(content.disclosedCommand, "git commit -m x && rm -rf build");

    // A missing command and an empty one must end alike; otherwise the card would offer a
    // disclosure with nothing inside.
    for (const auto& raw : {std::optional<std::string>{}, std::optional<std::string>{""}})
        EXPECT_EQ(CommandStepsContent::content(block, raw).disclosedCommand, std::nullopt);
    EXPECT_TRUE(CommandStepsContent::content({}, std::nullopt).rows.empty())
        << "an empty block is just the chrome";
}

TEST(CommandStepsCard, AnApprovalIsExplainedForTwoStepsOrOneDestructiveStep) {
    struct Case {
        std::vector<ShellStep> steps;
        bool shown;
    };
    // Steps are counted, not told apart by title: two identical "Push" steps reach the threshold
    // of two. A single step gets there through its destructive flag alone, so "Push" stays hidden
    // while "Delete x" is shown.
    const Case cases[] = {
        {{}, false},
        {{{0, "Push", "arrow.up", false}}, false},
        {{{0, "Delete x", "trash", true}}, true},
        {{{0, "Push", "arrow.up", false}, {1, "Push", "arrow.up", false}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandStepsContent::worthShowing({c.steps}), c.shown) << c.steps.size();
}

TEST(CommandStepsCard, RealCommandLinesReachTheCardThroughTheSummary) {
    // The line splits at each && into three steps, so the rm part lands at index 2 and brings the
    // destructive flag with it. The parser returns an optional, hence the assertion before it is
    // dereferenced.
    const auto block = ShellCommandSummary::block("git add -A && git commit -m 'Ship' && rm -rf dist");
    ASSERT_TRUE(block);
    const auto content = CommandStepsContent::content(*block, std::nullopt);
    // Stops the test here on a wrong count, since the checks below index up to rows[2].
    ASSERT_EQ(content.rows.size(), 3u);
    EXPECT_FALSE(content.rows[0].emphasised);
    EXPECT_TRUE(content.rows[2].emphasised);
    EXPECT_EQ(content.rows[2].iconColour, CommandStepsContent::IconColour::attention);
}

TEST(GitBlockCard, TheCommitSectionNamesTheKindAndKeepsOnlyWhatIsThere) {
    struct Case {
        GitCommandSummary::Block::Commit commit;
        GitBlockContent::CommitSection expected;
    };
    // The last member of the commit chooses the wording: false gives the seal and "Commit", true
    // gives the pencil and "Amend commit". The amend row has no message at all and still yields a
    // section, with subject and body both absent.
    const Case cases[] = {
        {{"Subject", "- body", false}, {"checkmark.seal", "Commit", "Subject", "- body"}},
        {{"", "", true}, {"pencil.circle", "Amend commit", std::nullopt, std::nullopt}},
        {{"Only a subject", "", false}, {"checkmark.seal", "Commit", "Only a subject", std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto content = GitBlockContent::content({{{0, "Commit", "checkmark.seal"}}, c.commit}, {}, {});
        EXPECT_EQ(content.commit, c.expected) << c.commit.subject;
        EXPECT_TRUE(content.steps.empty()) << "a single step is never listed";
    }
}

TEST(GitBlockCard, StepsOutputAndCommandEachShowOnlyWhenTheyHoldSomething) {
    // One step is titled "Commit", yet the block's own commit is nullopt. The commit section must
    // follow that field and not the step titles.
    const GitCommandSummary::Block twoSteps{{{0, "Stage all", "plus"}, {1, "Commit", "checkmark.seal"}},
                                            std::nullopt};
    const auto full = GitBlockContent::content(twoSteps, std::string("git add -A && git commit"),
                                               std::string("[main 1a2b3c] x"));
    EXPECT_EQ(full.commit, std::nullopt);
    // Two steps are enough for the list, and it is the block's own list, unfiltered and in the
    // same order.
    EXPECT_EQ(full.steps, twoSteps.steps);
    EXPECT_EQ(full.output, "[main 1a2b3c] x");
    EXPECT_EQ(full.disclosedCommand, "git add -A && git commit");

    // Empty strings are passed here instead of nullopt, and the lone step is dropped as well.
    // Comparing with a default Content covers the whole struct, so a field added later has to
    // default to its "nothing to show" value.
    const auto bare =
        GitBlockContent::content({{{0, "Push", "arrow.up"}}, std::nullopt}, std::string(), std::string());
    EXPECT_EQ(bare, GitBlockContent::Content{}) << "only the chrome is left";
}

TEST(GitBlockCard, TheOutputShowsItsFirstThreeLinesAndMarksTheCut) {
    std::string twenty;
    for (int i = 1; i <= 20; ++i)
        twenty += "line " + std::to_string(i) + "\n";
    struct Case {
        std::string output;
        GitBlockContent::OutputPreview expected;
    };
    // A final line break closes the last line and does not open an empty one, so "a\r\nb\r\nc\r\n"
    // is three lines, uncut, with the carriage returns gone. Blank lines do count: in "a\n\n\nd"
    // the third line is empty and "d" is the fourth, so the mark stands alone on line three.
    const Case cases[] = {
        {twenty, {{"line 1", "line 2", "line 3…"}, true}},
        {"one", {{"one"}, false}},
        {"a\r\nb\r\nc\r\n", {{"a", "b", "c"}, false}},
        {"a\nb\nc\nd", {{"a", "b", "c…"}, true}},
        {"a\n\n\nd", {{"a", "", "…"}, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GitBlockContent::outputPreview(c.output), c.expected) << c.output;

    // A megabyte on one line keeps a card's worth of whole characters.
    std::string wide;
    for (int i = 0; i < 400000; ++i)
        wide += "\xC3\xA9"; // é
    const auto preview = GitBlockContent::outputPreview(wide + "\nnext");
    ASSERT_EQ(preview.lines.size(), 2u);
    // The extra 3 is the UTF-8 length of the ellipsis, which is appended after the text has been
    // cut to the limit.
    EXPECT_LE(preview.lines[0].size(), GitBlockContent::lineByteLimit + 3);
    // Each é takes two bytes, so a cut at an odd offset would leave a lone \xC3 before the
    // ellipsis and this check would fail.
    EXPECT_TRUE(preview.lines[0].ends_with("\xC3\xA9…")) << "cut between characters";
    // Shortening a wide line must not swallow the one after it, as the line limit and the byte
    // limit apply separately.
    EXPECT_EQ(preview.lines[1], "next");
}

TEST(GitBlockCard, AShellCallShowsTheCardOnlyForACommit) {
    const auto bash = [](JSONValue input) { return ToolCall{"t1", "Bash", std::move(input)}; };
    // The quoted message holds real line breaks. The blank line parts subject from body, and the
    // parser has to carry the quotes across it.
    const std::string line = "git commit -m \"Subject\n\n- body\"";
    const JSONValue commit = JSONValue::object({{"command", line}});
    const ToolResult result{"t1", JSONValue("[main abc] Subject"), false};

    const auto card = GitBlockContent::forToolCall(bash(commit), &result, "[main abc] Subject");
    ASSERT_TRUE(card);
    ASSERT_TRUE(card->block.commit);
    EXPECT_EQ(card->block.commit->subject, "Subject");
    EXPECT_EQ(card->block.commit->body, "- body");
    EXPECT_EQ(card->rawCommand, line);
    EXPECT_EQ(card->output, "[main abc] Subject");

    // Output needs both a result and non-empty text. The card itself must still exist in both
    // cases, because the arrow dereferences the returned optional.
    EXPECT_EQ(GitBlockContent::forToolCall(bash(commit), nullptr, "")->output, std::nullopt);
    EXPECT_EQ(GitBlockContent::forToolCall(bash(commit), &result, "")->output, std::nullopt);

    struct Case {
        const char* what;
        ToolCall call;
    };
    // The last row reuses the valid commit input under another tool name, so the name alone must
    // reject it. The number and the array check that an unexpected JSON shape yields no card
    // instead of an error.
    const Case none[] = {
        {"a push", bash(JSONValue::object({{"command", "git push origin main"}}))},
        {"not git", bash(JSONValue::object({{"command", "ls -la"}}))},
        {"a command that is a number", bash(JSONValue::object({{"command", 3}}))},
        {"an input that is an array", bash(JSONValue::array({"git commit -m x"}))},
        {"another tool", ToolCall{"t1", "Write", commit}},
    };
    for (const auto& c : none)
        EXPECT_EQ(GitBlockContent::forToolCall(c.call, &result, "x"), std::nullopt) << c.what;
}

TEST(PlanCard, OnlyThePlanToolWithARealPlanGetsTheCard) {
    const auto input = JSONValue::object({{"plan", "\n\n# Steps\n1. a\n\n"}, {"planFilePath", "/tmp/p.md"}});
    const auto plan = PlanCard::forToolCall(ExitPlanMode::toolName, input);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->markdown, "\n\n# Steps\n1. a\n\n") << "kept exactly as sent";

    EXPECT_EQ(PlanCard::forToolCall("Bash", input), std::nullopt);
    // Covers a blank plan, a plan of the wrong type, a missing key and inputs that are not
    // objects. Blankness decides whether there is a card, but the text of an accepted plan is not
    // trimmed.
    for (const auto& bad : {JSONValue::object({{"plan", " \n\t\n"}}), JSONValue::object({{"plan", 3}}),
                            JSONValue::object({}), JSONValue("plan"), JSONValue()})
        EXPECT_EQ(PlanCard::forToolCall(ExitPlanMode::toolName, bad), std::nullopt) << bad.canonicalString();
}

} // namespace
} // namespace morvane
