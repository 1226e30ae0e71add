/*
 * Pins down how transcript rows identify, classify and compare themselves, and how the projection
 * turns events into rows. The earlier tests build rows by hand and ask them for their id, their
 * flags or their equality. The last three send rows or events through TranscriptProjection and
 * inspect what comes out. Expected values sit in tables beside the inputs, so a changed rule
 * mostly shows up as one failing table line. No state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MorvaneCore/Session/TranscriptItem.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "TranscriptTestEvents.h"

namespace morvane {
namespace {

using namespace testevents;

// Session and time are fixed, so two events built here differ only in kind and seq. The event is
// complete before it goes behind a pointer to const, and nobody can change it afterwards through
// that pointer.
SharedAgentEvent sharedEvent(Kind k, std::uint64_t seq = 7) {
    AgentEvent e;
    e.sessionID = SessionID("s1");
    e.seq = seq;
    e.at = Date::fromReferenceSeconds(100);
    e.kind = std::move(k);
    return std::make_shared<const AgentEvent>(std::move(e));
}

// Allocates a new ToolCall on each use. Two rows built with the same id therefore hold different
// pointers, and they can only compare equal if the contents are compared.
std::shared_ptr<const ToolCall> toolCall(std::string id, std::string name = "Read",
                                         JSONValue input = JSONObject{}) {
    return std::make_shared<const ToolCall>(ToolCall{std::move(id), std::move(name), std::move(input), {}});
}

// The id goes into both the row and its call, so the two agree. The null result stands for a call
// that has no result yet.
TranscriptItem toolRow(std::string id, bool finished = false) {
    return TranscriptItem::Tool{id, toolCall(id), nullptr, finished, {}};
}

TEST(TranscriptItem, IdentifierOfEachCase) {
    struct Row {
        TranscriptItem item;
        std::string id;
    };
    // Event, assistant, thinking and tool rows put a prefix before their key: "m1" gives
    // "assist-m1" and "think-m1", so text and thinking of the same message do not collide. Groups
    // and thinking tokens already carry a full id and must return it without a second prefix.
    const Row rows[] = {
        {TranscriptItem::event(sharedEvent(usage(), 42)), "seq-42"},
        {TranscriptItem::Assistant{"m1", "hi", false}, "assist-m1"},
        {TranscriptItem::Thinking{"m1", "hm", true}, "think-m1"},
        {toolRow("call-1"), "tool-call-1"},
        {TranscriptItem::ToolGroup{"toolgroup-call-1", 5, {}}, "toolgroup-call-1"},
        {TranscriptItem::ThinkingTokens{"thinktok-9", 100, 10, 1.5}, "thinktok-9"},
    };
    for (auto& row : rows)
        EXPECT_EQ(row.item.id(), row.id);
}

// Both ids are "seq-3", although one event reports usage and the other a finished run. Code that
// needs to know whether a row changed must compare the rows, not their ids.
TEST(TranscriptItem, EventIdentifierDependsOnSeqAlone) {
    TranscriptItem a = TranscriptItem::event(sharedEvent(usage(), 3));
    TranscriptItem b = TranscriptItem::event(sharedEvent(runFinished(), 3));
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b); // same identity, different rows
}

TEST(TranscriptItem, IsDebugOnlyForDiagnosticRows) {
    struct Row {
        Kind kind;
        bool debug;
    };
    ApprovalRequest request;
    // For event rows the kind decides. Note the close pair: a completed turn is a debug row, a
    // finished run is not.
    const Row rows[] = {
        {usage(), true},
        {kind::RateLimit{RateLimit{}}, true},
        {kind::CodexUsage{CodexUsage{}}, true},
        {turnCompleted(), true},
        {raw(JSONObject{}), true},
        {runFinished(), false},
        {error(), false},
        {note("n"), false},
        {kind::ApprovalRequested{request}, false},
        {userText("hi"), false},
        {fileChange("a", std::nullopt), false},
        {result("x"), false},
    };
    for (auto& row : rows) {
        TranscriptItem item = TranscriptItem::event(sharedEvent(row.kind));
        // These table lines have no name, so a failure prints the index of the row's alternative
        // and the tag of the kind.
        EXPECT_EQ(item.isDebug(), row.debug) << item.value().index() << " " << row.kind.tag();
    }
    // Rows that hold no event have no kind to ask, so the alternative itself decides. Empty text
    // does not turn an assistant or thinking row into a debug row.
    EXPECT_TRUE(TranscriptItem(TranscriptItem::ThinkingTokens{"thinktok-1", 1, 0, 0}).isDebug());
    EXPECT_FALSE(TranscriptItem(TranscriptItem::Assistant{"m", "", false}).isDebug());
    EXPECT_FALSE(TranscriptItem(TranscriptItem::Thinking{"m", "", false}).isDebug());
    EXPECT_FALSE(toolRow("c").isDebug());
    EXPECT_FALSE(TranscriptItem(TranscriptItem::ToolGroup{"toolgroup-c", 1, {}}).isDebug());
}

TEST(TranscriptItem, IsLockEventOnlyForLockNotes) {
    EXPECT_TRUE(TranscriptItem::event(sharedEvent(lockNote(NoteLock::State::acquired, {"a"}))).isLockEvent());
    EXPECT_FALSE(TranscriptItem::event(sharedEvent(note("plain"))).isLockEvent());
    // The flag, not the lock payload, decides.
    NoteEvent lockWithoutFlag;
    lockWithoutFlag.lock = NoteLock{NoteLock::State::waiting, {"a"}};
    EXPECT_FALSE(TranscriptItem::event(sharedEvent(kind::Note{lockWithoutFlag})).isLockEvent());
    // Events that are not notes, and rows that are not events, must answer false rather than fail
    // for want of a note.
    EXPECT_FALSE(TranscriptItem::event(sharedEvent(usage())).isLockEvent());
    EXPECT_FALSE(toolRow("c").isLockEvent());
}

// Most pairs differ in a single field, so a field left out of the comparison fails under its own
// name. The equal pairs guard the opposite mistake of comparing pointers: an event copied to
// another address must still be equal.
TEST(TranscriptItem, EqualityLooksAtEveryField) {
    auto base = sharedEvent(note("n"));
    auto child = TranscriptItem(TranscriptItem::Assistant{"sub", "t", false});
    // The two results differ in the last field alone, which lets the "tool result isError" pair
    // test that flag by itself.
    auto resultA = std::make_shared<const ToolResult>(ToolResult{"c", "ok", false});
    auto resultB = std::make_shared<const ToolResult>(ToolResult{"c", "ok", true});
    auto entry = [&](bool finished) { return TranscriptToolEntry{toolCall("c"), nullptr, finished, {}}; };

    struct Row {
        const char* what;
        TranscriptItem a;
        TranscriptItem b;
        bool equal;
    };
    const Row rows[] = {
        {"same shared event", TranscriptItem::event(base), TranscriptItem::event(base), true},
        {"equal copy of the event", TranscriptItem::event(base),
         TranscriptItem::event(std::make_shared<const AgentEvent>(*base)), true},
        {"event differing in time", TranscriptItem::event(base),
         TranscriptItem::event(std::make_shared<const AgentEvent>([&] {
             auto e = *base;
             // The shared event is const, so the time is moved on a copy, which is then frozen in
             // turn.
             e.at = e.at.addingSeconds(1);
             return e;
         }())),
         false},
        {"assistant text", TranscriptItem::Assistant{"m", "a", false},
         TranscriptItem::Assistant{"m", "b", false}, false},
        {"assistant partial", TranscriptItem::Assistant{"m", "a", false},
         TranscriptItem::Assistant{"m", "a", true}, false},
        {"assistant vs thinking", TranscriptItem::Assistant{"m", "a", false},
         TranscriptItem::Thinking{"m", "a", false}, false},
        {"tool equal", TranscriptItem::Tool{"c", toolCall("c"), resultA, true, {child}},
         TranscriptItem::Tool{"c", toolCall("c"), resultA, true, {child}}, true},
        {"tool finished", toolRow("c", true), toolRow("c", false), false},
        {"tool call input",
         TranscriptItem::Tool{"c", toolCall("c", "Read", JSONValue::object({{"p", 1}})), nullptr, false, {}},
         TranscriptItem::Tool{"c", toolCall("c", "Read", JSONValue::object({{"p", 2}})), nullptr, false, {}},
         false},
        {"tool result present vs absent", TranscriptItem::Tool{"c", toolCall("c"), resultA, false, {}},
         toolRow("c"), false},
        {"tool result isError", TranscriptItem::Tool{"c", toolCall("c"), resultA, false, {}},
         TranscriptItem::Tool{"c", toolCall("c"), resultB, false, {}}, false},
        {"tool children", TranscriptItem::Tool{"c", toolCall("c"), nullptr, false, {child}}, toolRow("c"),
         false},
        {"group equal", TranscriptItem::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}},
         TranscriptItem::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}}, true},
        {"group signature from another run",
         TranscriptItem::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}},
         TranscriptItem::ToolGroup{"toolgroup-c", 2, {entry(true), entry(true)}}, false},
        {"group entry finished", TranscriptItem::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}},
         TranscriptItem::ToolGroup{"toolgroup-c", 1, {entry(true), entry(false)}}, false},
        {"group length", TranscriptItem::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}},
         TranscriptItem::ToolGroup{"toolgroup-c", 1, {entry(true)}}, false},
        {"tokens equal", TranscriptItem::ThinkingTokens{"thinktok-1", 10, 2, 1.5},
         TranscriptItem::ThinkingTokens{"thinktok-1", 10, 2, 1.5}, true},
        {"tokens elapsed only", TranscriptItem::ThinkingTokens{"thinktok-1", 10, 2, 1.5},
         TranscriptItem::ThinkingTokens{"thinktok-1", 10, 2, 1.25}, false},
        {"tokens delta", TranscriptItem::ThinkingTokens{"thinktok-1", 10, 2, 1.5},
         TranscriptItem::ThinkingTokens{"thinktok-1", 10, 3, 1.5}, false},
    };
    // Both directions are checked, because a comparison that handles a missing result or a shorter
    // group on one side only would pass in one order and fail in the other.
    for (auto& row : rows) {
        EXPECT_EQ(row.a == row.b, row.equal) << row.what;
        EXPECT_EQ(row.b == row.a, row.equal) << row.what;
    }
}

// The id changes when a second call joins: "tool-first" disappears and "toolgroup-first" takes its
// place. Anything remembered under the old id, such as a selection, does not carry over by itself.
// The group is named after its first call, so the name does not depend on the calls that follow.
TEST(TranscriptItem, LoneCallIsToolAndJoinedCallMakesAGroupWithNewIdentifier) {
    auto alone = TranscriptProjection::coalesceToolRuns({toolRow("first")});
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].id(), "tool-first");

    auto joined = TranscriptProjection::coalesceToolRuns({toolRow("first"), toolRow("second")});
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].id(), "toolgroup-first");
    // Has to be an ASSERT, since the next line dereferences the pointer that as returns.
    ASSERT_TRUE(joined[0].is<TranscriptItem::ToolGroup>());
    EXPECT_EQ(joined[0].as<TranscriptItem::ToolGroup>()->calls.size(), 2u);
}

// No completed event is sent. The started event is enough to open the row, and the result is
// attached to it at once, but a result alone must not mark the call as finished.
TEST(TranscriptItem, ResultBeforeCompletionIsSetButNotFinished) {
    Events ev;
    ev.add(started("c", "Read")).add(result("c", "contents"));
    auto shared = ev.shared();
    auto items = TranscriptProjection::items(shared);
    ASSERT_EQ(items.size(), 1u);
    auto* t = items[0].as<TranscriptItem::Tool>();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->result, nullptr);
    EXPECT_EQ(t->result->content, JSONValue("contents"));
    EXPECT_FALSE(t->finished);
}

// Four events give two rows: started, completed and result fold into one tool row, and the note
// keeps its own. Addresses are compared instead of contents, because equal copies would hide that
// a large result is held twice.
TEST(TranscriptItem, RowsSharePayloadsWithTheirEvents) {
    Events ev;
    ev.add(started("c", "Read")).add(completed("c", "Read")).add(result("c", "big")).add(note("n"));
    auto shared = ev.shared();
    auto items = TranscriptProjection::items(shared);
    ASSERT_EQ(items.size(), 2u);
    auto* t = items[0].as<TranscriptItem::Tool>();
    // The call comes from the completed event at index 1, not from the started event at index 0.
    EXPECT_EQ(t->call.get(), shared[1]->kind.payloadIf<kind::ToolCallCompleted>());
    EXPECT_EQ(t->result.get(), shared[2]->kind.payloadIf<kind::ToolResult>());
    EXPECT_EQ(items[1].as<TranscriptItem::Event>()->event, shared[3]);
}

} // namespace
} // namespace morvane
