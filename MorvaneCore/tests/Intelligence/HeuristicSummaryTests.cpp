#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"

namespace morvane {
namespace {

using HeuristicSummary::lastTurn;
using HeuristicSummary::Turn;

AgentEvent event(AgentEvent::Kind k) {
    static std::uint64_t seq = 0;
    return AgentEvent{SessionID("S-1"),      ++seq,        Date::fromReferenceSeconds(0),
                      BackendID::claudeCode, std::nullopt, std::move(k)};
}
AgentEvent user(std::string text) {
    return event(kind::UserText{TextChunk{"u", std::move(text)}});
}
AgentEvent reply(std::string text, bool partial = false) {
    return event(kind::AssistantText{TextChunk{"a", std::move(text), partial}});
}
AgentEvent tool(std::string name, JSONValue input) {
    return event(kind::ToolCallCompleted{ToolCall{"t", std::move(name), std::move(input)}});
}
AgentEvent change(std::string path, FileChange::ChangeKind k) {
    return event(kind::FileChange{FileChange{std::move(path), k}});
}

TEST(HeuristicSummaryLastTurn, StartsAtTheLastUserMessage) {
    const std::vector<AgentEvent> events = {
        user("first"),
        reply("first answer"),
        tool("Read", JSONValue::object({{"file_path", "/r/old.c"}})),
        user("second"),
        reply("thinking aloud"),
        tool("Edit", JSONValue::object({{"file_path", "/r/a.c"}})),
        change("/r/a.c", FileChange::ChangeKind::update),
        tool("Edit", JSONValue::object({{"file_path", "/r/a.c"}})),
        change("/r/b.c", FileChange::ChangeKind::remove),
        reply("final"),
        reply("still streaming", true),
    };
    const Turn expected{"second", {"edited /r/a.c", "update /r/a.c", "delete /r/b.c"}, "final"};
    EXPECT_EQ(lastTurn(events), expected);
}

TEST(HeuristicSummaryLastTurn, WithoutAUserMessageTheWholeListIsTheTurn) {
    EXPECT_EQ(lastTurn({}), Turn{});
    const Turn t = lastTurn({reply("hello"), tool("Task", JSONValue())});
    EXPECT_EQ(t, (Turn{std::nullopt, {"ran a subagent"}, "hello"}));
    EXPECT_EQ(lastTurn({reply("only a fragment", true)}).reply, std::nullopt);
}

TEST(HeuristicSummaryLastTurn, DescribesEachToolCall) {
    struct Case {
        std::string name;
        JSONValue input;
        std::vector<std::string> actions;
    };
    const std::string longCommand(100, 'c');
    const std::vector<Case> cases = {
        {"Read", JSONValue::object({{"file_path", "/a/b.c"}}), {"read /a/b.c"}},
        {"Write", JSONValue::object({{"file_path", "x"}}), {"wrote x"}},
        {"MultiEdit", JSONValue::object({{"file_path", "x"}}), {"edited x"}},
        {"NotebookEdit", JSONValue::object({{"notebook_path", "n.ipynb"}}), {"edited n.ipynb"}},
        {"Bash", JSONValue::object({{"command", longCommand}}), {"ran `" + std::string(80, 'c') + "`"}},
        {"mcp__morvane__host_exec", JSONValue::object({{"command", "make"}}), {"ran `make` on the host"}},
        {"WebFetch", JSONValue::object({{"url", "https://example.org"}}), {"fetched https://example.org"}},
        {"WebSearch", JSONValue::object({{"query", "asio"}}), {"web-searched \u201casio\u201d"}},
        {"Agent", JSONValue(), {"Agent"}},
        {"frobnicate", JSONValue::object({}), {"frobnicate"}},
        // A missing or non-string input describes nothing.
        {"Read", JSONValue::object({{"file_path", 3.0}}), {}},
        {"Bash", JSONValue(), {}},
        {"NotebookEdit", JSONValue::object({{"file_path", "x"}}), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lastTurn({user("go"), tool(c.name, c.input)}).actions, c.actions) << c.name;
}

} // namespace
} // namespace morvane
