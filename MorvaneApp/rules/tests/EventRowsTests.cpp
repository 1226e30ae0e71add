/*
 * Checks how agent events turn into the rows of a transcript. An event is built around one kind,
 * passed to eventRow together with the ids of stalls already resolved, and the result is compared
 * as a whole: a status label, a row of its own type, or nothing. Text that is formatted apart from
 * eventRow, such as thinking, tool results and token usage, is checked by calling its function
 * directly. The button rules for stalls come last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/EventRows.h"
#include "MorvaneAppRules/StatusRows.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "TranscriptTestItems.h"

namespace morvane {
namespace {

using namespace EventRows;
using testing::eventAt;

// Every event built here carries the number 7, which comes back as the second field of a
// UserMessage row.
std::optional<EventRow> rowOf(AgentEvent::Kind kind, std::set<std::string> resolved = {}) {
    return eventRow(eventAt(7, std::move(kind)), resolved);
}

TEST(EventRows, StatusLabelsNameEachKind) {
    using Outcome = RunFinished::Outcome;
    AgentEvent raw = eventAt(1, kind::Raw{Raw{JSONValue::object({})}});
    raw.nativeType = "system";
    // Written as JSON, this string is 1002 characters with its quotes. The label keeps 160 of
    // them, the opening quote and 159 z's, so the closing quote is cut off. With no native type
    // set, the tag reads "[?]".
    AgentEvent bigRaw = eventAt(1, kind::Raw{Raw{JSONValue(std::string(1000, 'z'))}});
    struct Case {
        const char* what;
        AgentEvent event;
        StatusLabel label;
    };
    const std::vector<Case> cases = {
        {"session",
         eventAt(1, kind::SessionStarted{SessionStarted{.model = "opus"}}),
         {"play.circle", "Session started \u00b7 opus", Tone::secondary}},
        {"session whose model nobody named",
         eventAt(1, kind::SessionStarted{SessionStarted{.backendSessionID = "thread-1"}}),
         {"play.circle", "Session started", Tone::secondary}},
        {"file change",
         eventAt(1, kind::FileChange{FileChange{.path = "a.txt", .kind = FileChange::ChangeKind::remove}}),
         {"doc.badge.gearshape", "delete a.txt", Tone::paused}},
        {"usage",
         eventAt(1, kind::Usage{Usage{.inputTokens = 1200,
                                      .cachedInputTokens = 0,
                                      .cacheCreationInputTokens = 0,
                                      .outputTokens = 50}}),
         {"chart.bar", "in 1200 \u00b7 out 50", Tone::secondary}},
        {"rate limit without a type",
         eventAt(1, kind::RateLimit{RateLimit{.status = "allowed"}}),
         {"hourglass", "Rate limit: ? allowed", Tone::secondary}},
        {"codex usage, half up",
         eventAt(1, kind::CodexUsage{CodexUsage{.weekly = CodexUsageWindow{.utilization = 42.5}}}),
         {"gauge.with.dots.needle.67percent", "Codex usage: 43%", Tone::secondary}},
        {"codex usage, no window",
         eventAt(1, kind::CodexUsage{CodexUsage{}}),
         {"gauge.with.dots.needle.67percent", "Codex usage: \u2014", Tone::secondary}},
        {"turn",
         eventAt(1, kind::TurnCompleted{TurnCompleted{}}),
         {"circle.dotted", "Turn completed", Tone::secondary}},
        {"run completed",
         eventAt(1, kind::RunFinished{RunFinished{.outcome = Outcome::completed}}),
         {"flag.checkered", "Run completed", Tone::success}},
        {"run stopped",
         eventAt(1, kind::RunFinished{RunFinished{.outcome = Outcome::interrupted}}),
         {"octagon", "Run stopped", Tone::attention}},
        {"run errored, no text",
         eventAt(1, kind::RunFinished{RunFinished{.outcome = Outcome::errored}}),
         {"exclamationmark.triangle", "Run errored", Tone::danger}},
        {"run at its turn limit",
         eventAt(1, kind::RunFinished{RunFinished{.outcome = Outcome::maxTurns}}),
         {"flag.checkered", "Run maxTurns", Tone::success}},
        {"plain error",
         eventAt(1, kind::Error{AgentError{.message = "SyntaxError at line 401"}}),
         {"exclamationmark.triangle", "SyntaxError at line 401", Tone::danger}},
        {"plain note",
         eventAt(1, kind::Note{NoteEvent{.text = "Autoship: merged"}}),
         {"arrow.triangle.branch", "Autoship: merged", Tone::secondary}},
        {"raw, empty payload", raw, {"questionmark.circle", "[system] ", Tone::secondary}},
        {"raw, long payload",
         bigRaw,
         {"questionmark.circle", "[?] \"" + std::string(159, 'z'), Tone::secondary}},
    };
    for (const Case& c : cases) {
        const std::optional<EventRow> row = eventRow(c.event, {});
        // Stops the test on an empty result or another row type, since std::get on the wrong
        // alternative would throw and hide which case failed.
        ASSERT_TRUE(row && std::holds_alternative<StatusLabel>(*row)) << c.what;
        EXPECT_EQ(std::get<StatusLabel>(*row), c.label) << c.what;
    }
}

// A sign-in failure is recognised from the text, whether it arrives as an error's message or as
// the final text of an errored run. Both give the same row, which carries that text unchanged.
TEST(EventRows, SignInFailuresGetTheirOwnRow) {
    EXPECT_EQ(rowOf(kind::Error{AgentError{.message = "HTTP 401"}}), EventRow(AuthFailure{"HTTP 401"}));
    EXPECT_EQ(rowOf(kind::RunFinished{
                  RunFinished{.outcome = RunFinished::Outcome::errored, .finalText = "Not logged in"}}),
              EventRow(AuthFailure{"Not logged in"}));
}

// The order of the checks decides the row. The first note is both a monitor note and a stall, and
// the monitor wins. An open stall comes next, and its last field tells whether its id is among the
// resolved ones; the row stays either way.
TEST(EventRows, NotesForTheGuestMonitorAndStallsComeFirst) {
    ProcessStallNote stall{.id = "st1", .pidCount = 3};
    EXPECT_EQ(rowOf(kind::Note{NoteEvent{.text = "VM ready", .vmMonitor = true, .processStall = stall}}),
              EventRow(VMMonitorNote{"VM ready", "display"}));
    EXPECT_EQ(rowOf(kind::Note{NoteEvent{.text = "stalled", .processStall = stall}}),
              EventRow(ProcessStall{"stalled", "st1", 3, false}));
    EXPECT_EQ(rowOf(kind::Note{NoteEvent{.text = "stalled", .processStall = stall}}, {"st1"}),
              EventRow(ProcessStall{"stalled", "st1", 3, true}));
    // A stall that carries its own resolution no longer gets a stall row: the note falls through
    // to an ordinary label and keeps the icon it was given.
    stall.resolution = "killed";
    EXPECT_EQ(rowOf(kind::Note{NoteEvent{.text = "stalled", .icon = "bolt", .processStall = stall}}),
              EventRow(StatusLabel{"bolt", "stalled", Tone::secondary}));
}

// Partial answer text draws nothing, while the finished text does, so an answer isn't drawn once
// per chunk. Thinking and tool calls give no row here.
TEST(EventRows, StreamedAndToolEventsDrawNothing) {
    EXPECT_EQ(rowOf(kind::AssistantText{TextChunk{.text = "par", .isPartial = true}}), std::nullopt);
    EXPECT_EQ(rowOf(kind::AssistantText{TextChunk{.text = "done"}}), EventRow(AssistantAnswer{"done"}));
    EXPECT_EQ(rowOf(kind::Thinking{TextChunk{.text = "hmm"}}), std::nullopt);
    EXPECT_EQ(rowOf(kind::ToolCallStarted{ToolCall{.name = "Bash"}}), std::nullopt);
    EXPECT_EQ(rowOf(kind::UserText{TextChunk{.text = "hi"}}), EventRow(UserMessage{"hi", 7}));
    EXPECT_NE(rowOf(kind::Note{NoteEvent{.text = "Waiting\u2026", .icon = "key.fill"}}), std::nullopt)
        << "a note draws its row, whatever it says";
    // Text that is blank after trimming gives nothing rather than an empty string, so a caller can
    // tell that there is no thought to show.
    EXPECT_EQ(thinkingText(" \n\t "), std::nullopt);
    EXPECT_EQ(thinkingText("  idea\n"), "idea");
}

TEST(EventRows, ToolResultsAndResponders) {
    // The backend reports an interruption as an error, but it is shown as a stop: the content is
    // replaced by the fixed note and the error flag is turned off. Any other failure, like "boom"
    // below, keeps its text and its flag.
    EXPECT_EQ(toolResultLine(ToolResult{.content = "[Request interrupted by user]", .isError = true}),
              (ToolResultLine{"stop.circle", std::string(TranscriptDisplay::interruptedNote), false}));
    EXPECT_EQ(toolResultLine(ToolResult{.content = "boom", .isError = true}),
              (ToolResultLine{"exclamationmark.triangle.fill", "boom", true}));
    // The responder arrives as one string and is split at the middle dot into a name and an id,
    // with the spaces around the dot dropped.
    EXPECT_EQ(rowOf(kind::ApprovalResolved{ApprovalResolved{.decidedBy = "Pat \u00b7 ab12cd34"}}),
              EventRow(ResolvedBy{"Pat", "ab12cd34"}));
    // The order is input, cache reads, cache writes, output, cost. The 9 reasoning tokens are not
    // shown, and 0.01234 is cut to four decimals, $0.0123.
    EXPECT_EQ(usageText(Usage{.inputTokens = 5,
                              .cachedInputTokens = 2,
                              .cacheCreationInputTokens = 3,
                              .outputTokens = 1,
                              .reasoningTokens = 9,
                              .costUSD = 0.01234}),
              "in 5 \u00b7 cache-read 2 \u00b7 cache-write 3 \u00b7 out 1 \u00b7 $0.0123");
    // Absent counts add no part and no separator, so a usage with nothing set gives an empty
    // string instead of a row of zeros.
    EXPECT_EQ(usageText(Usage{}), "");
}

// Counts of 0 and 1 share the bare title; the number is added once it says something, as with 3.
// For the stall buttons, a true first argument rules them out even when the others are true, and a
// false third argument does so too.
TEST(StatusRows, KillButtonCountsProcessesFromTwo) {
    EXPECT_EQ(StatusRows::killTitle(0), "Kill");
    EXPECT_EQ(StatusRows::killTitle(1), "Kill");
    EXPECT_EQ(StatusRows::killTitle(3), "Kill (3 processes)");
    EXPECT_FALSE(StatusRows::offersStallButtons(true, true, true));
    EXPECT_FALSE(StatusRows::offersStallButtons(false, true, false));
    EXPECT_TRUE(StatusRows::offersStallButtons(false, true, true));
}

} // namespace
} // namespace morvane
