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
using Item = TranscriptItem;

SharedAgentEvent sharedEvent(Kind k, std::uint64_t seq = 7) {
    AgentEvent e;
    e.sessionID = SessionID("s1");
    e.seq = seq;
    e.at = Date::fromReferenceSeconds(100);
    e.kind = std::move(k);
    return std::make_shared<const AgentEvent>(std::move(e));
}

std::shared_ptr<const ToolCall> call(std::string id, std::string name = "Read",
                                     JSONValue input = JSONObject{}) {
    return std::make_shared<const ToolCall>(ToolCall{std::move(id), std::move(name), std::move(input), {}});
}

Item tool(std::string id, bool finished = false) {
    return Item::Tool{id, call(id), nullptr, finished, {}};
}

TEST(TranscriptItem, IdentifierOfEachCase) {
    struct Row {
        Item item;
        std::string id;
    };
    const Row rows[] = {
        {Item::event(sharedEvent(usage(), 42)), "seq-42"},
        {Item::Assistant{"m1", "hi", false}, "assist-m1"},
        {Item::Thinking{"m1", "hm", true}, "think-m1"},
        {tool("call-1"), "tool-call-1"},
        {Item::ToolGroup{"toolgroup-call-1", 5, {}}, "toolgroup-call-1"},
        {Item::ThinkingTokens{"thinktok-9", 100, 10, 1.5}, "thinktok-9"},
    };
    for (auto& row : rows)
        EXPECT_EQ(row.item.id(), row.id);
}

TEST(TranscriptItem, EventIdentifierDependsOnSeqAlone) {
    Item a = Item::event(sharedEvent(usage(), 3));
    Item b = Item::event(sharedEvent(runFinished(), 3));
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b); // same identity, different rows
}

TEST(TranscriptItem, IsDebugOnlyForDiagnosticRows) {
    struct Row {
        Kind kind;
        bool debug;
    };
    ApprovalRequest request;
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
        Item item = Item::event(sharedEvent(row.kind));
        EXPECT_EQ(item.isDebug(), row.debug) << item.value().index() << " " << row.kind.tag();
    }
    EXPECT_TRUE(Item(Item::ThinkingTokens{"thinktok-1", 1, 0, 0}).isDebug());
    EXPECT_FALSE(Item(Item::Assistant{"m", "", false}).isDebug());
    EXPECT_FALSE(Item(Item::Thinking{"m", "", false}).isDebug());
    EXPECT_FALSE(tool("c").isDebug());
    EXPECT_FALSE(Item(Item::ToolGroup{"toolgroup-c", 1, {}}).isDebug());
}

TEST(TranscriptItem, IsLockEventOnlyForLockNotes) {
    EXPECT_TRUE(Item::event(sharedEvent(lockNote(NoteLock::State::acquired, {"a"}))).isLockEvent());
    EXPECT_FALSE(Item::event(sharedEvent(note("plain"))).isLockEvent());
    // The flag, not the lock payload, decides.
    NoteEvent lockWithoutFlag;
    lockWithoutFlag.lock = NoteLock{NoteLock::State::waiting, {"a"}};
    EXPECT_FALSE(Item::event(sharedEvent(kind::Note{lockWithoutFlag})).isLockEvent());
    EXPECT_FALSE(Item::event(sharedEvent(usage())).isLockEvent());
    EXPECT_FALSE(tool("c").isLockEvent());
}

