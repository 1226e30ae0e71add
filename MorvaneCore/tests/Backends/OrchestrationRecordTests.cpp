/*
 * Pins the exact JSON text of the orchestration results and worker events, and the equality of the
 * records behind them. Most wire checks build a record, serialise it and compare the whole string,
 * so a renamed key, a changed key order or a null that disappears fails a row. The equality test
 * then checks that records differ when a field or the case they hold differs.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Records/OrchestraAskSupervisorResult.h"
#include "MorvaneCore/Records/OrchestraReplyRequest.h"
#include "MorvaneCore/Records/OrchestraReplyResult.h"
#include "MorvaneCore/Records/OrchestraSubagentRequest.h"
#include "MorvaneCore/Records/OrchestraSubagentResult.h"
#include "MorvaneCore/Records/OrchestraSuperviseResult.h"

namespace morvane {
namespace {

// Shared by the rows below, which is why W-1 recurs in the expected texts.
const SessionID worker("W-1");

// The text is already serialised when the row is built, so one table can mix different result
// types.
struct WireCase {
    const char* label;
    std::string text;
    const char* expected;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
// which row failed.
void expectWireRows(const std::vector<WireCase>& rows) {
    for (const WireCase& row : rows)
        EXPECT_EQ(row.text, row.expected) << row.label;
}

// Keys are expected in alphabetical order. A missing model is written as null and an empty one as
// "", so a reader can tell the two apart. Only the completed rows carry an output key.
TEST(OrchestrationWireTest, SubagentResults) {
    expectWireRows({
        {"denied has no ok key", OrchestraSubagentResult::denied("limit reached").wireJSON(),
         R"({"denied":true,"message":"limit reached"})"},
        {"spawned without model",
         OrchestraSubagentResult::spawned(worker, "Fix tests", std::nullopt).wireJSON(),
         R"({"model":null,"ok":true,"status":"running","title":"Fix tests","worker_id":"W-1"})"},
        {"spawned with empty model stays a string",
         OrchestraSubagentResult::spawned(worker, "T", "").wireJSON(),
         R"({"model":"","ok":true,"status":"running","title":"T","worker_id":"W-1"})"},
        {"completed", OrchestraSubagentResult::completed(worker, "T", "opus", "done\n").wireJSON(),
         R"({"model":"opus","ok":true,"output":"done\n","status":"completed","title":"T","worker_id":"W-1"})"},
        {"completed without model",
         OrchestraSubagentResult::completed(worker, "T", std::nullopt, "x").wireJSON(),
         R"({"model":null,"ok":true,"output":"x","status":"completed","title":"T","worker_id":"W-1"})"},
    });
}

// The model key belongs to completed events alone: without a model it reads null there, while
// question and failed events have no such key at all.
TEST(OrchestrationWireTest, WorkerEventKinds) {
    // Keeps the event itself instead of its text, since an event is serialised here through its
    // JSON value and not through wireJSON.
    struct Row {
        OrchestraWorkerEvent event;
        const char* expected;
    };
    for (
        const Row& row : {
            Row{OrchestraWorkerEvent::question(worker, "task a", "Which branch?"),
                R"({"kind":"question","question":"Which branch?","task":"task a","worker_id":"W-1"})"},
            Row{OrchestraWorkerEvent::completed(worker, "task a", std::nullopt, "all green"),
                R"({"kind":"completed","model":null,"output":"all green","task":"task a","worker_id":"W-1"})"},
            Row{OrchestraWorkerEvent::completed(worker, "task a", "gpt", "ok"),
                R"({"kind":"completed","model":"gpt","output":"ok","task":"task a","worker_id":"W-1"})"},
            Row{OrchestraWorkerEvent::failed(worker, "task a", "process exited"),
                R"({"kind":"failed","message":"process exited","task":"task a","worker_id":"W-1"})"},
        })
        EXPECT_EQ(row.event.jsonValue().canonicalString(), row.expected);
}

// Events keep the order they were given: B stays ahead of A, although the keys inside each object
// are sorted. The running count is independent of the list, so an empty list can still report 3.
TEST(OrchestrationWireTest, SuperviseResults) {
    expectWireRows({
        {"no events", OrchestraSuperviseResult{{}, 3}.wireJSON(), R"({"events":[],"remaining_running":3})"},
        {"events in order",
         OrchestraSuperviseResult{{OrchestraWorkerEvent::failed(SessionID("B"), "b", "gone"),
                                   OrchestraWorkerEvent::question(SessionID("A"), "a", "?")},
                                  0}
             .wireJSON(),
         R"({"events":[{"kind":"failed","message":"gone","task":"b","worker_id":"B"},)"
         R"({"kind":"question","question":"?","task":"a","worker_id":"A"}],"remaining_running":0})"},
    });
}

// A successful reply is just the ok flag, with no message key. An unavailable supervisor still
// fills answer, so a worker reading that key gets text either way, and the extra flag marks the
// difference.
TEST(OrchestrationWireTest, ReplyAndAskSupervisorResults) {
    expectWireRows({
        {"reply unknown", OrchestraReplyResult::unknown("no such worker").wireJSON(),
         R"({"message":"no such worker","ok":false})"},
        {"reply ok", OrchestraReplyResult::ok().wireJSON(), R"({"ok":true})"},
        {"answered", OrchestraAskSupervisorResult::answered("use main").wireJSON(),
         R"({"answer":"use main","ok":true})"},
        {"unavailable puts its message under answer",
         OrchestraAskSupervisorResult::unavailable("decide yourself").wireJSON(),
         R"({"answer":"decide yourself","ok":false,"supervisor_unavailable":true})"},
    });
}

// The input holds a real newline, tab and backslash, while the expected raw literals hold their
// two-character escapes. The slash in a/b must stay unescaped.
TEST(OrchestrationWireTest, TextIsEscapedAndStable) {
    auto result = OrchestraSubagentResult::completed(SessionID("a/b"), "say \"hi\"", "m", "line1\nline2\t\\");
    std::string first = result.wireJSON();
    EXPECT_EQ(first, result.wireJSON());
    EXPECT_EQ(first, R"({"model":"m","ok":true,"output":"line1\nline2\t\\","status":"completed",)"
                     R"("title":"say \"hi\"","worker_id":"a/b"})");
    // Parsing must give back the original characters. If output is not a string, the empty
    // fallback makes the comparison fail instead of dereferencing null.
    EXPECT_EQ(JSONValue::parse(first)["output"]->stringValue()
                  ? *JSONValue::parse(first)["output"]->stringValue()
                  : std::string(),
              "line1\nline2\t\\");
}

TEST(OrchestrationRecordsTest, EqualityIsFieldByField) {
    EXPECT_EQ((OrchestraSubagentRequest{"t", "p"}), (OrchestraSubagentRequest{"t", "p"}));
    // The same two strings in swapped fields must not compare equal.
    EXPECT_NE((OrchestraSubagentRequest{"t", "p"}), (OrchestraSubagentRequest{"p", "t"}));
    EXPECT_EQ((OrchestraReplyRequest{worker, "yes"}), (OrchestraReplyRequest{SessionID("W-1"), "yes"}));
    EXPECT_NE((OrchestraReplyRequest{worker, "yes"}), (OrchestraReplyRequest{SessionID("W-2"), "yes"}));

    // Cases with the same payload are still told apart.
    EXPECT_NE(OrchestraSubagentResult::spawned(worker, "t", std::nullopt),
              OrchestraSubagentResult::completed(worker, "t", std::nullopt, ""));
    EXPECT_NE(OrchestraAskSupervisorResult::answered("x"), OrchestraAskSupervisorResult::unavailable("x"));
    // No model and an empty model are different values, matching null and "" on the wire.
    EXPECT_NE(OrchestraSubagentResult::spawned(worker, "t", std::nullopt),
              OrchestraSubagentResult::spawned(worker, "t", ""));
    EXPECT_EQ(OrchestraReplyResult::ok(), OrchestraReplyResult::ok());
    // An empty message does not turn an unknown worker into a success.
    EXPECT_NE(OrchestraReplyResult::ok(), OrchestraReplyResult::unknown(""));

    OrchestraSuperviseResult a{{OrchestraWorkerEvent::failed(worker, "t", "m")}, 1};
    OrchestraSuperviseResult b = a;
    EXPECT_EQ(a, b);
    // Changes one field of a copy, so the count alone has to break the equality while the events
    // still match.
    b.remainingRunning = 2;
    EXPECT_NE(a, b);
    // as gives a pointer for the case the event holds and null for another one, so a failed event
    // must not read as a question.
    ASSERT_NE(a.events[0].as<OrchestraWorkerEvent::Failed>(), nullptr);
    EXPECT_EQ(a.events[0].as<OrchestraWorkerEvent::Question>(), nullptr);
}

} // namespace
} // namespace morvane
