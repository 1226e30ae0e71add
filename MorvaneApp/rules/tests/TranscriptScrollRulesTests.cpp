/*
 * Pins down the transcript's display rules with tables of inputs and expected results: scroll
 * position, layout, row controls, sign-in routing, progress text and the animated ellipsis. The
 * rules are called as plain functions, so no widget or running agent is needed. The helpers at the
 * top wrap one kind of event in a shared const AgentEvent, and the progress tests list such events
 * oldest first. For that text a pending request outranks a sign-in wait, which outranks the
 * events, and the latest event that decides outranks the older ones.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneAppRules/TranscriptScrollRules.h"
#include "TranscriptTestItems.h"

namespace morvane {
namespace {

using namespace TranscriptScroll;
using testing::eventAt;
using testing::toolCall;

// The counter is static, so seq starts at 1 and keeps rising across the tests of one process; a
// test must not expect a particular number. Braced lists are evaluated from left to right, so
// events built inside one list carry rising numbers in list order.
SharedAgentEvent sharedEvent(AgentEvent::Kind kind) {
    static std::uint64_t seq = 0;
    return std::make_shared<const AgentEvent>(eventAt(++seq, std::move(kind)));
}

SharedAgentEvent userText() {
    return sharedEvent(kind::UserText{TextChunk{.text = "Go on"}});
}
SharedAgentEvent assistantText(bool partial) {
    return sharedEvent(kind::AssistantText{TextChunk{.text = "Done.", .isPartial = partial}});
}
SharedAgentEvent toolStarted(std::string name) {
    return sharedEvent(kind::ToolCallStarted{toolCall(name, JSONValue())});
}
SharedAgentEvent toolCompleted(std::string name) {
    return sharedEvent(kind::ToolCallCompleted{toolCall(name, JSONValue())});
}
// The id matches the default that toolCall gives, so this result belongs to the calls built by
// toolStarted and toolCompleted.
SharedAgentEvent toolResult() {
    return sharedEvent(kind::ToolResult{ToolResult{.toolCallID = "call-1"}});
}
// No typed event exists here for this: the subtype inside the raw JSON is what marks it, and
// progressText is expected to answer it with the thinking text.
SharedAgentEvent thinkingTokens() {
    return sharedEvent(
        kind::Raw{Raw{JSONValue::object({{"subtype", "thinking_tokens"}, {"estimated_tokens", 5}})}});
}
SharedAgentEvent usageEvent() {
    return sharedEvent(kind::Usage{Usage{}});
}

// Requests built here share one id, so a test with two of them can tell them apart by tool name
// and position only.
ApprovalRequest pendingApproval(std::string toolName) {
    ApprovalRequest r;
    r.id = ApprovalID("req-1");
    r.toolName = std::move(toolName);
    return r;
}

// Stands in for the wording of the tools' progress: the name it was asked about shows.
TranscriptScroll::ProgressWording wording(std::optional<std::string> download = std::nullopt) {
    // waitText is left at its default, so the sign-in test has to set it on the returned value.
    return TranscriptScroll::ProgressWording{
        .gerund = [](std::string_view name) { return "G:" + std::string(name) + "\u2026"; },
        .downloadText = std::move(download)};
}

// The distance is content minus visible height minus offset, and 24 still counts as the bottom:
// 1000 - 500 - 476 = 24 passes, 475.5 leaves 24.5 and fails. Short content (300 - 500 = -200) and
// a bounce (1000 - 500 - 520 = -20) fall below zero and count as the bottom too.
TEST(TranscriptScrollRules, AtBottomWithinTheFollowThreshold) {
    struct Case {
        double content, visible, offset;
        bool atBottom;
    };
    const Case cases[] = {
        {1000, 500, 500, true},                         // at the end
        {1000, 500, 476, true},                         // exactly 24 away
        {1000, 500, 475.5, false},                      // 24.5 away
        {1000, 500, 400, false},   {300, 500, 0, true}, // shorter than the viewport
        {1000, 500, 520, true},                         // bounced past the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(isAtBottom(distanceFromEnd(c.content, c.visible, c.offset)), c.atBottom)
            << c.content << " " << c.visible << " " << c.offset;
}

// Converting a double that an int cannot hold is undefined in C++, so a huge height must be capped
// at INT_MAX and NaN turned into 0 before the conversion.
TEST(TranscriptScrollRules, ContentHeightRoundsHalvesAwayFromZero) {
    EXPECT_EQ(roundedContentHeight(100.5), 101);
    EXPECT_EQ(roundedContentHeight(100.49), 100);
    EXPECT_EQ(roundedContentHeight(-0.5), -1);
    EXPECT_EQ(roundedContentHeight(0), 0);
    EXPECT_EQ(roundedContentHeight(1e12), INT_MAX);
    EXPECT_EQ(roundedContentHeight(std::nan("")), 0);
}

// The limit of 1224 is inclusive. Either of the two conditions is enough to show the card.
TEST(TranscriptScrollRules, SummaryCardPlacement) {
    EXPECT_TRUE(summaryCardBeside(1224));
    EXPECT_FALSE(summaryCardBeside(1223));
    EXPECT_FALSE(summaryCardBeside(0));
    EXPECT_TRUE(summaryCardShown(true, false));
    EXPECT_TRUE(summaryCardShown(false, true));
    EXPECT_FALSE(summaryCardShown(false, false));
}

// Inputs and expectations name just the fields that matter; the rest keep their defaults, and the
// whole layout is compared, so a flag that turns on unexpectedly fails the row. Space is reserved
// when the card lies over a list, not when it stands beside it. The last row is wide enough for a
// card beside the column, yet cardBeside stays off because no card is shown.
TEST(TranscriptScrollRules, WhatTheTranscriptHolds) {
    using In = TranscriptLayoutInputs;
    struct Case {
        const char* name;
        In in;
        TranscriptLayout layout;
    };
    const Case cases[] = {
        {"card beside at 1224",
         In{.width = 1224, .transcriptEmpty = false, .hasResponse = true},
         {.cardShown = true, .cardBeside = true, .showsList = true}},
        {"card over the column at 1223",
         In{.width = 1223, .transcriptEmpty = false, .hasResponse = true},
         {.cardShown = true, .showsList = true, .reservesCardSpace = true}},
        {"busy before any event", In{.width = 900, .isBusy = true, .hasLockWait = true}, {.cardShown = true}},
        {"busy with events",
         In{.width = 900, .transcriptEmpty = false, .isBusy = true},
         {.cardShown = true, .showsList = true, .reservesCardSpace = true, .workingLine = true}},
        {"waiting for a lock",
         In{.width = 1300, .transcriptEmpty = false, .hasLockWait = true},
         {.showsList = true, .lockBanner = true}},
        {"another machine's lock wait",
         In{.width = 1300, .transcriptEmpty = false, .hasLockWait = true, .onAnotherMachine = true},
         {.showsList = true}},
        {"idle, no answer yet", In{.width = 1300, .transcriptEmpty = false}, {.showsList = true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transcriptLayout(c.in), c.layout) << c.name;
}

// Limits add up: busy takes away the first control, another machine's chat the last two, and an
// archived chat all three. With everything set at once nothing comes back.
TEST(TranscriptScrollRules, RowControlsFollowTheChatsState) {
    struct Case {
        bool busy, archived, remote;
        TranscriptRowControls controls;
    };
    const Case cases[] = {
        {false, false, false, {true, true, true}},
        {true, false, false, {false, true, true}},   // busy: no revert
        {false, true, false, {false, false, false}}, // archived: sign-in and VM monitor only
        {false, false, true, {true, false, false}},  // another machine's chat: nothing to skip here
        {true, true, true, {false, false, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transcriptRowControls(c.busy, c.archived, c.remote), c.controls)
            << c.busy << c.archived << c.remote;
}

// Both Codex backends share one sign-in; the other backends tried here, and a chat without a
// backend, fall to the Claude service.
TEST(TranscriptScrollRules, SignInGoesToTheOpenChatsService) {
    EXPECT_EQ(signInServiceFor(BackendID::codex), SignInService::codex);
    EXPECT_EQ(signInServiceFor(BackendID::codexExec), SignInService::codex);
    EXPECT_EQ(signInServiceFor(BackendID::claudeCode), SignInService::claude);
    EXPECT_EQ(signInServiceFor(BackendID::grok), SignInService::claude);
    EXPECT_EQ(signInServiceFor(std::nullopt), SignInService::claude);
}

// The first request in the list decides, not the most telling one: a question behind a Bash
// approval still reads as an approval. The tool name is compared with its case, so
// "askuserquestion" is an ordinary approval. The started Read call would give "G:Read…" if no
// request were pending.
TEST(TranscriptScrollRules, APendingRequestDecidesFirst) {
    const std::vector<SharedAgentEvent> events{toolStarted("Read")};
    const std::vector<ApprovalRequest> question{pendingApproval("AskUserQuestion"), pendingApproval("Bash")};
    const std::vector<ApprovalRequest> approval{pendingApproval("Bash"), pendingApproval("AskUserQuestion")};
    const std::vector<ApprovalRequest> otherCase{pendingApproval("askuserquestion")};
    EXPECT_EQ(progressText(question, events, wording()), "Waiting for answers\u2026");
    EXPECT_EQ(progressText(approval, events, wording()), "Waiting for approval\u2026");
    EXPECT_EQ(progressText(otherCase, events, wording()), "Waiting for approval\u2026");
}

SharedAgentEvent note(std::string text) {
    return sharedEvent(kind::Note{NoteEvent{.text = std::move(text)}});
}

// Complete assistant text, usage, notes, session starts and null entries are passed over, so an
// older event can still decide: a started Read followed by complete text gives "G:Read…". A
// completed call keeps its tool's name on the line; the tool result takes it off. User text and
// tool results do decide, for the general text, which stops the search before an older partial
// text could say "Writing…". In the rows that reach the general text, it is the download text if
// there is one, else "Working…".
TEST(TranscriptScrollRules, TheNewestDecidingEventGivesTheText) {
    struct Case {
        const char* name;
        std::vector<SharedAgentEvent> events;
        std::optional<std::string> download;
        std::string text;
    };
    const std::string download = "Downloading sandbox image 42%\u2026";
    const Case cases[] = {
        {"empty", {}, std::nullopt, "Working\u2026"},
        {"empty while downloading", {}, download, download},
        {"complete text after a started call",
         {toolStarted("Read"), assistantText(false)},
         std::nullopt,
         "G:Read\u2026"},
        {"completed call", {toolStarted("Bash"), toolCompleted("Grep")}, std::nullopt, "G:Grep\u2026"},
        {"tool result", {toolStarted("Read"), toolResult()}, std::nullopt, "Working\u2026"},
        {"user text while downloading", {assistantText(true), userText()}, download, download},
        {"user text", {userText()}, std::nullopt, "Working\u2026"},
        {"partial text", {toolStarted("Read"), assistantText(true)}, std::nullopt, "Writing\u2026"},
        {"thinking",
         {sharedEvent(kind::Thinking{TextChunk{.text = "hm"}}), usageEvent()},
         std::nullopt,
         "Thinking\u2026"},
        {"thinking tokens before anything older",
         {toolStarted("Read"), thinkingTokens()},
         std::nullopt,
         "Thinking\u2026"},
        {"nothing decides", {assistantText(false), usageEvent()}, download, download},
        {"null event skipped", {toolStarted("Edit"), nullptr}, std::nullopt, "G:Edit\u2026"},
        {"a plain note says nothing", {toolStarted("Read"), note("other")}, std::nullopt, "G:Read\u2026"},
        {"the agent's start says nothing",
         {toolStarted("Read"), sharedEvent(kind::SessionStarted{SessionStarted{}})},
         std::nullopt,
         "G:Read\u2026"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progressText({}, c.events, wording(c.download)), c.text) << c.name;
}

// While a token of the run waits for a sign-in the line says so, whatever the events or a
// download say, before the agent starts and while it runs; a pending request still comes first.
// Once the wait is over the events decide again.
TEST(TranscriptScrollRules, ASignInWaitSaysWhatTheRunWaitsFor) {
    const std::string signInWait = "Waiting for the sign-in\u2026";
    const std::string download = "Downloading sandbox image 42%\u2026";
    struct Case {
        const char* name;
        std::vector<SharedAgentEvent> events;
        std::optional<std::string> download;
    };
    for (const Case& c : {Case{"before the agent starts", {userText()}, std::nullopt},
                          Case{"while downloading", {userText()}, download},
                          Case{"while the agent runs", {toolStarted("Read"), toolResult()}, std::nullopt},
                          Case{"under a later note", {userText(), note("other")}, std::nullopt}}) {
        // Only waitText differs from the wording used two checks below, so a difference in the
        // result comes from the wait alone.
        TranscriptScroll::ProgressWording waiting = wording(c.download);
        waiting.waitText = signInWait;
        EXPECT_EQ(progressText({}, c.events, waiting), signInWait) << c.name;
        // Without the wait the same events must say something else; otherwise the check above
        // would pass even if waitText were ignored.
        EXPECT_NE(progressText({}, c.events, wording(c.download)), signInWait) << c.name << ", over";
        const std::vector<ApprovalRequest> approval{pendingApproval("Bash")};
        EXPECT_EQ(progressText(approval, c.events, waiting), "Waiting for approval\u2026") << c.name;
    }
}

// Only one U+2026 at the very end is cut off and reported as animated. Three plain dots or an
// ellipsis in the middle stay in the text, and a lone ellipsis leaves an empty text that still
// animates.
TEST(TranscriptScrollRules, WorkingLineAnimatesOnlyAFinalEllipsis) {
    struct Case {
        std::string text;
        WorkingLineText line;
    };
    const Case cases[] = {
        {"Working\u2026", {"Working", true}},
        {"Downloading sandbox image 42%\u2026", {"Downloading sandbox image 42%", true}},
        {"Working...", {"Working...", false}},
        {"Step \u2026 two", {"Step \u2026 two", false}},
        {"\u2026", {"", true}},
        {"", {"", false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(workingLineText(c.text), c.line) << c.text;
}

// A step lasts 400 ms and four steps make a cycle: 1000500 / 400 gives 2501, and 2501 mod 4 is 1.
// Times before zero must round down, not towards zero: -100 ms is step -1, which wraps to 3.
TEST(TranscriptScrollRules, EllipsisStepFollowsTheClock) {
    struct Case {
        std::int64_t ms;
        int step;
    };
    const Case cases[] = {{0, 0},    {399, 0},     {400, 1},  {800, 2},  {1200, 3}, {1599, 3},
                          {1600, 0}, {1000500, 1}, {-100, 3}, {-400, 3}, {-1600, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(ellipsisStep(std::chrono::milliseconds(c.ms)), c.step) << c.ms;
    // A dot is lit when its index is below the step: none at 0, all three at 3, and only the first
    // at 1. The opacities are compared exactly, so the rule must return these very values.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ellipsisDotOpacity(0, i), 0.2);
        EXPECT_EQ(ellipsisDotOpacity(3, i), 1.0);
    }
    EXPECT_EQ(ellipsisDotOpacity(1, 0), 1.0);
    EXPECT_EQ(ellipsisDotOpacity(1, 1), 0.2);
}

} // namespace
} // namespace morvane