TEST(TranscriptItem, EqualityLooksAtEveryField) {
    auto base = sharedEvent(note("n"));
    auto child = Item(Item::Assistant{"sub", "t", false});
    auto resultA = std::make_shared<const ToolResult>(ToolResult{"c", "ok", false});
    auto resultB = std::make_shared<const ToolResult>(ToolResult{"c", "ok", true});
    auto entry = [&](bool finished) { return TranscriptToolEntry{call("c"), nullptr, finished, {}}; };

    struct Row {
        const char* what;
        Item a;
        Item b;
        bool equal;
    };
    const Row rows[] = {
        {"same shared event", Item::event(base), Item::event(base), true},
        {"equal copy of the event", Item::event(base), Item::event(std::make_shared<const AgentEvent>(*base)),
         true},
        {"event differing in time", Item::event(base), Item::event(std::make_shared<const AgentEvent>([&] {
             auto e = *base;
             e.at = e.at.addingSeconds(1);
             return e;
         }())),
         false},
        {"assistant text", Item::Assistant{"m", "a", false}, Item::Assistant{"m", "b", false}, false},
        {"assistant partial", Item::Assistant{"m", "a", false}, Item::Assistant{"m", "a", true}, false},
        {"assistant vs thinking", Item::Assistant{"m", "a", false}, Item::Thinking{"m", "a", false}, false},
        {"tool equal", Item::Tool{"c", call("c"), resultA, true, {child}},
         Item::Tool{"c", call("c"), resultA, true, {child}}, true},
        {"tool finished", tool("c", true), tool("c", false), false},
        {"tool call input",
         Item::Tool{"c", call("c", "Read", JSONValue::object({{"p", 1}})), nullptr, false, {}},
         Item::Tool{"c", call("c", "Read", JSONValue::object({{"p", 2}})), nullptr, false, {}}, false},
        {"tool result present vs absent", Item::Tool{"c", call("c"), resultA, false, {}}, tool("c"), false},
        {"tool result isError", Item::Tool{"c", call("c"), resultA, false, {}},
         Item::Tool{"c", call("c"), resultB, false, {}}, false},
        {"tool children", Item::Tool{"c", call("c"), nullptr, false, {child}}, tool("c"), false},
        {"group equal", Item::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}},
         Item::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}}, true},
        {"group signature from another run", Item::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}},
         Item::ToolGroup{"toolgroup-c", 2, {entry(true), entry(true)}}, false},
        {"group entry finished", Item::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}},
         Item::ToolGroup{"toolgroup-c", 1, {entry(true), entry(false)}}, false},
        {"group length", Item::ToolGroup{"toolgroup-c", 1, {entry(true), entry(true)}},
         Item::ToolGroup{"toolgroup-c", 1, {entry(true)}}, false},
        {"tokens equal", Item::ThinkingTokens{"thinktok-1", 10, 2, 1.5},
         Item::ThinkingTokens{"thinktok-1", 10, 2, 1.5}, true},
        {"tokens elapsed only", Item::ThinkingTokens{"thinktok-1", 10, 2, 1.5},
         Item::ThinkingTokens{"thinktok-1", 10, 2, 1.25}, false},
        {"tokens delta", Item::ThinkingTokens{"thinktok-1", 10, 2, 1.5},
         Item::ThinkingTokens{"thinktok-1", 10, 3, 1.5}, false},
    };
    for (auto& row : rows) {
        EXPECT_EQ(row.a == row.b, row.equal) << row.what;
        EXPECT_EQ(row.b == row.a, row.equal) << row.what;
    }
}

TEST(TranscriptItem, LoneCallIsToolAndJoinedCallMakesAGroupWithNewIdentifier) {
    auto alone = TranscriptProjection::coalesceToolRuns({tool("first")});
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].id(), "tool-first");

    auto joined = TranscriptProjection::coalesceToolRuns({tool("first"), tool("second")});
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].id(), "toolgroup-first");
    ASSERT_TRUE(joined[0].is<Item::ToolGroup>());
    EXPECT_EQ(joined[0].as<Item::ToolGroup>()->calls.size(), 2u);
}

TEST(TranscriptItem, ResultBeforeCompletionIsSetButNotFinished) {
    Events ev;
    ev.add(started("c", "Read")).add(result("c", "contents"));
    auto shared = ev.shared();
    auto items = TranscriptProjection::items(shared);
    ASSERT_EQ(items.size(), 1u);
    auto* t = items[0].as<Item::Tool>();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->result, nullptr);
    EXPECT_EQ(t->result->content, JSONValue("contents"));
    EXPECT_FALSE(t->finished);
}

TEST(TranscriptItem, RowsSharePayloadsWithTheirEvents) {
    Events ev;
    ev.add(started("c", "Read")).add(completed("c", "Read")).add(result("c", "big")).add(note("n"));
    auto shared = ev.shared();
    auto items = TranscriptProjection::items(shared);
    ASSERT_EQ(items.size(), 2u);
    auto* t = items[0].as<Item::Tool>();
    EXPECT_EQ(t->call.get(), shared[1]->kind.payloadIf<kind::ToolCallCompleted>());
    EXPECT_EQ(t->result.get(), shared[2]->kind.payloadIf<kind::ToolResult>());
    EXPECT_EQ(items[1].as<Item::Event>()->event, shared[3]);
}

} // namespace
} // namespace morvane
