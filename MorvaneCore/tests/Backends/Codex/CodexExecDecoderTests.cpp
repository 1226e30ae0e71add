/*
 * Feeds lines of JSON text, as the CLI's exec event stream carries them, to CodexExecDecoder and
 * compares the full list of decoded values with the expected one. The tests go through
 * decodeExecLines, which gives the lines of one call to a single new decoder, so a test decides by
 * its grouping of lines whether an item was seen before. The small builders turn short arguments
 * into expected values. Because whole vectors are compared, a missing, extra or reordered value
 * fails as much as a wrong field does.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "MorvaneCore/Backends/Codex/CodexExecDecoder.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {

// Failures show the values as the event stream would carry them.
void PrintTo(const CodexExecDecoder::Decoded& decoded, std::ostream* os) {
    *os << (decoded.nativeType ? *decoded.nativeType : std::string("<none>")) << " "
        << toJSONText(decoded.kind);
}

namespace {

using ExecValues = std::vector<CodexExecDecoder::Decoded>;
using ExecChange = FileChange::ChangeKind;

// Turns JSON text into a value, so an expectation can be written as it stands in the line.
// JSONValue("...") is different: it holds the text itself as a string, which matters wherever an
// expectation keeps something unparsed.
JSONValue execJSON(std::string_view text) {
    return JSONValue::parse(text);
}

// The decoder lives for one call only. Lines passed together share what it remembers about
// announced items, while separate calls start afresh, so ids may be reused between them. Values
// are appended in line order, and a line may add none, one or several.
ExecValues decodeExecLines(const std::vector<std::string>& lines) {
    CodexExecDecoder decoder;
    ExecValues out;
    for (const auto& line : lines)
        for (auto& value : decoder.decode(line))
            out.push_back(std::move(value));
    return out;
}

CodexExecDecoder::Decoded execRawValue(std::optional<std::string> nativeType, JSONValue native) {
    return {std::move(nativeType), kind::Raw{Raw{std::move(native)}}};
}
// The input is JSON text that gets parsed here, so it must be a complete document such as
// {"command":"ls"}, not a bare command.
CodexExecDecoder::Decoded execStarted(std::string nativeType, std::string id, std::string name,
                                      std::string_view input) {
    return {std::move(nativeType),
            kind::ToolCallStarted{ToolCall{std::move(id), std::move(name), execJSON(input)}}};
}
// Carries the same call data as execStarted; only the kind differs, so a completed call is
// expected to repeat its name and input in full.
CodexExecDecoder::Decoded execCompleted(std::string nativeType, std::string id, std::string name,
                                        std::string_view input) {
    return {std::move(nativeType),
            kind::ToolCallCompleted{ToolCall{std::move(id), std::move(name), execJSON(input)}}};
}
// Takes content as a ready value, unlike the input above, because a result may be a plain string,
// an object or null.
CodexExecDecoder::Decoded execResult(std::string nativeType, std::string id, JSONValue content,
                                     bool isError) {
    return {std::move(nativeType), kind::ToolResult{ToolResult{std::move(id), std::move(content), isError}}};
}
// The native value is the part of the line kept as evidence: depending on the case it is the error
// object, the item or the whole line. The first field of AgentError is false for the errors
// expected in these tests.
CodexExecDecoder::Decoded execErrorValue(std::string nativeType, std::string message, JSONValue native) {
    return {std::move(nativeType), kind::Error{AgentError{false, std::move(message), std::move(native)}}};
}
// The native type is fixed since the expected file changes come from items alone. The id is
// optional, as an item without one is expected to leave it unset.
CodexExecDecoder::Decoded execFileChange(std::string path, ExecChange kind, std::optional<std::string> id) {
    return {"item/file_change", kind::FileChange{FileChange{std::move(path), kind, std::move(id)}}};
}

// Silence is expected here rather than a raw event: these types are known, but at this stage they
// have nothing to tell. A message or reasoning speaks only on completion, and a completed line
// without an item has nothing to decode.
TEST(CodexExecDecoder, LinesThatCarryNothingGiveNothing) {
    for (std::string line : {
             std::string(""),
             std::string(R"({"type":"turn.started"})"),
             std::string(R"({"type":"item.started","item":{"id":"m","type":"agent_message","text":"x"}})"),
             std::string(R"({"type":"item.updated","item":{"id":"r","type":"reasoning","text":"x"}})"),
             std::string(R"({"type":"item.started","item":{"id":"f","type":"file_change","changes":[]}})"),
             std::string(R"({"type":"item.updated","item":{"id":"e","type":"error","message":"x"}})"),
             std::string(R"({"type":"item.started","item":{"id":"t","type":"todo_list"}})"),
             std::string(R"({"type":"item.completed"})"),
         })
        EXPECT_EQ(decodeExecLines({line}), ExecValues{}) << line;
}

// The native type follows how far the line could be understood: none without a type string, the
// line's own type if that is unknown, "item/" plus the item's type for an unhandled item, and
// plain "item" when the item's type is missing or no string. Item lines keep just the item; other
// parsed objects are kept whole.
TEST(CodexExecDecoder, UnparsableUntypedAndUnknownLinesBecomeRawEvents) {
    struct Case {
        std::string line;
        ExecValues expected;
    };
    // Valid JSON that is no object stays text as well: [1,2] is expected as the string "[1,2]",
    // not as an array of two numbers.
    const std::vector<Case> cases = {
        {"not json", {execRawValue(std::nullopt, JSONValue("not json"))}},
        {"[1,2]", {execRawValue(std::nullopt, JSONValue("[1,2]"))}},
        {"\"text\"", {execRawValue(std::nullopt, JSONValue("\"text\""))}},
        // Invalid UTF-8 is replaced, never passed on as bytes no reader can take.
        {"\xff{", {execRawValue(std::nullopt, JSONValue("\xEF\xBF\xBD{"))}},
        {R"({"type":7})", {execRawValue(std::nullopt, execJSON(R"({"type":7})"))}},
        {R"({"msg":"x"})", {execRawValue(std::nullopt, execJSON(R"({"msg":"x"})"))}},
        {R"({"type":"session.configured","x":1})",
         {execRawValue("session.configured", execJSON(R"({"type":"session.configured","x":1})"))}},
        {R"({"type":"item.completed","item":{"id":"t","type":"todo_list","items":[]}})",
         {execRawValue("item/todo_list", execJSON(R"({"id":"t","type":"todo_list","items":[]})"))}},
        {R"({"type":"item.completed","item":{"id":"t"}})", {execRawValue("item", execJSON(R"({"id":"t"})"))}},
        {R"({"type":"item.started","item":{"type":3}})", {execRawValue("item", execJSON(R"({"type":3})"))}},
    };
    // Each line gets its own decoder, so no case depends on those before it.
    for (const auto& c : cases)
        EXPECT_EQ(decodeExecLines({c.line}), c.expected) << c.line;
}

TEST(CodexExecDecoder, ThreadTurnAndErrorLines) {
    struct Case {
        std::string line;
        ExecValues expected;
    };
    // Usage comes before the completion of its turn, and an empty usage object still yields a
    // Usage value. The context is input plus cached tokens, 100 + 40 = 140, with output and
    // reasoning left out. For a failed turn, an error object supplies both message and native
    // value; an error string gives the message "Error" and stays as native value; without an
    // error, the line's own message is used, or "Error". A plain error line differs: there an
    // error string becomes the message, and the whole line is kept.
    const std::vector<Case> cases = {
        {R"({"type":"thread.started","thread_id":"019a"})",
         {{"thread.started", kind::SessionStarted{SessionStarted{"019a", "", "", {}}}}}},
        {R"({"type":"thread.started"})",
         {{"thread.started", kind::SessionStarted{SessionStarted{"", "", "", {}}}}}},
        {R"({"type":"turn.completed"})",
         {{"turn.completed", kind::TurnCompleted{TurnCompleted{"completed"}}}}},
        {R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":40,"output_tokens":7,"reasoning_output_tokens":3}})",
         {{"turn.completed", kind::Usage{Usage{.inputTokens = 100,
                                               .cachedInputTokens = 40,
                                               .outputTokens = 7,
                                               .reasoningTokens = 3,
                                               .contextInputTokens = 140}}},
          {"turn.completed", kind::TurnCompleted{TurnCompleted{"completed"}}}}},
        // Only whole numbers count; without input tokens the context is the cached ones alone.
        {R"({"type":"turn.completed","usage":{"input_tokens":1.5,"cached_input_tokens":40,"output_tokens":"7"}})",
         {{"turn.completed", kind::Usage{Usage{.cachedInputTokens = 40, .contextInputTokens = 40}}},
          {"turn.completed", kind::TurnCompleted{TurnCompleted{"completed"}}}}},
        {R"({"type":"turn.completed","usage":{}})",
         {{"turn.completed", kind::Usage{Usage{}}},
          {"turn.completed", kind::TurnCompleted{TurnCompleted{"completed"}}}}},
        // A sum past the 64-bit range stops at its bound instead of turning negative.
        {R"({"type":"turn.completed","usage":{"input_tokens":9223372036854775807,"cached_input_tokens":1}})",
         {{"turn.completed",
           kind::Usage{
               Usage{.inputTokens = INT64_MAX, .cachedInputTokens = 1, .contextInputTokens = INT64_MAX}}},
          {"turn.completed", kind::TurnCompleted{TurnCompleted{"completed"}}}}},
        {R"({"type":"turn.failed","error":{"message":"quota"}})",
         {execErrorValue("turn.failed", "quota", execJSON(R"({"message":"quota"})"))}},
        {R"({"type":"turn.failed","error":"boom"})",
         {execErrorValue("turn.failed", "Error", JSONValue("boom"))}},
        {R"({"type":"turn.failed"})",
         {execErrorValue("turn.failed", "Error", execJSON(R"({"type":"turn.failed"})"))}},
        {R"({"type":"turn.failed","message":"top"})",
         {execErrorValue("turn.failed", "top", execJSON(R"({"type":"turn.failed","message":"top"})"))}},
        {R"({"type":"error","message":"Reconnecting... 1/5"})",
         {execErrorValue("error", "Reconnecting... 1/5",
                         execJSON(R"({"type":"error","message":"Reconnecting... 1/5"})"))}},
        {R"({"type":"error","error":"bad"})",
         {execErrorValue("error", "bad", execJSON(R"({"type":"error","error":"bad"})"))}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeExecLines({c.line}), c.expected) << c.line;
}

// The ids run backwards on purpose of the check: output follows the order of the lines, not of the
// ids. An item lacking id and text still gives a value, with "msg-unknown" and an empty text.
TEST(CodexExecDecoder, MessagesAndReasoningAreSaidWhenCompleted) {
    EXPECT_EQ(
        decodeExecLines(
            {R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Done."}})",
             R"({"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"Think"}})",
             R"({"type":"item.completed","item":{"type":"agent_message"}})"}),
        (ExecValues{{"item/agent_message", kind::AssistantText{TextChunk{"item_1", "Done."}}},
                    {"item/reasoning", kind::Thinking{TextChunk{"item_0", "Think"}}},
                    {"item/agent_message", kind::AssistantText{TextChunk{"msg-unknown", ""}}}}));
}

TEST(CodexExecDecoder, ACommandIsAnnouncedOnceAndCompletedWithItsResult) {
    const std::string nt = "item/command_execution";
    // The status in this line is not part of the expected input, which holds the command alone.
    const std::string startedLine =
        R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls","status":"in_progress"}})";
    // Leaves the item open after its command, so the rest must begin with a comma, or be empty,
    // and must not close any brace of the item; the last two braces are added here. In these raw
    // strings \n is a JSON escape that parsing turns into the real newline expected in the result.
    auto completedLine = [](std::string_view rest) {
        return std::string(
                   R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls")") +
               std::string(rest) + "}}";
    };
    // Started, updated and completed: one start.
    EXPECT_EQ(decodeExecLines(
                  {startedLine,
                   R"({"type":"item.updated","item":{"id":"c1","type":"command_execution","command":"ls"}})",
                   completedLine(R"(,"aggregated_output":"a\n","exit_code":0,"status":"completed")")}),
              (ExecValues{execStarted(nt, "c1", "Bash", R"({"command":"ls"})"),
                          execCompleted(nt, "c1", "Bash", R"({"command":"ls"})"),
                          execResult(nt, "c1", JSONValue("a\n"), false)}));

    struct Case {
        std::string rest;
        JSONValue content;
        bool isError;
    };
    // Either sign of failure is enough: exit code 2 with status "completed" is an error, and so is
    // exit code 0 with status "failed". An exit code of 1.5, "2" or null is no whole number and
    // does not count. Missing output becomes an empty string, while an object is kept as an
    // object.
    const std::vector<Case> cases = {
        {R"(,"aggregated_output":"x","exit_code":2,"status":"completed")", JSONValue("x"), true},
        {R"(,"aggregated_output":"x","exit_code":0,"status":"failed")", JSONValue("x"), true},
        {R"(,"exit_code":1.5,"status":"completed")", JSONValue(""), false},
        {R"(,"exit_code":"2","status":"completed")", JSONValue(""), false},
        {R"(,"aggregated_output":{"lines":2},"exit_code":null)", execJSON(R"({"lines":2})"), false},
    };
    for (const auto& c : cases)
        // Seen only completed: announced just before it completes.
        EXPECT_EQ(decodeExecLines({completedLine(c.rest)}),
                  (ExecValues{execStarted(nt, "c1", "Bash", R"({"command":"ls"})"),
                              execCompleted(nt, "c1", "Bash", R"({"command":"ls"})"),
                              execResult(nt, "c1", c.content, c.isError)}))
            << c.rest;

    // With id, command and output all missing, the three values still appear and share the
    // placeholder id, so the result can be matched to its call.
    EXPECT_EQ(decodeExecLines({R"({"type":"item.completed","item":{"type":"command_execution"}})"}),
              (ExecValues{execStarted(nt, "cmd-unknown", "Bash", R"({"command":""})"),
                          execCompleted(nt, "cmd-unknown", "Bash", R"({"command":""})"),
                          execResult(nt, "cmd-unknown", JSONValue(""), false)}));
}

TEST(CodexExecDecoder, MCPCallsAndWebSearches) {
    const std::string mcp = "item/mcp_tool_call";
    // The tool name joins server and tool as mcp__server__tool, here mcp__morvane__check. The
    // second line carries the same id and must not announce the call again.
    EXPECT_EQ(
        decodeExecLines(
            {R"({"type":"item.started","item":{"id":"m1","type":"mcp_tool_call","server":"morvane","tool":"check","arguments":{"a":1}}})",
             R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","server":"morvane","tool":"check","arguments":{"a":1},"result":{"content":[]},"status":"completed"}})"}),
        (ExecValues{execStarted(mcp, "m1", "mcp__morvane__check", R"({"a":1})"),
                    execCompleted(mcp, "m1", "mcp__morvane__check", R"({"a":1})"),
                    execResult(mcp, "m1", execJSON(R"({"content":[]})"), false)}));
    // The words "server" and "tool" fill in for the missing names and an empty object for the
    // arguments. A missing result becomes null, not the empty string a command gives, and the
    // status alone makes it an error.
    EXPECT_EQ(
        decodeExecLines({R"({"type":"item.completed","item":{"type":"mcp_tool_call","status":"failed"}})"}),
        (ExecValues{execStarted(mcp, "mcp-unknown", "mcp__server__tool", "{}"),
                    execCompleted(mcp, "mcp-unknown", "mcp__server__tool", "{}"),
                    execResult(mcp, "mcp-unknown", JSONValue(nullptr), true)}));

    const std::string web = "item/web_search";
    // The update repeats an announced id and adds nothing, so three lines give two values.
    EXPECT_EQ(
        decodeExecLines({R"({"type":"item.started","item":{"id":"w1","type":"web_search","query":"q"}})",
                         R"({"type":"item.updated","item":{"id":"w1","type":"web_search","query":"q"}})",
                         R"({"type":"item.completed","item":{"id":"w1","type":"web_search","query":"q"}})"}),
        (ExecValues{execStarted(web, "w1", "WebSearch", R"({"query":"q"})"),
                    execCompleted(web, "w1", "WebSearch", R"({"query":"q"})")}));
    // Completed unannounced: completed alone, and no result.
    EXPECT_EQ(decodeExecLines({R"({"type":"item.completed","item":{"type":"web_search"}})"}),
              (ExecValues{execCompleted(web, "web-unknown", "WebSearch", R"({"query":""})")}));
}

TEST(CodexExecDecoder, FileChangesAndErrorItems) {
    // Six entries give four changes: "delete" maps to remove, an unknown or missing kind to
    // update, and the entries without a path string are dropped. The changes of one item share its
    // id and keep their order.
    EXPECT_EQ(
        decodeExecLines(
            {R"({"type":"item.completed","item":{"id":"p1","type":"file_change","status":"completed","changes":[{"path":"/w/a.txt","kind":"add"},{"path":"/w/b.txt","kind":"delete"},{"path":"/w/c.txt","kind":"rename"},{"path":"/w/d.txt"},{"kind":"add"},{"path":5}]}})"}),
        (ExecValues{execFileChange("/w/a.txt", ExecChange::add, "p1"),
                    execFileChange("/w/b.txt", ExecChange::remove, "p1"),
                    execFileChange("/w/c.txt", ExecChange::update, "p1"),
                    execFileChange("/w/d.txt", ExecChange::update, "p1")}));
    // A failed patch reports no change, even though its entry is well formed.
    EXPECT_EQ(
        decodeExecLines(
            {R"({"type":"item.completed","item":{"id":"p2","type":"file_change","status":"failed","changes":[{"path":"/w/a","kind":"add"}]}})"}),
        ExecValues{});
    // A missing status does not hold the change back, and a missing id stays empty instead of
    // becoming a placeholder as it does for messages and tool calls.
    EXPECT_EQ(
        decodeExecLines(
            {R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"/w/a","kind":"update"}]}})"}),
        (ExecValues{execFileChange("/w/a", ExecChange::update, std::nullopt)}));
    // The native value is the item without its surrounding line, whereas a top-level error line is
    // kept whole.
    EXPECT_EQ(decodeExecLines(
                  {R"({"type":"item.completed","item":{"id":"e1","type":"error","message":"bad patch"}})"}),
              (ExecValues{execErrorValue("item/error", "bad patch",
                                         execJSON(R"({"id":"e1","type":"error","message":"bad patch"})"))}));
}

} // namespace
} // namespace morvane
