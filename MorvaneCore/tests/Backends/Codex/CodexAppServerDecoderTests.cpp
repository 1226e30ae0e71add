/*
 * Checks how the Codex app server's notifications, each a method name with JSON params, become the
 * values of the event stream. Most tests pass JSON text through decodeCodex and compare the whole
 * list of values, order included, with one put together by the small builder functions. A decoder
 * remembers which tool calls it has announced, so tests about starts and completions share one
 * decoder, while table cases get a fresh one each. The recordings replay whole sessions line by
 * line through a single decoder. The last test feeds badly shaped params to every listed method
 * and expects no exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "MorvaneCore/Backends/Codex/CodexAppServerDecoder.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "Support/SourceTree.h"

namespace morvane {

// Failures show the values as the event stream would carry them.
void PrintTo(const CodexAppServerDecoder::Decoded& decoded, std::ostream* os) {
    *os << (decoded.nativeType ? *decoded.nativeType : std::string("<none>")) << " "
        << toJSONText(decoded.kind);
}

namespace {

using CodexDecoded = CodexAppServerDecoder::Decoded;
using CodexValues = std::vector<CodexDecoded>;
using CodexChangeKind = FileChange::ChangeKind;

// A fixed time instead of the clock, so that a reset time given as "in 60 seconds" has one exact
// expected value.
const Date now = Date::fromReferenceSeconds(790000000);

// Serves both the input and the expected native values, so the two are compared as JSON values and
// spacing or line breaks in the literals do not matter.
JSONValue parsedParams(std::string_view codexText) {
    return JSONValue::parse(codexText);
}

// Takes the caller's decoder, so calls announced by earlier notifications still count. Use this
// one when a test depends on what came before.
CodexValues decodeCodex(CodexAppServerDecoder& decoder, std::string_view method, std::string_view params) {
    return decoder.decode(method, parsedParams(params), now);
}

// Uses a new decoder for each call. Nothing has been announced yet, so a completed tool call
// yields its start as well as its completion.
CodexValues decodeCodex(std::string_view method, std::string_view params) {
    CodexAppServerDecoder decoder;
    return decodeCodex(decoder, method, params);
}

// In these builders the inner braces fill the payload and the outer ones the kind that wraps it.
CodexDecoded codexRaw(std::string nativeType, JSONValue native) {
    return {std::move(nativeType), kind::Raw{{std::move(native)}}};
}
// A partial value is one chunk of a message; a value with partial false carries the message's full
// text under the same id.
CodexDecoded codexText(std::string nativeType, std::string id, std::string body, bool partial) {
    return {std::move(nativeType), kind::AssistantText{{std::move(id), std::move(body), partial}}};
}
CodexDecoded codexThinking(std::string nativeType, std::string id, std::string body, bool partial) {
    return {std::move(nativeType), kind::Thinking{{std::move(id), std::move(body), partial}}};
}
// The input is given as JSON text and compared after parsing. A start and its completion are
// expected to carry the same input.
CodexDecoded started(std::string nativeType, std::string id, std::string name, std::string_view input) {
    return {std::move(nativeType),
            kind::ToolCallStarted{{std::move(id), std::move(name), parsedParams(input)}}};
}
CodexDecoded completed(std::string nativeType, std::string id, std::string name, std::string_view input) {
    return {std::move(nativeType),
            kind::ToolCallCompleted{{std::move(id), std::move(name), parsedParams(input)}}};
}
// Content is a JSON value rather than a string because the decoder passes on null, objects and
// text as they came.
CodexDecoded result(std::string nativeType, std::string id, JSONValue content, bool isError) {
    return {std::move(nativeType), kind::ToolResult{{std::move(id), std::move(content), isError}}};
}
// The id stays empty when the item has none. File changes get no placeholder id, unlike messages
// and tool calls.
CodexDecoded codexFileChange(std::string path, CodexChangeKind change, std::optional<std::string> id) {
    return {"item/fileChange", kind::FileChange{{std::move(path), change, std::move(id)}}};
}
// The last argument is the error as the server sent it, or empty when a failed turn gave no error
// at all.
CodexDecoded error(std::string nativeType, bool recoverable, std::string message,
                   std::optional<JSONValue> native) {
    return {std::move(nativeType), kind::Error{{recoverable, std::move(message), std::move(native)}}};
}
// An empty reason stands for a turn whose status was not a string.
CodexDecoded turnCompleted(std::optional<std::string> stopReason) {
    return {"turn/completed", kind::TurnCompleted{{std::move(stopReason)}}};
}
CodexDecoded usageUpdate(Usage u) {
    return {"thread/tokenUsage/updated", kind::Usage{u}};
}

// One notification and the full list of values it must give, in order. An empty list means the
// notification is deliberately silent.
struct NotificationCase {
    const char* method;
    const char* params;
    CodexValues expected;
};

// Each case runs on its own decoder, so cases cannot affect one another and ids may repeat between
// them. A failed case does not stop those after it.
void expectCases(const std::vector<NotificationCase>& cases) {
    for (const NotificationCase& c : cases)
        EXPECT_EQ(decodeCodex(c.method, c.params), c.expected) << c.method << " " << c.params;
}

// ---------------------------------------------------------------------------------------------
// Methods.

TEST(CodexAppServerDecoderMethods, DeltasBecomePartialChunks) {
    // The text is read from "delta" and, if that is not a string, from "text": a delta of 3 beside
    // "fallback" gives "fallback". An id that is not a string, such as 7, becomes "msg-unknown".
    // Empty params still give a chunk, with empty text.
    expectCases({
        {"item/agentMessage/delta",
         R"({"itemId":"m1","delta":"Hel"})",
         {codexText("item/agentMessage/delta", "m1", "Hel", true)}},
        {"item/agentMessage/delta",
         R"({"itemId":7,"text":"lo"})",
         {codexText("item/agentMessage/delta", "msg-unknown", "lo", true)}},
        {"item/agentMessage/delta",
         R"({"itemId":"m1","delta":3,"text":"fallback"})",
         {codexText("item/agentMessage/delta", "m1", "fallback", true)}},
        {"item/agentMessage/delta", R"({})", {codexText("item/agentMessage/delta", "msg-unknown", "", true)}},
        {"item/reasoning/textDelta",
         R"({"itemId":"r1","delta":"hmm"})",
         {codexThinking("item/reasoning/textDelta", "r1", "hmm", true)}},
        {"item/reasoning/summaryTextDelta",
         R"({"itemId":"r1","delta":"**Plan**"})",
         {codexThinking("item/reasoning/summaryTextDelta", "r1", "**Plan**", true)}},
    });
}

TEST(CodexAppServerDecoderMethods, QuietMethodsGiveNothingAndUnknownOnesAreKeptRaw) {
    // The params hold a "delta" on purpose: these methods are silent because of their name,
    // whatever they carry.
    for (const char* method :
         {"thread/started", "turn/started", "item/reasoning/summaryPartAdded",
          "item/commandExecution/outputDelta", "item/commandExecution/terminalInteraction",
          "item/fileChange/outputDelta", "item/fileChange/patchUpdated", "item/mcpToolCall/progress",
          "item/plan/delta", "item/autoApprovalReview/started", "item/autoApprovalReview/completed",
          "thread/status/changed", "mcpServer/startupStatus/updated", "remoteControl/status/changed"})
        EXPECT_EQ(decodeCodex(method, R"({"threadId":"t","delta":"x"})"), CodexValues{}) << method;

    // The params describe a failed turn, yet "turn/failed" gives no error event. Only
    // "turn/completed" with that status does; every other name here is kept raw with its params
    // whole.
    const char* params = R"({"threadId":"t","turn":{"id":"u","status":"failed"}})";
    expectCases({
        {"turn/failed", params, {codexRaw("turn/failed", parsedParams(params))}},
        {"item/updated", params, {codexRaw("item/updated", parsedParams(params))}},
        // Matched exactly: neither case nor a trailing slash is forgiven.
        {"Turn/Completed", params, {codexRaw("Turn/Completed", parsedParams(params))}},
        {"turn/completed/", params, {codexRaw("turn/completed/", parsedParams(params))}},
        {"", "null", {codexRaw("", JSONValue(nullptr))}},
    });
}

TEST(CodexAppServerDecoderMethods, TurnCompletion) {
    // A failed turn gives two values, the error first and then the completion, so a reader sees
    // the cause before the turn closes. The message is the error's own "message", else the error
    // itself if it is a string, else "Turn failed". An interrupted turn is not an error, and a
    // status of 5 completes with no reason.
    expectCases({
        {"turn/completed", R"({"turn":{"id":"u","status":"completed"}})", {turnCompleted("completed")}},
        {"turn/completed", R"({"turn":{"status":"interrupted"}})", {turnCompleted("interrupted")}},
        // Without a "turn" member the params are the turn.
        {"turn/completed", R"({"status":"completed"})", {turnCompleted("completed")}},
        {"turn/completed", R"({"turn":{"status":5}})", {turnCompleted(std::nullopt)}},
        {"turn/completed",
         R"({"turn":{"status":"failed","error":{"message":"quota exceeded","code":429}}})",
         {error("turn/completed", false, "quota exceeded",
                parsedParams(R"({"message":"quota exceeded","code":429})")),
          turnCompleted("failed")}},
        {"turn/completed",
         R"({"turn":{"status":"failed","error":"stream closed"}})",
         {error("turn/completed", false, "stream closed", JSONValue("stream closed")),
          turnCompleted("failed")}},
        {"turn/completed",
         R"({"turn":{"status":"failed","error":{"message":3}}})",
         {error("turn/completed", false, "Turn failed", parsedParams(R"({"message":3})")),
          turnCompleted("failed")}},
        {"turn/completed",
         R"({"turn":{"status":"failed"}})",
         {error("turn/completed", false, "Turn failed", std::nullopt), turnCompleted("failed")}},
    });
}

TEST(CodexAppServerDecoderMethods, TokenUsageReadsTheLastCallAndItsContext) {
    // The context is the input plus the cached input: 100 + 40 = 140. With "last" present, both
    // the total of 900 and the 1 beside it are ignored. Without "tokenUsage" the params themselves
    // are read. The string "100" and the fraction 1.5 do not count as numbers of tokens, so their
    // fields stay unset, and so does the context.
    expectCases({
        {"thread/tokenUsage/updated",
         R"({"tokenUsage":{"total":{"inputTokens":900},"inputTokens":1,"last":{"inputTokens":100,
             "cachedInputTokens":40,"outputTokens":12,"reasoningOutputTokens":5}}})",
         {usageUpdate({.inputTokens = 100,
                       .cachedInputTokens = 40,
                       .outputTokens = 12,
                       .reasoningTokens = 5,
                       .contextInputTokens = 140})}},
        // No "last": the numbers beside it count.
        {"thread/tokenUsage/updated",
         R"({"tokenUsage":{"inputTokens":10,"outputTokens":2}})",
         {usageUpdate({.inputTokens = 10, .outputTokens = 2, .contextInputTokens = 10})}},
        {"thread/tokenUsage/updated",
         R"({"cachedInputTokens":7})",
         {usageUpdate({.cachedInputTokens = 7, .contextInputTokens = 7})}},
        {"thread/tokenUsage/updated",
         R"({"tokenUsage":{"last":{"inputTokens":"100","outputTokens":1.5}}})",
         {usageUpdate({})}},
        // A sum past the 64-bit range stops at its bound.
        {"thread/tokenUsage/updated",
         R"({"inputTokens":9223372036854775807,"cachedInputTokens":1})",
         {usageUpdate({.inputTokens = INT64_MAX, .cachedInputTokens = 1, .contextInputTokens = INT64_MAX})}},
    });
}

TEST(CodexAppServerDecoderMethods, ErrorNotifications) {
    // For this method the native value is the whole params, whereas a failed turn keeps only its
    // "error" member.
    const auto errorCase = [](const char* params, bool recoverable, std::string message) {
        return NotificationCase{
            "error", params, {error("error", recoverable, std::move(message), parsedParams(params))}};
    };
    // The message is looked for in error.message, then in "error" itself if it is a string, then
    // in the "message" beside it, and last falls back to "Error". So {"message":1} with "beside"
    // next to it gives "beside". Only a boolean true in "willRetry" makes the error recoverable;
    // the string "yes" does not.
    expectCases({
        errorCase(R"({"error":{"message":"rate limited"},"willRetry":true})", true, "rate limited"),
        errorCase(R"({"error":"disconnected","message":"ignored"})", false, "disconnected"),
        errorCase(R"({"message":"X","willRetry":true})", true, "X"),
        errorCase(R"({"error":{"message":1},"message":"beside","willRetry":"yes"})", false, "beside"),
        errorCase(R"({})", false, "Error"),
        errorCase(R"("not an object")", false, "Error"),
    });
}

TEST(CodexAppServerDecoderMethods, RateLimitsNeedAUsableSecondaryWindow) {
    // Both windows are sent but only the secondary one is reported, so the primary's 80 percent
    // must not show up in the result.
    const CodexValues values = decodeCodex("account/rateLimits/updated",
                                           R"({"rateLimits":{"primary":{"usedPercent":80},
                   "secondary":{"usedPercent":42.5,"windowDurationMins":10080,"resetsAt":1766000000}}})");
    // An absolute reset time is read as Unix seconds and does not depend on the time passed to the
    // decoder.
    const CodexValues expected{
        {"account/rateLimits/updated",
         kind::CodexUsage{{CodexUsageWindow{42.5, 10080, Date::fromUnixSeconds(1766000000)}}}}};
    EXPECT_EQ(values, expected);

    // Reset times in seconds are counted from the time the caller gives.
    const CodexValues relative =
        decodeCodex("account/rateLimits/updated", R"({"secondary":{"usedPercent":1,"resetsInSeconds":60}})");
    // Stops the test here when no value came, since the next line indexes the list. These params
    // also lack the "rateLimits" wrapper, in which case the windows are read from the params
    // directly.
    ASSERT_EQ(relative.size(), 1u);
    EXPECT_EQ(std::get<kind::CodexUsage>(relative[0].kind.value).payload.weekly->resetsAt,
              now.addingSeconds(60));

    // A lone primary window, a percentage sent as a string, and params without any window each
    // give no event at all rather than one with blanks.
    for (const char* params : {R"({"rateLimits":{"primary":{"usedPercent":80}}})",
                               R"({"rateLimits":{"secondary":{"usedPercent":"80"}}})", R"({})", R"([])"})
        EXPECT_EQ(decodeCodex("account/rateLimits/updated", params), CodexValues{}) << params;
}

// ---------------------------------------------------------------------------------------------
// Items.

TEST(CodexAppServerDecoderItems, CommandStartedThenCompletedIsStartedOnce) {
    // One decoder for the whole test, because the point is what it remembers from one notification
    // to the next.
    CodexAppServerDecoder decoder;
    // The tool's input is the command and its folder only. Status, exit code and output of the
    // item stay out of it, so it is the same at start and at completion.
    const char* input = R"({"command":"/bin/bash -lc 'ls'","cwd":"/work/tree"})";
    EXPECT_EQ(decodeCodex(decoder, "item/started",
                          R"({"item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'ls'",
                         "cwd":"/work/tree","status":"inProgress"}})"),
              (CodexValues{started("item/commandExecution", "c1", "Bash", input)}));
    // The call was announced above, so this gives two values, completion and result, and no second
    // start.
    EXPECT_EQ(decodeCodex(decoder, "item/completed",
                          R"({"item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'ls'",
                         "cwd":"/work/tree","status":"completed","exitCode":0,"aggregatedOutput":"a\nb\n"}})"),
              (CodexValues{completed("item/commandExecution", "c1", "Bash", input),
                           result("item/commandExecution", "c1", JSONValue("a\nb\n"), false)}));
    // The id stays in the set after the call has completed, which is why the repeated start below
    // is silent.
    EXPECT_EQ(decoder.startedToolCallIDs().count("c1"), 1u);

    // A second start of the same id announces nothing; a completion never seen started gets
    // its start first.
    EXPECT_EQ(decodeCodex(decoder, "item/started", R"({"item":{"type":"commandExecution","id":"c1"}})"),
              CodexValues{});
    // With no earlier start the single notification gives three values. The item has no "cwd", so
    // the input has none either; a missing output becomes an empty string, and without exit code
    // or status the result is not an error.
    EXPECT_EQ(decodeCodex(decoder, "item/completed",
                          R"({"item":{"type":"commandExecution","id":"c2","command":"pwd"}})"),
              (CodexValues{started("item/commandExecution", "c2", "Bash", R"({"command":"pwd"})"),
                           completed("item/commandExecution", "c2", "Bash", R"({"command":"pwd"})"),
                           result("item/commandExecution", "c2", JSONValue(""), false)}));
}

TEST(CodexAppServerDecoderItems, CommandResultErrorAndContent) {
    // A result is an error if the status is "failed" or "declined", or if a whole-number exit code
    // is not 0; either is enough. So 0 with "failed" and 2 with "completed" are both errors, while
    // 1.5 is no exit code and is ignored. Output that is absent becomes "", but an explicit null
    // stays null.
    struct Row {
        const char* members;
        JSONValue content;
        bool isError;
    } rows[] = {
        {R"("exitCode":0,"status":"failed","aggregatedOutput":"x")", JSONValue("x"), true},
        {R"("exitCode":2,"status":"completed","aggregatedOutput":"x")", JSONValue("x"), true},
        {R"("exitCode":-1)", JSONValue(""), true},
        {R"("status":"completed")", JSONValue(""), false},
        // Declined by the user, so never run: an error, whatever else the item says.
        {R"("exitCode":"1","status":"declined")", JSONValue(""), true},
        {R"("exitCode":0,"status":"declined","aggregatedOutput":"")", JSONValue(""), true},
        {R"("exitCode":1.5,"aggregatedOutput":null)", JSONValue(nullptr), false},
        {R"("exitCode":0,"aggregatedOutput":{"lines":["a"]})", parsedParams(R"({"lines":["a"]})"), false},
    };
    for (const Row& r : rows) {
        // The row's members are spliced into the item object, and the two closing braces end the
        // item and then the params.
        const std::string params =
            std::string(R"({"item":{"type":"commandExecution","id":"c",)") + r.members + "}}";
        const CodexValues values = decodeCodex("item/completed", params);
        // The command was never started on this fresh decoder, so the values are start, completion
        // and result, with the result at index 2.
        ASSERT_EQ(values.size(), 3u) << params;
        EXPECT_EQ(values[2], result("item/commandExecution", "c", r.content, r.isError)) << params;
    }
}

TEST(CodexAppServerDecoderItems, ToolNamesInputsAndPlaceholders) {
    // The first value of a completed item that was never started: its start.
    struct Row {
        // Members of the wrong type count as missing: the id 4 becomes "cmd-unknown", the command
        // ["ls"] becomes "" and the folder 7 is dropped. MCP arguments are the exception and are
        // kept as any JSON: null stays null, and only absent arguments become {}. Absent server
        // and tool names are filled with "server" and "tool", giving "mcp__server__tool".
        const char* item;
        CodexDecoded expected;
    } rows[] = {
        {R"({"type":"commandExecution"})",
         started("item/commandExecution", "cmd-unknown", "Bash", R"({"command":""})")},
        {R"({"type":"commandExecution","id":4,"command":["ls"],"cwd":7})",
         started("item/commandExecution", "cmd-unknown", "Bash", R"({"command":""})")},
        {R"({"type":"mcpToolCall","id":"m","server":"G","tool":"T","arguments":[1,2]})",
         started("item/mcpToolCall", "m", "mcp__G__T", "[1,2]")},
        {R"({"type":"mcpToolCall","id":"m","server":"morvane","tool":"ask","arguments":null})",
         started("item/mcpToolCall", "m", "mcp__morvane__ask", "null")},
        {R"({"type":"mcpToolCall"})", started("item/mcpToolCall", "mcp-unknown", "mcp__server__tool", "{}")},
        {R"({"type":"webSearch","id":"w","query":"asio strands"})",
         started("item/webSearch", "w", "WebSearch", R"({"query":"asio strands"})")},
        {R"({"type":"webSearch","query":1})",
         started("item/webSearch", "web-unknown", "WebSearch", R"({"query":""})")},
    };
    // Only the first value is compared, because the number of values differs: a web search gives
    // two, the other kinds three.
    for (const Row& r : rows) {
        const std::string params = std::string(R"({"item":)") + r.item + "}";
        const CodexValues values = decodeCodex("item/completed", params);
        ASSERT_FALSE(values.empty()) << params;
        EXPECT_EQ(values[0], r.expected) << params;
    }
}

TEST(CodexAppServerDecoderItems, McpResultsAndWebSearchHasNone) {
    // An MCP result is passed on whole, with its "content" wrapper, and is null when the item has
    // none. Both "failed" and "declined" mark it as an error. A web search ends with its
    // completion, so nothing may wait for a result from it.
    expectCases({
        {"item/completed",
         R"({"item":{"type":"mcpToolCall","id":"m","server":"s","tool":"t","status":"completed",
             "result":{"content":[{"type":"text","text":"ok"}]}}})",
         {started("item/mcpToolCall", "m", "mcp__s__t", "{}"),
          completed("item/mcpToolCall", "m", "mcp__s__t", "{}"),
          result("item/mcpToolCall", "m", parsedParams(R"({"content":[{"type":"text","text":"ok"}]})"),
                 false)}},
        {"item/completed",
         R"({"item":{"type":"mcpToolCall","id":"m","server":"s","tool":"t","status":"failed"}})",
         {started("item/mcpToolCall", "m", "mcp__s__t", "{}"),
          completed("item/mcpToolCall", "m", "mcp__s__t", "{}"),
          result("item/mcpToolCall", "m", JSONValue(nullptr), true)}},
        {"item/completed",
         R"({"item":{"type":"mcpToolCall","id":"m","server":"s","tool":"t","status":"declined"}})",
         {started("item/mcpToolCall", "m", "mcp__s__t", "{}"),
          completed("item/mcpToolCall", "m", "mcp__s__t", "{}"),
          result("item/mcpToolCall", "m", JSONValue(nullptr), true)}},
        {"item/completed",
         R"({"item":{"type":"webSearch","id":"w","query":"q"}})",
         {started("item/webSearch", "w", "WebSearch", R"({"query":"q"})"),
          completed("item/webSearch", "w", "WebSearch", R"({"query":"q"})")}},
    });
}

TEST(CodexAppServerDecoderItems, MessagesAndReasoningOnlyWhenCompleted) {
    // A started message or reasoning item gives nothing, since its text arrives as deltas and then
    // in full on completion. For reasoning, the strings in "summary" and then "content" are joined
    // by line breaks and other entries skipped, so ["A",1] and [null,"B"] give "A\nB". The "text"
    // member is used only when those give nothing, as in the case that yields "C".
    expectCases({
        {"item/started", R"({"item":{"type":"agentMessage","id":"m","text":""}})", {}},
        {"item/completed",
         R"({"item":{"type":"agentMessage","id":"m","text":"Done."}})",
         {codexText("item/agentMessage", "m", "Done.", false)}},
        {"item/completed",
         R"({"item":{"type":"agentMessage"}})",
         {codexText("item/agentMessage", "msg-unknown", "", false)}},
        {"item/started", R"({"item":{"type":"reasoning","id":"r","summary":["A"]}})", {}},
        {"item/completed",
         R"({"item":{"type":"reasoning","id":"r","summary":["A",1],"content":[null,"B"],"text":"C"}})",
         {codexThinking("item/reasoning", "r", "A\nB", false)}},
        {"item/completed",
         R"({"item":{"type":"reasoning","id":"r","summary":[],"content":[],"text":"C"}})",
         {codexThinking("item/reasoning", "r", "C", false)}},
        {"item/completed",
         R"({"item":{"type":"reasoning","summary":"A","content":{"x":"B"}}})",
         {codexThinking("item/reasoning", "msg-unknown", "", false)}},
        {"item/started", R"({"item":{"type":"userMessage","id":"u","content":[]}})", {}},
        {"item/completed", R"({"item":{"type":"userMessage","id":"u","content":[]}})", {}},
    });
}

TEST(CodexAppServerDecoderItems, FileChangesOnlyFromACompletedItem) {
    // Covers the three kinds and a rename; the fourth change has no path and must be dropped
    // without affecting the others.
    const char* changes = R"([{"path":"a.txt","kind":{"type":"add"}},
        {"path":"b.txt","kind":{"type":"update","move_path":"c.txt"}},
        {"path":"d.txt","kind":{"type":"delete"}},{"kind":{"type":"add"}}])";
    // Varies only the status, so a difference in the outcome can come from nothing else.
    const auto item = [&](const char* status) {
        return std::string(R"({"item":{"type":"fileChange","id":"p1","status":")") + status +
               R"(","changes":)" + changes + "}}";
    };
    // An update with a "move_path" counts as a rename and is reported under its old path, b.txt;
    // the new path is not part of the value.
    EXPECT_EQ(decodeCodex("item/completed", item("completed")),
              (CodexValues{codexFileChange("a.txt", CodexChangeKind::add, "p1"),
                           codexFileChange("b.txt", CodexChangeKind::rename, "p1"),
                           codexFileChange("d.txt", CodexChangeKind::remove, "p1")}));
    // A patch that failed or was declined changed no files, so reporting its paths would mislead a
    // reader about the worktree.
    EXPECT_EQ(decodeCodex("item/completed", item("failed")), CodexValues{});
    EXPECT_EQ(decodeCodex("item/completed", item("declined")), CodexValues{});
    // The method decides as well as the status: a started item is silent even when it claims to be
    // completed.
    EXPECT_EQ(decodeCodex("item/started", item("completed")), CodexValues{});

    // Anything not recognised as add, delete or move falls back to update: a null "move_path", a
    // kind given as the bare string "add", no kind, or the unknown type "rename". A path that is
    // not a string drops the change, and "changes" that is missing or not an array gives no
    // values.
    expectCases({
        {"item/completed",
         R"({"item":{"type":"fileChange","status":"completed","changes":[
             {"path":"u","kind":{"type":"update"}},{"path":"v","kind":{"type":"update","move_path":null}},
             {"path":"w","kind":"add"},{"path":"x"},{"path":"y","kind":{"type":"rename"}},{"path":3}]}})",
         {codexFileChange("u", CodexChangeKind::update, std::nullopt),
          codexFileChange("v", CodexChangeKind::update, std::nullopt),
          codexFileChange("w", CodexChangeKind::update, std::nullopt),
          codexFileChange("x", CodexChangeKind::update, std::nullopt),
          codexFileChange("y", CodexChangeKind::update, std::nullopt)}},
        {"item/completed",
         R"({"item":{"type":"fileChange","id":"p","status":"completed","changes":{"path":"a"}}})",
         {}},
        {"item/completed", R"({"item":{"type":"fileChange","id":"p","status":"completed"}})", {}},
    });
}

TEST(CodexAppServerDecoderItems, ItemsWithoutAUsableTypeAreKeptRaw) {
    // Without an item the raw value holds just the method's name, not the params. With an item
    // that lacks a string type it holds that item, under the method's name. A "plan" item has a
    // type, so it is quiet at its start and kept raw as "item/plan" when completed.
    expectCases({
        {"item/started", R"({"threadId":"t"})", {codexRaw("item/started", JSONValue("item/started"))}},
        {"item/completed", R"([1])", {codexRaw("item/completed", JSONValue("item/completed"))}},
        {"item/completed",
         R"({"item":{"id":"x"}})",
         {codexRaw("item/completed", parsedParams(R"({"id":"x"})"))}},
        {"item/started", R"({"item":"text"})", {codexRaw("item/started", JSONValue("text"))}},
        {"item/completed",
         R"({"item":{"type":5}})",
         {codexRaw("item/completed", parsedParams(R"({"type":5})"))}},
        {"item/started", R"({"item":{"type":"plan","id":"p"}})", {}},
        {"item/completed",
         R"({"item":{"type":"plan","id":"p","text":"1. x"}})",
         {codexRaw("item/plan", parsedParams(R"({"type":"plan","id":"p","text":"1. x"})"))}},
    });
}

TEST(CodexAppServerDecoderItems, AnnouncedCallsBelongToOneDecoder) {
    CodexAppServerDecoder first;
    // Only the side effect matters here: the decoder now knows the id "m", so the same start gives
    // nothing the next time.
    decodeCodex(first, "item/started", R"({"item":{"type":"mcpToolCall","id":"m"}})");
    EXPECT_EQ(decodeCodex(first, "item/started", R"({"item":{"type":"mcpToolCall","id":"m"}})"),
              CodexValues{});
    // A command and an MCP call without ids share nothing but their placeholders, which are
    // distinct.
    EXPECT_EQ(decodeCodex(first, "item/started", R"({"item":{"type":"commandExecution"}})").size(), 1u);
    // Adding no id does not merge the kinds: the placeholders are "cmd-unknown", "mcp-unknown" and
    // "web-unknown", so each kind's first start without an id is still announced.
    EXPECT_EQ(decodeCodex(first, "item/started", R"({"item":{"type":"mcpToolCall"}})").size(), 1u);
    EXPECT_EQ(decodeCodex(first, "item/started", R"({"item":{"type":"webSearch"}})").size(), 1u);

    // A new decoder starts with an empty memory and announces "m" again. A decoder kept over from
    // another run would swallow the start of a call that reused an id.
    CodexAppServerDecoder next;
    EXPECT_EQ(decodeCodex(next, "item/started", R"({"item":{"type":"mcpToolCall","id":"m"}})").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// File paths of an item.

TEST(CodexAppServerDecoderPaths, FileChangeItemPaths) {
    using Paths = CodexAppServerDecoder::FileChangeItemPaths;
    // The middle change has no path and is skipped, leaving "a" and "b/c" in their order.
    const char* twoChanges =
        R"({"item":{"type":"fileChange","id":"p","changes":[{"path":"a"},{"kind":{}},{"path":"b/c"}]}})";
    // Paths are returned only for a file change with a string id and at least one string path;
    // otherwise the result is empty rather than a list without entries. No status is needed, so
    // the paths are known as early as the item's start. "item/updated" counts here too, although
    // decode merely keeps it raw.
    struct Row {
        const char* method;
        const char* params;
        std::optional<Paths> expected;
    } rows[] = {
        {"item/updated", twoChanges, Paths{"p", {"a", "b/c"}}},
        {"item/started", twoChanges, Paths{"p", {"a", "b/c"}}},
        {"item/completed", twoChanges, Paths{"p", {"a", "b/c"}}},
        {"turn/completed", twoChanges, std::nullopt},
        {"item/updated", R"({"item":{"type":"commandExecution","id":"p","changes":[{"path":"a"}]}})",
         std::nullopt},
        {"item/updated", R"({"item":{"type":"fileChange","changes":[{"path":"a"}]}})", std::nullopt},
        {"item/updated", R"({"item":{"type":"fileChange","id":"p","changes":[{"path":1}]}})", std::nullopt},
        {"item/updated", R"({"item":{"type":"fileChange","id":"p"}})", std::nullopt},
        {"item/updated", R"({})", std::nullopt},
        {"item/updated", R"(null)", std::nullopt},
    };
    // The function is static and needs no decoder, so asking for paths does not touch what a
    // decoder remembers.
    for (const Row& r : rows)
        EXPECT_EQ(CodexAppServerDecoder::fileChangeItemPaths(r.method, parsedParams(r.params)), r.expected)
            << r.method << " " << r.params;
}

// ---------------------------------------------------------------------------------------------
// Recorded sessions of the served CLI, decoded whole with one decoder each, as a run does.

struct Recording {
    // The values are for checking single events closely, the summary for checking the order of the
    // whole session at a glance. Both lists have the same length and index.
    CodexValues values;
    std::vector<std::string> summary; // native type and kind of each value, in order
};

// Replays one recorded session, one JSON message per line. An unopened file is reported by EXPECT,
// as ASSERT cannot be used in a function that returns a value; the loop then reads nothing, and
// the callers' size checks stop them before they index the empty list.
Recording decodeRecording(const char* name) {
    const auto file =
        morvane::testing::sourceTree() / "MorvaneCore" / "tests" / "Backends" / "Codex" / "fixtures" / name;
    std::ifstream in(file);
    EXPECT_TRUE(in) << file;
    // Lives for the whole file, so a call's completion finds its earlier start, as it does in a
    // real run.
    CodexAppServerDecoder decoder;
    Recording recording;
    for (std::string line; std::getline(in, line);) {
        const JSONValue message = parsedParams(line);
        const JSONValue* method = message["method"];
        // Responses and the server's own requests (approvals) are not the decoder's.
        if (!method || !method->stringValue() || message["id"]) continue;
        // A notification without params is decoded with a default JSON value instead of being
        // skipped.
        const JSONValue* params = message["params"];
        // The returned list lives until the loop ends, so its elements can be taken by reference
        // and moved out.
        for (CodexDecoded& value :
             decoder.decode(*method->stringValue(), params ? *params : JSONValue(), now)) {
            // Has to come before the move below, which leaves the value's contents unspecified.
            recording.summary.push_back(value.nativeType.value_or("<none>") + " " +
                                        std::string(value.kind.tag()));
            recording.values.push_back(std::move(value));
        }
    }
    return recording;
}

using Summary = std::vector<std::string>;

// Expected in two of the recordings. The context is again input plus cached input, 100 + 40 = 140;
// the reasoning tokens are not added to it.
const CodexDecoded lastCallUsage = usageUpdate({.inputTokens = 100,
                                                .cachedInputTokens = 40,
                                                .outputTokens = 20,
                                                .reasoningTokens = 5,
                                                .contextInputTokens = 140});

TEST(CodexAppServerDecoderRecordings, TextWithReasoning) {
    // The session streams its reasoning and then its answer, and each ends with one full value
    // after its three chunks. A reader that joins the chunks must replace them with the full text,
    // not append it.
    const Recording r = decodeRecording("appserver-text.jsonl");
    EXPECT_EQ(r.summary, (Summary{
                             "item/reasoning/summaryTextDelta thinking",
                             "item/reasoning/summaryTextDelta thinking",
                             "item/reasoning/summaryTextDelta thinking",
                             "item/reasoning thinking",
                             "item/agentMessage/delta assistantText",
                             "item/agentMessage/delta assistantText",
                             "item/agentMessage/delta assistantText",
                             "item/agentMessage assistantText",
                             "thread/tokenUsage/updated usage",
                             "turn/completed turnCompleted",
                         }));
    ASSERT_EQ(r.values.size(), 10u);
    // The chunks and the full value at index 3 share one id, which is what lets a reader match
    // them. Chunks may break in the middle of a word.
    EXPECT_EQ(r.values[0], codexThinking("item/reasoning/summaryTextDelta", "rs_standin_1_0",
                                         "The user wants a greetin", true));
    EXPECT_EQ(r.values[3], codexThinking("item/reasoning", "rs_standin_1_0",
                                         "The user wants a greeting; one short line will do.", false));
    // The last chunk is only the tail of the message, while the value after it repeats the text
    // from its beginning.
    EXPECT_EQ(r.values[6], codexText("item/agentMessage/delta", "msg_standin_1_1", "l deltas.", true));
    EXPECT_EQ(r.values[7], codexText("item/agentMessage", "msg_standin_1_1",
                                     "Hello from the stand-in. This reply spans several deltas.", false));
    EXPECT_EQ(r.values[8], lastCallUsage);
    EXPECT_EQ(r.values[9], turnCompleted("completed"));
}

TEST(CodexAppServerDecoderRecordings, AllowedCommand) {
    // The approval request itself is missing from this list because it has an id and
    // decodeRecording skips it. The notice that it was resolved has none, and as a method without
    // a rule of its own it comes through raw.
    const Recording r = decodeRecording("appserver-exec-approval.jsonl");
    EXPECT_EQ(r.summary, (Summary{
                             "item/commandExecution toolCallStarted",
                             "serverRequest/resolved raw",
                             "item/commandExecution toolCallCompleted",
                             "item/commandExecution toolResult",
                             "thread/tokenUsage/updated usage",
                             "item/agentMessage/delta assistantText",
                             "item/agentMessage assistantText",
                             "thread/tokenUsage/updated usage",
                             "turn/completed turnCompleted",
                         }));
    ASSERT_EQ(r.values.size(), 9u);
    // The input holds the command as the server reports it, wrapped in its shell call, and is the
    // same for start and completion.
    const char* input =
        R"({"command":"/bin/bash -lc 'echo hi > notes.txt'","cwd":"/tmp/morvane-codex-capture/repo"})";
    EXPECT_EQ(r.values[0], started("item/commandExecution", "call_exec_1", "Bash", input));
    EXPECT_EQ(r.values[2], completed("item/commandExecution", "call_exec_1", "Bash", input));
    // The served CLI reports no output for a silent command as null, which is kept.
    EXPECT_EQ(r.values[3], result("item/commandExecution", "call_exec_1", JSONValue(nullptr), false));
    EXPECT_EQ(r.values[6], codexText("item/agentMessage", "msg_standin_2_0", "Wrote notes.txt.", false));
    EXPECT_EQ(r.values[8], turnCompleted("completed"));
}

TEST(CodexAppServerDecoderRecordings, AppliedPatch) {
    // The patch shows up once, from its completed item, and has no start or result as a command
    // would. The diff notifications have no rule of their own and stay raw, one of them after the
    // last message.
    const Recording r = decodeRecording("appserver-apply-patch.jsonl");
    EXPECT_EQ(r.summary, (Summary{
                             "item/fileChange fileChange",
                             "turn/diff/updated raw",
                             "thread/tokenUsage/updated usage",
                             "item/agentMessage/delta assistantText",
                             "item/agentMessage assistantText",
                             "thread/tokenUsage/updated usage",
                             "turn/diff/updated raw",
                             "turn/completed turnCompleted",
                         }));
    ASSERT_EQ(r.values.size(), 8u);
    // The change carries the item's id, so it can be traced back to the call that made the patch.
    EXPECT_EQ(r.values[0], codexFileChange("/tmp/morvane-codex-capture/repo/hello.txt", CodexChangeKind::add,
                                           "call_patch_1"));
    EXPECT_EQ(r.values[2], lastCallUsage);
    EXPECT_EQ(r.values[7], turnCompleted("completed"));
}

TEST(CodexAppServerDecoderRecordings, FailedTurnIsAnErrorThenItsCompletion) {
    // One failure is told twice: first by the "error" notification, then by the failed turn, which
    // gives its own error before its completion. A reader that shows every error will show this
    // one two times.
    const Recording r = decodeRecording("appserver-failed-turn.jsonl");
    EXPECT_EQ(r.summary, (Summary{
                             "error error",
                             "turn/completed error",
                             "turn/completed turnCompleted",
                         }));
    ASSERT_EQ(r.values.size(), 3u);
    // The message is itself JSON text, written here in two adjoining literals. The decoder hands
    // it on unchanged and does not look for the inner "message".
    const std::string message = R"({"error":{"code":null,"message":"The stand-in has no scripted turn left",)"
                                R"("param":null,"type":"invalid_request_error"}})";
    // std::get throws if the value is of another kind, so a wrong kind fails the test at this
    // line.
    const auto& notified = std::get<kind::Error>(r.values[0].kind.value).payload;
    EXPECT_FALSE(notified.recoverable);
    EXPECT_EQ(notified.message, message);
    const auto& failed = std::get<kind::Error>(r.values[1].kind.value).payload;
    EXPECT_FALSE(failed.recoverable);
    EXPECT_EQ(failed.message, message);
    // Checked before the next line reads through it, since a failed turn may come without an
    // error. The native value keeps members the event has no field for, such as "codexErrorInfo".
    ASSERT_TRUE(failed.native);
    EXPECT_EQ(*(*failed.native)["codexErrorInfo"], JSONValue("other"));
    EXPECT_EQ(r.values[2], turnCompleted("failed"));
}

// ---------------------------------------------------------------------------------------------
// Bad input.

// Params of every shape under every method the decoder knows: each gives its defaults, a raw
// event or nothing, never an exception.
TEST(CodexAppServerDecoderBadInput, ParamsOfAnyShapeNeverThrow) {
    // A mix of methods that are decoded, one that is silent and one that is unknown, so each way
    // through the decoder meets every shape.
    const char* methods[] = {"turn/completed",
                             "item/started",
                             "item/completed",
                             "item/agentMessage/delta",
                             "item/reasoning/textDelta",
                             "thread/tokenUsage/updated",
                             "error",
                             "account/rateLimits/updated",
                             "thread/started",
                             "no/such/method"};
    // Runs from values that are not objects, through objects whose members are null or arrays, to
    // items with a valid type and wrong members. The last has token counts far beyond 64 bits in
    // both directions, which must not break the conversion or the sum.
    const char* shapes[] = {
        "null",
        "true",
        "-3.5",
        R"("text")",
        "[]",
        R"([{"item":{"type":"agentMessage"}}])",
        "{}",
        R"({"item":null,"turn":null,"tokenUsage":null,"error":null,"rateLimits":null})",
        R"({"item":[],"turn":[],"tokenUsage":[],"error":[],"rateLimits":[],"last":[]})",
        R"({"item":{"type":"commandExecution","id":{},"command":{},"exitCode":[],"status":{}}})",
        R"({"item":{"type":"fileChange","status":"completed","changes":[null,1,"a",[],{"path":{}}]}})",
        R"({"item":{"type":"mcpToolCall","server":[],"tool":null,"arguments":"x","result":7}})",
        R"({"tokenUsage":{"last":{"inputTokens":1e300,"cachedInputTokens":-1e30}}})",
    };
    for (const char* method : methods) {
        for (const char* shape : shapes) {
            // New for each pair, so a call announced under one shape cannot silence the start, and
            // with it part of the decoding, under the next.
            CodexAppServerDecoder decoder;
            EXPECT_NO_THROW(decoder.decode(method, parsedParams(shape), now)) << method << " " << shape;
            EXPECT_NO_THROW(CodexAppServerDecoder::fileChangeItemPaths(method, parsedParams(shape)))
                << method << " " << shape;
        }
    }
    // Whatever the params, an unknown method keeps them.
    for (const char* shape : shapes)
        EXPECT_EQ(decodeCodex("no/such/method", shape),
                  (CodexValues{codexRaw("no/such/method", parsedParams(shape))}))
            << shape;
}

} // namespace
} // namespace morvane
