/*
 * Runs ClaudeStreamDecoder over lines of stream JSON and compares the values it returns with
 * expected ones. One group of helpers builds input lines and another builds expected values, so a
 * case reads as lines in, values out. The decoder remembers things between lines: the current
 * message and its parent, open tool blocks, calls already started and file changes awaiting a
 * result. Tests of a sequence therefore feed one decoder in order, while table cases take a new
 * one. The last tests replay whole fixture sessions and check rules over their full output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeStreamDecoder.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "Support/SourceTree.h"

namespace morvane {

// Failures show the values as the event stream would carry them.
void PrintTo(const ClaudeStreamDecoder::Decoded& decoded, std::ostream* os) {
    *os << (decoded.nativeType ? *decoded.nativeType : std::string("<none>")) << " "
        << toJSONText(decoded.kind);
}

namespace {

using Decoded = ClaudeStreamDecoder::Decoded;
using Values = std::vector<Decoded>;
using ChangeKind = FileChange::ChangeKind;

// Any .jsonl file put directly in this directory is also picked up by
// EveryFixtureKeepsTheStreamConsistent, so a new fixture has to keep the rules checked there.
const std::filesystem::path fixtures =
    morvane::testing::sourceTree() / "MorvaneCore" / "tests" / "Backends" / "ClaudeCode" / "fixtures";

// Gives one stream line per element, without line ends. A file that can't be opened is recorded as
// a failure with its path but doesn't throw: the caller goes on with an empty list, so later
// checks in the same test may fail as well.
std::vector<std::string> fixtureLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    EXPECT_TRUE(in) << file;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Feeds the lines in order to the caller's decoder and joins what they yield. The decoder keeps
// its state, so a test can set up a situation here and then decode one more line by itself.
Values decodeAll(ClaudeStreamDecoder& decoder, const std::vector<std::string>& lines) {
    Values all;
    for (const std::string& line : lines)
        for (Decoded& value : decoder.decode(line))
            all.push_back(std::move(value));
    return all;
}

// For streams that stand by themselves: the decoder starts with no state and is gone afterwards.
Values decodeAll(const std::vector<std::string>& lines) {
    ClaudeStreamDecoder decoder;
    return decodeAll(decoder, lines);
}

// Used where the expected payload is parsed JSON. Where the text of the line itself is expected,
// as in raw(none(), "42"), the string is passed without parsing.
JSONValue parsedLine(std::string_view text) {
    return JSONValue::parse(text);
}

// Marks a value whose line had no readable type: text that isn't a JSON object, or an object whose
// type is missing or not a string.
std::optional<std::string> none() {
    return std::nullopt;
}

// The outer braces make the kind and the inner ones its payload struct, the member that payloadsOf
// reads. The builders below have the same shape.
Decoded raw(std::optional<std::string> nativeType, JSONValue native) {
    return {std::move(nativeType), kind::Raw{{std::move(native)}}};
}

// A partial value carries just its own piece of the text, and a value that isn't partial the
// complete block. The parent is the tool call a subagent's message belongs to; it is absent in the
// main conversation.
Decoded assistantText(std::string nativeType, std::string messageID, std::string text, bool partial,
                      std::optional<std::string> parent = std::nullopt) {
    return {std::move(nativeType),
            kind::AssistantText{{std::move(messageID), std::move(text), partial, std::move(parent)}}};
}

Decoded thinking(std::string nativeType, std::string messageID, std::string text, bool partial,
                 std::optional<std::string> parent = std::nullopt) {
    return {std::move(nativeType),
            kind::Thinking{{std::move(messageID), std::move(text), partial, std::move(parent)}}};
}

// The native type is a parameter because a call can be started by a streamed block start or, when
// none came before, by the assistant line. Completion comes from the assistant line, so
// toolCompleted has it fixed.
Decoded toolStarted(std::string nativeType, std::string id, std::string name, JSONValue input,
                    std::optional<std::string> parent = std::nullopt) {
    return {std::move(nativeType),
            kind::ToolCallStarted{{std::move(id), std::move(name), std::move(input), std::move(parent)}}};
}

Decoded toolCompleted(std::string id, std::string name, JSONValue input,
                      std::optional<std::string> parent = std::nullopt) {
    return {"assistant",
            kind::ToolCallCompleted{{std::move(id), std::move(name), std::move(input), std::move(parent)}}};
}

// On the wire a delta names a block index and no call. The decoder has to find the call id through
// the block's start, so the id expected here also tests that lookup.
Decoded inputDelta(std::string id, std::string partialJSON) {
    return {"stream_event/content_block_delta",
            kind::ToolCallInputDelta{{std::move(id), std::move(partialJSON)}}};
}

// The content stays JSON, since a result may hold a string, an array of blocks, an object or null.
Decoded toolResultOf(std::string id, JSONValue content, bool isError) {
    return {"user", kind::ToolResult{{std::move(id), std::move(content), isError}}};
}

// The native type is that of the tool result line, because the change is released there and not by
// the assistant line that made the call.
Decoded fileChange(std::string path, ChangeKind changeKind, std::string id) {
    return {"user", kind::FileChange{{std::move(path), changeKind, std::move(id), std::nullopt}}};
}

// Picks the payloads of one kind in stream order and skips the rest. C is a wrapper such as
// kind::Usage; the element type follows from its payload member, so results compare directly with
// plain payload structs.
template <class C> std::vector<decltype(C::payload)> payloadsOf(const Values& values) {
    std::vector<decltype(C::payload)> out;
    for (const Decoded& value : values)
        if (const C* c = std::get_if<C>(&value.kind.value)) out.push_back(c->payload);
    return out;
}

// Stream-event lines as the CLI writes them, for the cases built by hand.
std::string messageStart(std::string_view id, std::string_view parent = "null") {
    // The parent goes in as raw JSON: the default is the literal null, and an id has to bring its
    // own quotes. The message id gets its quotes here.
    return R"({"type":"stream_event","event":{"type":"message_start","message":{"id":")" + std::string(id) +
           R"(","content":[]}},"parent_tool_use_id":)" + std::string(parent) + "}";
}
// The block is a complete JSON object. Its index is how later deltas and the stop refer to it.
std::string blockStart(int index, std::string_view block, std::string_view parent = "null") {
    return R"({"type":"stream_event","event":{"type":"content_block_start","index":)" +
           std::to_string(index) + R"(,"content_block":)" + std::string(block) +
           R"(},"parent_tool_use_id":)" + std::string(parent) + "}";
}
// Has no parent_tool_use_id, so a streamed chunk can get its parent only from what the decoder
// remembers of the last message start.
std::string blockDelta(int index, std::string_view delta) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":)" +
           std::to_string(index) + R"(,"delta":)" + std::string(delta) + "}}";
}
std::string blockStop(int index) {
    return R"({"type":"stream_event","event":{"type":"content_block_stop","index":)" + std::to_string(index) +
           "}}";
}
// The content is the whole JSON array, brackets included, so a case can pass several blocks or
// malformed ones.
std::string assistantLine(std::string_view id, std::string_view content, std::string_view parent = "null") {
    return R"({"type":"assistant","message":{"id":")" + std::string(id) + R"(","content":)" +
           std::string(content) + R"(},"parent_tool_use_id":)" + std::string(parent) + "}";
}
// The input is raw JSON, while the id and name are quoted here without escaping, so they must not
// contain quotes or backslashes.
std::string toolUse(std::string_view id, std::string_view name, std::string_view input) {
    return R"({"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(name) +
           R"(","input":)" + std::string(input) + "}";
}
// The content is fixed to the string "ok"; expected values built with toolResultOf must use the
// same text.
std::string toolResultLine(std::string_view id, bool isError) {
    return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
           std::string(id) + R"(","content":"ok","is_error":)" + (isError ? "true" : "false") + "}]}}";
}

// ---------------------------------------------------------------------------------------------
// Lines that carry nothing the decoder knows: each becomes one raw value or nothing, and never
// an exception.

struct LineCase {
    // Printed when a comparison fails, as the cases share one loop.
    const char* name;
    std::string line;
    // An empty list means that the line yields no value at all, as opposed to one raw value that
    // preserves it.
    Values expected;
};

// A line that can't be read as a JSON object is kept whole, as a string. An object of unknown type
// is kept as parsed JSON, with "?" standing in for a missing subtype or event type. Inside a
// message just the unknown block is kept, so two unknown blocks in one assistant line give two raw
// values.
std::vector<LineCase> unreadableAndUnknownLines() {
    // Balanced brackets are well-formed JSON, but 600 levels are more than the parser accepts, so
    // this line must take the same path as text that isn't JSON.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // Ends inside a string, as when output stops in the middle of a line. The readable part, "Half
    // a", must not come out as assistant text.
    const std::string truncated =
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Half a)";
    // Text that is kept must be valid UTF-8, so ill-formed parts become EF BF BD, the character
    // U+FFFD. E2 82 is a valid beginning of a three-byte character and is replaced once. ED A0 80
    // would encode a surrogate, and ED can't be followed by A0, so its three bytes are replaced
    // one by one. The complete character F0 9F 98 80 passes unchanged.
    return {
        {"empty line", "", {}},
        {"not JSON", "hello", {raw(none(), "hello")}},
        {"JSON array", "[1,2]", {raw(none(), "[1,2]")}},
        {"JSON number", "42", {raw(none(), "42")}},
        {"truncated line", truncated, {raw(none(), JSONValue(truncated))}},
        {"cut inside a character", "{\"text\":\"caf\xC3", {raw(none(), "{\"text\":\"caf\xEF\xBF\xBD")}},
        {"ill-formed bytes replaced one subpart at a time",
         "ok \xE2\x82x \xED\xA0\x80 \xF0\x9F\x98\x80 \xFF",
         {raw(none(),
              "ok \xEF\xBF\xBDx \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xF0\x9F\x98\x80 \xEF\xBF\xBD")}},
        {"nesting beyond the parser's bound", deep, {raw(none(), JSONValue(deep))}},
        {"unknown type", R"({"type":"x"})", {raw("x", parsedLine(R"({"type":"x"})"))}},
        {"missing type", R"({"a":1})", {raw(none(), parsedLine(R"({"a":1})"))}},
        {"type not a string", R"({"type":7,"a":1})", {raw(none(), parsedLine(R"({"type":7,"a":1})"))}},
        {"system without subtype",
         R"({"type":"system"})",
         {raw("system/?", parsedLine(R"({"type":"system"})"))}},
        {"unknown system subtype",
         R"({"type":"system","subtype":"status","status":"requesting"})",
         {raw("system/status", parsedLine(R"({"type":"system","subtype":"status","status":"requesting"})"))}},
        {"user prompt as a string",
         R"({"type":"user","message":{"role":"user","content":"Fix it"}})",
         {raw("user", parsedLine(R"({"type":"user","message":{"role":"user","content":"Fix it"}})"))}},
        {"user without message", R"({"type":"user"})", {raw("user", parsedLine(R"({"type":"user"})"))}},
        {"user with empty content", R"({"type":"user","message":{"content":[]}})", {}},
        {"user block that is no tool result",
         R"({"type":"user","message":{"content":[{"type":"text","text":"go"}]}})",
         {raw("user", parsedLine(R"({"type":"text","text":"go"})"))}},
        {"assistant without content", R"({"type":"assistant","message":{"id":"m1"}})", {}},
        {"assistant block of unknown type",
         R"({"type":"assistant","message":{"id":"m1","content":[{"type":"server_tool_use","id":"s1"},{"x":1}]}})",
         {raw("assistant", parsedLine(R"({"type":"server_tool_use","id":"s1"})")),
          raw("assistant", parsedLine(R"({"x":1})"))}},
        {"stream event without event",
         R"({"type":"stream_event"})",
         {raw("stream_event/?", parsedLine(R"({"type":"stream_event"})"))}},
        {"unknown stream event",
         R"({"type":"stream_event","event":{"type":"ping"}})",
         {raw("stream_event/ping", parsedLine(R"({"type":"stream_event","event":{"type":"ping"}})"))}},
        {"message delta", R"({"type":"stream_event","event":{"type":"message_delta","delta":{}}})", {}},
        {"message stop", R"({"type":"stream_event","event":{"type":"message_stop"}})", {}},
        {"block start without index",
         R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})",
         {raw(
             "stream_event/content_block_start",
             parsedLine(
                 R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})"))}},
        {"block start of unknown type",
         blockStart(0, R"({"type":"server_tool_use","id":"s1"})"),
         {raw("stream_event/content_block_start",
              parsedLine(blockStart(0, R"({"type":"server_tool_use","id":"s1"})")))}},
        {"block delta without delta",
         R"({"type":"stream_event","event":{"type":"content_block_delta","index":0}})",
         {raw("stream_event/content_block_delta",
              parsedLine(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0}})"))}},
        {"unknown delta type",
         blockDelta(0, R"({"type":"citations_delta"})"),
         {raw("stream_event/content_block_delta",
              parsedLine(blockDelta(0, R"({"type":"citations_delta"})")))}},
        {"signature delta", blockDelta(0, R"({"type":"signature_delta","signature":"abc"})"), {}},
    };
}

TEST(ClaudeStreamDecoderLines, UnreadableAndUnknownLinesBecomeRawOrNothing) {
    for (const LineCase& c : unreadableAndUnknownLines()) {
        // A new decoder per case, so that no message or block left by one line can change how the
        // next is read.
        ClaudeStreamDecoder decoder;
        EXPECT_EQ(decoder.decode(c.line), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// System lines

TEST(ClaudeStreamDecoderSystem, OnlyTheFirstInitStartsTheSessionAndNonTextToolsAreSkipped) {
    const std::string init =
        R"({"type":"system","subtype":"init","session_id":"s-1","model":"m","cwd":"/w","tools":["Bash",7,null,"Read"]})";
    ClaudeStreamDecoder decoder;
    // The 7 and the null among the tools are left out, and the two names keep their order.
    EXPECT_EQ(decoder.decode(init),
              (Values{{"system/init", kind::SessionStarted{{"s-1", "m", "/w", {"Bash", "Read"}}}}}));
    // The repeat yields nothing, not even a raw value, so whoever follows the stream sees one
    // session start.
    EXPECT_EQ(decoder.decode(init), Values{});

    // Missing fields read as empty rather than refusing the line.
    ClaudeStreamDecoder bare;
    // Here tools is a string instead of an array, which reads as no tools rather than as one tool.
    EXPECT_EQ(bare.decode(R"({"type":"system","subtype":"init","tools":"Bash"})"),
              (Values{{"system/init", kind::SessionStarted{{"", "", "", {}}}}}));
}

// A message that isn't empty is used as it stands, even beside an attempt and a status. Otherwise
// the sentence is put together: "busy (503)" from error and status, "error 529" from a status
// alone, "retry" from neither. Then comes "retrying 2/10" when both counts are there, or "retry 3"
// for an attempt without a maximum.
TEST(ClaudeStreamDecoderSystem, ApiRetrySentences) {
    struct Case {
        // Goes in after a trailing comma, so each case needs at least one field for the line to be
        // valid JSON.
        std::string fields;
        std::string message;
    };
    // A field of the wrong type counts as absent. The attempt 1.5 loses the whole counting part
    // although max_retries is there, the maximum "ten" leaves "retry 1", and the status "503" as a
    // string isn't shown.
    const std::vector<Case> cases = {
        {R"("attempt":2,"max_retries":10,"error_status":503,"error":"busy")",
         "Anthropic API busy (503) — retrying 2/10"},
        {R"("attempt":3)", "Anthropic API retry — retry 3"},
        {R"("message":"Overloaded, retrying in 4s","attempt":3,"error_status":529)",
         "Overloaded, retrying in 4s"},
        {R"("message":"","error":"overloaded_error")", "Anthropic API overloaded_error"},
        {R"("error_status":529,"error":"")", "Anthropic API error 529"},
        {R"("error_status":529,"attempt":1,"max_retries":"ten")", "Anthropic API error 529 — retry 1"},
        {R"("error":"timeout","attempt":1.5,"max_retries":4)", "Anthropic API timeout"},
        {R"("error_status":"503")", "Anthropic API retry"},
    };
    for (const Case& c : cases) {
        const std::string line = R"({"type":"system","subtype":"api_retry",)" + c.fields + "}";
        ClaudeStreamDecoder decoder;
        // The leading true marks the error as recoverable, unlike the errors a result line
        // reports. The whole line is kept beside the sentence, so fields the sentence leaves out
        // aren't lost.
        EXPECT_EQ(decoder.decode(line),
                  (Values{{"system/api_retry", kind::Error{{true, c.message, parsedLine(line)}}}}))
            << line;
    }
}

// ---------------------------------------------------------------------------------------------
// Partial and complete messages

TEST(ClaudeStreamDecoderPartial, ChunksThenTheWholeBlockWithoutDoubling) {
    // The assistant line arrives before the block's stop and repeats the text in full. As it is
    // marked as not partial, a reader can let it replace the chunks; appending it would show the
    // text twice. The message start, the block start and the stop yield nothing.
    const Values values = decodeAll({
        messageStart("m1"),
        blockStart(0, R"({"type":"text","text":""})"),
        blockDelta(0, R"({"type":"text_delta","text":"Hello, "})"),
        blockDelta(0, R"({"type":"text_delta","text":"world."})"),
        assistantLine("m1", R"([{"type":"text","text":"Hello, world."}])"),
        blockStop(0),
    });
    EXPECT_EQ(values, (Values{
                          assistantText("stream_event/content_block_delta", "m1", "Hello, ", true),
                          assistantText("stream_event/content_block_delta", "m1", "world.", true),
                          assistantText("assistant", "m1", "Hello, world.", false),
                      }));
}

TEST(ClaudeStreamDecoderPartial, ThinkingChunksAndBlockFallbacks) {
    // A delta without its thinking field still gives a chunk, with empty text. A whole block takes
    // its text from thinking, or from text if thinking is missing. With a 5 for thinking and no
    // text it comes out empty, and so does a text block without text: such blocks are kept, not
    // dropped or made raw.
    const Values values = decodeAll({
        messageStart("m1"),
        blockStart(0, R"({"type":"thinking","thinking":""})"),
        blockDelta(0, R"({"type":"thinking_delta","thinking":"Look "})"),
        blockDelta(0, R"({"type":"thinking_delta"})"),
        assistantLine(
            "m1", R"([{"type":"thinking","thinking":"Look first."},{"type":"thinking","text":"From text."},)"
                  R"({"type":"thinking","thinking":5},{"type":"text"}])"),
    });
    EXPECT_EQ(values, (Values{
                          thinking("stream_event/content_block_delta", "m1", "Look ", true),
                          thinking("stream_event/content_block_delta", "m1", "", true),
                          thinking("assistant", "m1", "Look first.", false),
                          thinking("assistant", "m1", "From text.", false),
                          thinking("assistant", "m1", "", false),
                          assistantText("assistant", "m1", "", false),
                      }));
}

TEST(ClaudeStreamDecoderPartial, MessageIdentityAndParentFollowTheLastMessageStart) {
    // One decoder runs through the whole test, because each step depends on what the message start
    // before it left behind.
    ClaudeStreamDecoder decoder;
    // Before any message start, and for a start whose message has no id.
    EXPECT_EQ(decoder.decode(blockDelta(0, R"({"type":"text_delta","text":"a"})")),
              (Values{assistantText("stream_event/content_block_delta", "msg-unknown", "a", true)}));

    // The start yields nothing itself. It sets the message id and the parent for the chunks after
    // it, whose own lines name neither.
    EXPECT_EQ(decoder.decode(messageStart("m-sub", R"("toolu_task")")), Values{});
    EXPECT_EQ(decoder.decode(blockDelta(0, R"({"type":"text_delta","text":"b"})")),
              (Values{assistantText("stream_event/content_block_delta", "m-sub", "b", true, "toolu_task")}));

    // A start without an id must clear what the last one set. If the old values stayed, chunk "c"
    // would be added to m-sub, and under the parent toolu_task.
    EXPECT_EQ(decoder.decode(R"({"type":"stream_event","event":{"type":"message_start","message":{}}})"),
              Values{});
    EXPECT_EQ(decoder.decode(blockDelta(0, R"({"type":"text_delta","text":"c"})")),
              (Values{assistantText("stream_event/content_block_delta", "msg-unknown", "c", true)}));

    // The complete line names its own message and parent, whatever was streamed last.
    EXPECT_EQ(decoder.decode(assistantLine("m2", R"([{"type":"text","text":"d"}])", R"("toolu_other")")),
              (Values{assistantText("assistant", "m2", "d", false, "toolu_other")}));
}

TEST(ClaudeStreamDecoderPartial, ToolCallIsAnnouncedOnce) {
    const std::string input = R"({"command":"ls -a"})";
    ClaudeStreamDecoder decoder;
    // The call starts with the input its block start had, an empty object, and gets its full input
    // on completion. The pieces {"command": and "ls -a"} are passed on as text, since neither is
    // JSON by itself, and a delta without partial_json gives an empty piece. Because t1 has been
    // started already, the assistant line adds just the completion.
    const Values streamed = decodeAll(
        decoder,
        {
            messageStart("m1"),
            blockStart(1, R"({"type":"tool_use","id":"t1","name":"Bash","input":{}})", R"("toolu_parent")"),
            blockDelta(1, R"({"type":"input_json_delta","partial_json":"{\"command\":"})"),
            blockDelta(1, R"({"type":"input_json_delta","partial_json":"\"ls -a\"}"})"),
            blockDelta(1, R"({"type":"input_json_delta"})"),
            assistantLine("m1", "[" + toolUse("t1", "Bash", input) + "]"),
        });
    // Values take the parent of their own line: the start has toolu_parent, while the completion
    // has none, as the assistant line's parent is null.
    EXPECT_EQ(streamed, (Values{
                            // The stream event's start takes its parent from the line.
                            toolStarted("stream_event/content_block_start", "t1", "Bash", parsedLine("{}"),
                                        "toolu_parent"),
                            inputDelta("t1", R"({"command":)"),
                            inputDelta("t1", R"("ls -a"})"),
                            inputDelta("t1", ""),
                            toolCompleted("t1", "Bash", parsedLine(input)),
                        }));

    // The same call again, whole or streamed: completed again, never started again.
    EXPECT_EQ(decoder.decode(assistantLine("m1", "[" + toolUse("t1", "Bash", input) + "]")),
              (Values{toolCompleted("t1", "Bash", parsedLine(input))}));
    // Started calls are remembered by call id and not by block index, so the unused index 3
    // doesn't make t1 a new call.
    EXPECT_EQ(decoder.decode(blockStart(3, R"({"type":"tool_use","id":"t1","name":"Bash"})")), Values{});
    // That repeated start still recorded the block, so its input deltas are passed on.
    EXPECT_EQ(decoder.decode(blockDelta(3, R"({"type":"input_json_delta","partial_json":"{}"})")),
              (Values{inputDelta("t1", "{}")}));
}

TEST(ClaudeStreamDecoderPartial, CompleteToolUseWithoutStreamingStartsAndCompletes) {
    // With no block start before it, the assistant line has to give the start as well as the
    // completion, so that a completed call has been announced first. The second block has no id,
    // name or input and gets toolu-unknown, unknown and an empty object. Both calls take the
    // parent of the line.
    const Values values = decodeAll({
        assistantLine("m1",
                      "[" + toolUse("t1", "Read", R"({"file_path":"/w/a.txt"})") + R"(,{"type":"tool_use"}])",
                      R"("toolu_task")"),
    });
    EXPECT_EQ(
        values,
        (Values{
            toolStarted("assistant", "t1", "Read", parsedLine(R"({"file_path":"/w/a.txt"})"), "toolu_task"),
            toolCompleted("t1", "Read", parsedLine(R"({"file_path":"/w/a.txt"})"), "toolu_task"),
            toolStarted("assistant", "toolu-unknown", "unknown", parsedLine("{}"), "toolu_task"),
            toolCompleted("toolu-unknown", "unknown", parsedLine("{}"), "toolu_task"),
        }));

    // An explicit null input is kept as null, not replaced by the default.
    EXPECT_EQ(
        decodeAll({assistantLine("m1", R"([{"type":"tool_use","id":"t2","name":"X","input":null}])")}).back(),
        toolCompleted("t2", "X", JSONValue()));
}

TEST(ClaudeStreamDecoderPartial, InputDeltasWithoutAnOpenToolBlockYieldNothing) {
    // This delta is well formed. What makes it yield nothing is the state set up before it, or an
    // index that is missing or unusable.
    const std::string delta = R"({"type":"input_json_delta","partial_json":"{}"})";
    struct Case {
        const char* name;
        // Fed first to set up the decoder; what these lines yield isn't compared.
        std::vector<std::string> before;
        std::string line;
    };
    // A tool block is open from its start until its stop or the next message start. Indexes begin
    // again in each message, so index 0 of m1 has to be forgotten at m2, or input for a block of
    // m2 would be credited to t1. Text and thinking blocks have no call to credit. An index of 0.5
    // matches no block; it isn't rounded down to 0, where t1 is open.
    const std::vector<Case> cases = {
        {"index never started", {messageStart("m1")}, blockDelta(4, delta)},
        {"text block", {messageStart("m1"), blockStart(0, R"({"type":"text"})")}, blockDelta(0, delta)},
        {"thinking block",
         {messageStart("m1"), blockStart(0, R"({"type":"thinking"})")},
         blockDelta(0, delta)},
        {"stopped block",
         {messageStart("m1"), blockStart(0, R"({"type":"tool_use","id":"t1","name":"Bash"})"), blockStop(0)},
         blockDelta(0, delta)},
        {"block of an earlier message",
         {messageStart("m1"), blockStart(0, R"({"type":"tool_use","id":"t1","name":"Bash"})"),
          messageStart("m2")},
         blockDelta(0, delta)},
        {"no index",
         {messageStart("m1"), blockStart(0, R"({"type":"tool_use","id":"t1","name":"Bash"})")},
         R"({"type":"stream_event","event":{"type":"content_block_delta","delta":)" + delta + "}}"},
        {"fractional index",
         {messageStart("m1"), blockStart(0, R"({"type":"tool_use","id":"t1","name":"Bash"})")},
         R"({"type":"stream_event","event":{"type":"content_block_delta","index":0.5,"delta":)" + delta +
             "}}"},
    };
    for (const Case& c : cases) {
        ClaudeStreamDecoder decoder;
        decodeAll(decoder, c.before);
        // The result is empty rather than raw: the decoder knows this delta type, so the fallback
        // for unknown lines doesn't apply.
        EXPECT_EQ(decoder.decode(c.line), Values{}) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Tool results and file changes

TEST(ClaudeStreamDecoderFileChanges, HeldUntilTheResultAndDroppedWhenItFails) {
    struct Case {
        std::string tool;
        std::string input;
        bool isError;
        // The path and kind of the change expected after the result, or nothing if the call must
        // not count as one.
        std::optional<std::pair<std::string, ChangeKind>> change;
    };
    // The kind follows from the tool: Write gives add, the three editing tools give update. The
    // path is read from file_path, but for NotebookEdit from notebook_path, so a notebook call
    // with just file_path gives no change. Neither does a path that is a number, nor Bash, even
    // when its command touches a file and its input has a file_path.
    const std::vector<Case> cases = {
        {"Write", R"({"file_path":"/w/new.txt","content":"x"})", false, {{"/w/new.txt", ChangeKind::add}}},
        {"Edit",
         R"({"file_path":"/w/a.cpp","old_string":"a","new_string":"b"})",
         false,
         {{"/w/a.cpp", ChangeKind::update}}},
        {"MultiEdit", R"({"file_path":"/w/b.cpp","edits":[]})", false, {{"/w/b.cpp", ChangeKind::update}}},
        {"NotebookEdit",
         R"({"notebook_path":"/w/n.ipynb","new_source":"1"})",
         false,
         {{"/w/n.ipynb", ChangeKind::update}}},
        {"Write", R"({"file_path":"/w/new.txt","content":"x"})", true, std::nullopt},
        {"Edit", R"({"file_path":"/w/a.cpp"})", true, std::nullopt},
        {"MultiEdit", R"({"file_path":"/w/b.cpp"})", true, std::nullopt},
        {"NotebookEdit", R"({"file_path":"/w/n.ipynb"})", false, std::nullopt},
        {"Write", R"({"file_path":7})", false, std::nullopt},
        {"Bash", R"({"command":"touch /w/x","file_path":"/w/x"})", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.input + (c.isError ? " failing" : ""));
        ClaudeStreamDecoder decoder;
        // When the assistant line arrives the tool's outcome isn't known yet. A change reported
        // here would be wrong if the call then failed.
        const Values call = decoder.decode(assistantLine("m1", "[" + toolUse("t1", c.tool, c.input) + "]"));
        EXPECT_TRUE(payloadsOf<kind::FileChange>(call).empty()) << "a change before its result";

        // The result comes first and its change directly after it, the order the fixture check at
        // the end also relies on.
        Values expected{toolResultOf("t1", "ok", c.isError)};
        if (c.change) expected.push_back(fileChange(c.change->first, c.change->second, "t1"));
        EXPECT_EQ(decoder.decode(toolResultLine("t1", c.isError)), expected);
        // Resolved or dropped, nothing stays pending for a later result of the same call.
        EXPECT_EQ(decoder.decode(toolResultLine("t1", false)), (Values{toolResultOf("t1", "ok", false)}));
    }
}

TEST(ClaudeStreamDecoderFileChanges, ChangesFollowTheirOwnResultsAndALaterCallReplacesTheEarlier) {
    ClaudeStreamDecoder decoder;
    // Two calls wait for their results at once, held by call id. Seeing w1 again replaces /w/one
    // with /w/three and leaves e1 as it was.
    decodeAll(decoder,
              {
                  assistantLine("m1", "[" + toolUse("w1", "Write", R"({"file_path":"/w/one"})") + "," +
                                          toolUse("e1", "Edit", R"({"file_path":"/w/two"})") + "]"),
                  // The same call seen again with another path: the later one counts.
                  assistantLine("m1", "[" + toolUse("w1", "Write", R"({"file_path":"/w/three"})") + "]"),
              });
    // One line carries both results, in the opposite order to the calls. Each change has to come
    // right after its own result, so they can't be gathered and added at the end of the line.
    const std::string results =
        R"({"type":"user","message":{"content":[)"
        R"({"type":"tool_result","tool_use_id":"e1","content":[{"type":"text","text":"done"}],"is_error":false},)"
        R"({"type":"tool_result","tool_use_id":"w1","content":"done"}]}})";
    EXPECT_EQ(decoder.decode(results),
              (Values{
                  toolResultOf("e1", parsedLine(R"([{"type":"text","text":"done"}])"), false),
                  fileChange("/w/two", ChangeKind::update, "e1"),
                  toolResultOf("w1", "done", false),
                  fileChange("/w/three", ChangeKind::add, "w1"),
              }));
}

TEST(ClaudeStreamDecoderUser, ToolResultDefaults) {
    // Missing content and an explicit null both come out as JSON null. Only a real true marks an
    // error, so "yes" reads as false. An id that is missing or a number becomes toolu-unknown, and
    // the result is still passed on.
    const Values values = decodeAll({
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"},)"
        R"({"type":"tool_result","content":null,"is_error":"yes"},)"
        R"({"type":"tool_result","tool_use_id":5,"content":{"a":1},"is_error":true}]}})",
    });
    EXPECT_EQ(values, (Values{
                          toolResultOf("t1", JSONValue(), false),
                          toolResultOf("toolu-unknown", JSONValue(), false),
                          toolResultOf("toolu-unknown", parsedLine(R"({"a":1})"), true),
                      }));
}

// ---------------------------------------------------------------------------------------------
// Results and rate limits

Usage usageOf(std::optional<std::int64_t> input, std::optional<std::int64_t> cached,
              std::optional<std::int64_t> creation, std::optional<std::int64_t> output,
              std::optional<double> cost, std::optional<std::int64_t> context) {
    // The field without a parameter isn't filled from result lines, so the helper leaves it empty.
    // The context count is the input size of the last model call, which can differ from the totals
    // before it.
    return Usage{input, cached, creation, output, std::nullopt, cost, context};
}

TEST(ClaudeStreamDecoderResult, OutcomesAndUsage) {
    const std::string usage =
        R"("usage":{"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":30,"output_tokens":4})";
    // This usage has no iterations, so the context size is the input plus both cache counts: 10 +
    // 200 + 30 = 240. The 4 output tokens don't count towards it.
    const Usage full = usageOf(10, 200, 30, 4, 0.5, 240);
    // Builds the end of a run that failed or hit its limit. A plain success doesn't end the run
    // here; it gives TurnCompleted instead.
    auto finished = [](RunFinished::Outcome outcome, std::optional<std::string> text,
                       std::optional<Usage> total, std::optional<std::int64_t> duration) {
        return Decoded{"result",
                       kind::RunFinished{{outcome, std::move(text), std::move(total), duration, false}}};
    };
    struct Case {
        const char* name;
        // Optional fields of the wrong type read as absent: duration_ms 7.5 gives no duration and
        // a result of 7 gives no text, while the rest of the line still counts.
        std::string line;
        // Order matters: the usage or the error comes before the value that closes the turn or
        // run, so a reader that stops at the close has seen them.
        Values expected;
    };
    // The subtype alone doesn't decide the outcome. A success flagged as an error ends as errored,
    // and so does a line without a subtype, but error_max_turns stays maxTurns even when flagged,
    // and its reason isn't reported as an error. Elsewhere the usable entries of errors become one
    // error, joined by line breaks, with the array kept as it came. A null usage gives an empty
    // Usage, whereas a missing one gives none.
    const std::vector<Case> cases = {
        {"success",
         R"({"type":"result","subtype":"success","is_error":false,"stop_reason":"end_turn","total_cost_usd":0.5,)" +
             usage + "}",
         {{"result", kind::Usage{full}}, {"result", kind::TurnCompleted{{"end_turn", full}}}}},
        {"success without usage",
         R"({"type":"result","subtype":"success","result":"Done."})",
         {{"result", kind::TurnCompleted{{std::nullopt, std::nullopt}}}}},
        {"success flagged as error",
         R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 500","duration_ms":1200,"total_cost_usd":0.5,)" +
             usage + "}",
         {{"result", kind::Usage{full}},
          finished(RunFinished::Outcome::errored, "API Error: 500", full, 1200)}},
        {"max turns, even flagged as error, with its reason",
         R"({"type":"result","subtype":"error_max_turns","is_error":true,"duration_ms":7.5,"errors":["Reached the maximum number of turns, 3"]})",
         {finished(RunFinished::Outcome::maxTurns, std::nullopt, std::nullopt, std::nullopt)}},
        {"error during execution",
         R"({"type":"result","subtype":"error_during_execution","result":7})",
         {finished(RunFinished::Outcome::errored, std::nullopt, std::nullopt, std::nullopt)}},
        {"errors give the reasons, one a line, skipping what is no sentence",
         R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["First reason","",7,"Second reason"]})",
         {{"result", kind::Error{AgentError{false, "First reason\nSecond reason",
                                            parsedLine(R"(["First reason","",7,"Second reason"])")}}},
          finished(RunFinished::Outcome::errored, std::nullopt, std::nullopt, std::nullopt)}},
        {"errors that say nothing",
         R"({"type":"result","subtype":"error_during_execution","errors":[]})",
         {finished(RunFinished::Outcome::errored, std::nullopt, std::nullopt, std::nullopt)}},
        {"errors beside a result text",
         R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 529","errors":["Overloaded"]})",
         {{"result", kind::Error{AgentError{false, "Overloaded", parsedLine(R"(["Overloaded"])")}}},
          finished(RunFinished::Outcome::errored, "API Error: 529", std::nullopt, std::nullopt)}},
        {"no subtype",
         R"({"type":"result","is_error":false})",
         {finished(RunFinished::Outcome::errored, std::nullopt, std::nullopt, std::nullopt)}},
        {"null usage still counts as usage",
         R"({"type":"result","subtype":"success","usage":null})",
         {{"result", kind::Usage{Usage{}}}, {"result", kind::TurnCompleted{{std::nullopt, Usage{}}}}}},
    };
    for (const Case& c : cases) {
        ClaudeStreamDecoder decoder;
        EXPECT_EQ(decoder.decode(c.line), c.expected) << c.name;
    }
}

TEST(ClaudeStreamDecoderResult, AResumeOfASessionTheCLIDoesNotKnowIsReported) {
    // The pinned CLI's own words, captured against the stand-in.
    ClaudeStreamDecoder captured;
    // The decoder is kept in a variable because the flag checked next is asked of it after the
    // stream; it isn't among the decoded values.
    const Values values =
        decodeAll(captured, fixtureLines(fixtures / "captured-resume-unknown-session.jsonl"));
    EXPECT_TRUE(captured.reportedUnknownSession());
    // The failure also shows in the stream itself, as one error that can't be recovered from and
    // one errored end of the run.
    const auto errors = payloadsOf<kind::Error>(values);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message,
              "No conversation found with session ID: 5d0c2b8e-7f4a-4c1e-9a3b-0e6f1d2c3b4a");
    EXPECT_FALSE(errors[0].recoverable);
    const auto finished = payloadsOf<kind::RunFinished>(values);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].outcome, RunFinished::Outcome::errored);

    // Either sign is enough by itself: the reason code resume_target_not_found, or an entry in
    // errors with the sentence. A different startup failure must not set the flag, or a bad model
    // would be taken for a lost session.
    const struct Case {
        const char* what;
        std::string line;
        bool unknown;
    } cases[] = {
        {"the reason code alone",
         R"({"type":"result","subtype":"error_during_execution","startup_failure_reason":"resume_target_not_found"})",
         true},
        {"the sentence alone, as older CLIs wrote it",
         R"({"type":"result","subtype":"error_during_execution","errors":["No conversation found with session ID: x"]})",
         true},
        {"another startup failure",
         R"({"type":"result","subtype":"error_during_execution","startup_failure_reason":"invalid_model","errors":["Bad model"]})",
         false},
        {"a success", R"({"type":"result","subtype":"success"})", false},
    };
    for (const auto& c : cases) {
        ClaudeStreamDecoder decoder;
        // The returned values are left aside, as decoding the line is what sets the flag.
        decoder.decode(c.line);
        EXPECT_EQ(decoder.reportedUnknownSession(), c.unknown) << c.what;
    }
    // Whole sessions without this failure leave the flag unset, even the one with retries and a
    // run that stopped at its turn limit.
    for (const char* file : {"captured-text.jsonl", "retries-and-limits.jsonl"}) {
        ClaudeStreamDecoder decoder;
        decodeAll(decoder, fixtureLines(fixtures / file));
        EXPECT_FALSE(decoder.reportedUnknownSession()) << file;
    }
}

TEST(ClaudeStreamDecoderResult, ContextSizeIsThatOfTheLastModelCall) {
    struct Case {
        const char* name;
        std::string usage;
        // Absent, rather than 0, when neither the iterations nor the top-level counts give a size.
        std::optional<std::int64_t> context;
    };
    // The last iteration counts, not their sum and not the top level: 5 + 20 + 2 = 27, although
    // input_tokens is 100. If it adds up to zero, as an empty object does, the top level is used,
    // 100 + 3 = 103, and not the 9 of the iteration before. The fraction 2.5 is dropped and leaves
    // 3. Two counts of 9000000000000000000 exceed a signed 64-bit integer, so the sum stays at its
    // maximum, where plain addition would be undefined behaviour.
    const std::vector<Case> cases = {
        {"last iteration",
         R"({"input_tokens":100,"iterations":[{"input_tokens":1},{"input_tokens":5,"cache_read_input_tokens":20,"cache_creation_input_tokens":2}]})",
         27},
        {"last iteration sums to zero",
         R"({"input_tokens":100,"cache_read_input_tokens":3,"iterations":[{"input_tokens":9},{}]})", 103},
        {"empty iterations", R"({"input_tokens":4,"iterations":[]})", 4},
        {"both zero", R"({"input_tokens":0,"iterations":[{"input_tokens":0}]})", std::nullopt},
        {"fractions do not count", R"({"input_tokens":2.5,"cache_read_input_tokens":3})", 3},
        {"absurd counts saturate instead of wrapping",
         R"({"input_tokens":9000000000000000000,"cache_read_input_tokens":9000000000000000000})",
         std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) {
        ClaudeStreamDecoder decoder;
        const Values values =
            decoder.decode(R"({"type":"result","subtype":"success","usage":)" + c.usage + "}");
        const auto usages = payloadsOf<kind::Usage>(values);
        // A failure here ends the test, remaining cases included, because the checks below read
        // usages[0].
        ASSERT_EQ(usages.size(), 1u) << c.name;
        EXPECT_EQ(usages[0].contextInputTokens, c.context) << c.name;
        EXPECT_EQ(usages[0].reasoningTokens, std::nullopt) << c.name;
    }
}

TEST(ClaudeStreamDecoderRateLimit, FieldsAndAbsentInfo) {
    ClaudeStreamDecoder decoder;
    // One decoder serves all three lines. The later two come out empty although the first had
    // every field set, so nothing is carried over from one rate-limit line to the next.
    EXPECT_EQ(
        decoder.decode(
            R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","rateLimitType":"five_hour",)"
            R"("resetsAt":1767225600,"isUsingOverage":false,"overageStatus":"rejected"}})"),
        (Values{
            {"rate_limit_event", kind::RateLimit{{"allowed_warning", "five_hour",
                                                  Date::fromUnixSeconds(1767225600), false, "rejected"}}}}));
    // Without any info the event is still passed on, with its fields empty, and isn't turned into
    // a raw value.
    EXPECT_EQ(decoder.decode(R"({"type":"rate_limit_event"})"),
              (Values{{"rate_limit_event", kind::RateLimit{}}}));
    // Fields are read one by one. The half second, the number for a status and the string for a
    // flag are all dropped, which leaves the same value as no info at all.
    EXPECT_EQ(
        decoder.decode(
            R"({"type":"rate_limit_event","rate_limit_info":{"resetsAt":1767225600.5,"status":3,"isUsingOverage":"no"}})"),
        (Values{{"rate_limit_event", kind::RateLimit{}}}));
}

// ---------------------------------------------------------------------------------------------
// Whole sessions as the CLI writes them

TEST(ClaudeStreamDecoderFixtures, PartialMessagesSession) {
    const Values values = decodeAll(fixtureLines(fixtures / "partial-messages.jsonl"));
    // Reduces the session to native type and tag, so that a difference in order or number shows
    // without the payloads in the way. The payloads that matter are checked further down.
    std::vector<std::pair<std::string, std::string>> shape;
    for (const Decoded& value : values)
        shape.emplace_back(value.nativeType.value_or("<none>"), std::string(value.kind.tag()));
    // A whole block comes right after its own chunks. The tool call is started by the stream
    // event, gets three input pieces and is completed by the assistant line, and its result
    // precedes the next text. There is a single start, although the assistant line names the call
    // again.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"system/init", "sessionStarted"},
        {"stream_event/content_block_delta", "thinking"},
        {"stream_event/content_block_delta", "thinking"},
        {"assistant", "thinking"},
        {"stream_event/content_block_delta", "assistantText"},
        {"stream_event/content_block_delta", "assistantText"},
        {"assistant", "assistantText"},
        {"stream_event/content_block_start", "toolCallStarted"},
        {"stream_event/content_block_delta", "toolCallInputDelta"},
        {"stream_event/content_block_delta", "toolCallInputDelta"},
        {"stream_event/content_block_delta", "toolCallInputDelta"},
        {"assistant", "toolCallCompleted"},
        {"user", "toolResult"},
        {"stream_event/content_block_delta", "assistantText"},
        {"stream_event/content_block_delta", "assistantText"},
        {"assistant", "assistantText"},
        {"result", "usage"},
        {"result", "turnCompleted"},
    };
    EXPECT_EQ(shape, expected);

    const auto started = payloadsOf<kind::SessionStarted>(values);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].toolNames,
              (std::vector<std::string>{"Bash", "Read", "Edit", "Write", "mcp__morvane__approve"}));
    const auto completed = payloadsOf<kind::ToolCallCompleted>(values);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].input,
              parsedLine(R"({"command":"ctest --test-dir build","description":"Run the tests"})"));
    const auto usage = payloadsOf<kind::Usage>(values);
    ASSERT_EQ(usage.size(), 1u);
    // The first figures are the totals the result line gives. The context size is taken from the
    // last model call instead, 5 + 320 + 15890 = 16215, far less than the 29910 cached tokens of
    // the whole run.
    EXPECT_EQ(usage[0], usageOf(8, 29910, 2190, 132, 0.0467, 5 + 320 + 15890));
}

TEST(ClaudeStreamDecoderFixtures, FileToolsSession) {
    const Values values = decodeAll(fixtureLines(fixtures / "file-tools.jsonl"));
    const auto changes = payloadsOf<kind::FileChange>(values);
    EXPECT_EQ(
        changes,
        (std::vector<FileChange>{
            {"/work/inventory/tests/InventoryTests.cpp", ChangeKind::add, "toolu_01WriteTestsAbCdEfGhIjKl"},
            {"/work/inventory/src/Inventory.cpp", ChangeKind::update, "toolu_01MultiEditAbCdEfGhIjKlM"},
        }));
    // There are four results but just two changes above. The second result is a failure, and a
    // failed call gives no change.
    const auto results = payloadsOf<kind::ToolResult>(values);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[1].isError);
}

TEST(ClaudeStreamDecoderFixtures, SubagentLinesCarryTheirParentCall) {
    const Values values = decodeAll(fixtureLines(fixtures / "subagent.jsonl"));
    // The id that the subagent's own lines name as their parent.
    const std::string task = "toolu_01TaskCallersAbCdEfGhIjK";
    const auto calls = payloadsOf<kind::ToolCallStarted>(values);
    // The first call belongs to the main conversation and has no parent. The Grep was made inside
    // the subagent, so it must point to the task call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].parentToolCallID, std::nullopt);
    EXPECT_EQ(calls[1].name, "Grep");
    EXPECT_EQ(calls[1].parentToolCallID, task);
    const auto texts = payloadsOf<kind::AssistantText>(values);
    // The parent goes from none to the task and back to none. The third text would fail this if
    // the subagent's parent stuck to the lines after it.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].parentToolCallID, std::nullopt);
    EXPECT_EQ(texts[1].parentToolCallID, task);
    EXPECT_EQ(texts[2].parentToolCallID, std::nullopt);
    // The subagent's prompt is a text block in a user line: kept raw, never user text.
    EXPECT_EQ(payloadsOf<kind::UserText>(values).size(), 0u);
    EXPECT_EQ(
        payloadsOf<kind::Raw>(values),
        (std::vector<morvane::Raw>{{parsedLine(
            R"({"type":"text","text":"List every caller of Inventory::totalSize in src/ with file and line."})")}}));
}

TEST(ClaudeStreamDecoderFixtures, RetriesLimitsAndMaxTurns) {
    const Values values = decodeAll(fixtureLines(fixtures / "retries-and-limits.jsonl"));
    const auto errors = payloadsOf<kind::Error>(values);
    ASSERT_EQ(errors.size(), 2u);
    // Error, status and both counts are present here, so the sentence has every part.
    EXPECT_EQ(errors[0].message, "Anthropic API overloaded_error (529) — retrying 1/10");
    EXPECT_EQ(errors[1].message, "Anthropic API overloaded_error (529) — retrying 2/10");
    const auto limits = payloadsOf<kind::RateLimit>(values);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].resetsAt, Date::fromUnixSeconds(1767225600));
    const auto raws = payloadsOf<kind::Raw>(values);
    // The one raw value is a line whose subtype the decoder has no case for. It is kept rather
    // than dropped, so the history still shows where it occurred.
    ASSERT_EQ(raws.size(), 1u);
    // A value that isn't a string gives no stringValue. It is then compared as empty text, so the
    // check fails instead of reading through nothing.
    EXPECT_EQ(raws[0].native["subtype"]->stringValue() ? *raws[0].native["subtype"]->stringValue() : "",
              "compact_boundary");
    const auto finished = payloadsOf<kind::RunFinished>(values);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].outcome, RunFinished::Outcome::maxTurns);
    // A run that stops at its turn limit ends with RunFinished alone; a completed turn beside it
    // would report success as well.
    EXPECT_EQ(payloadsOf<kind::TurnCompleted>(values).size(), 0u);
}

// What must hold for any stream the CLI writes, checked over every fixture, captured ones
// included: text is never doubled, tool calls are announced once and before anything else of
// theirs, and a file change only ever follows its own successful result.
TEST(ClaudeStreamDecoderFixtures, EveryFixtureKeepsTheStreamConsistent) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
        if (entry.path().extension() != ".jsonl") continue;
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        const Values values = decodeAll(fixtureLines(entry.path()));

        // Keyed by the sort of text and the message id, since one message can hold both thinking
        // and text. Several blocks of a message are joined in order, on the partial and on the
        // whole side alike.
        std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>
            texts; // partial, whole
        // The call ids started so far. It begins empty for each file, so the same id may occur in
        // two fixtures.
        std::set<std::string> started;
        // Goes by index because a file change has to be compared with the value just before it.
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto& v = values[i].kind.value;
            auto addText = [&](std::string_view what, const TextChunk& chunk) {
                // The first chunk under a key creates a pair of empty strings. The names refer to
                // the strings inside the map, so appending to them changes what is stored.
                auto& [partial, whole] = texts[{std::string(what), chunk.messageID}];
                (chunk.isPartial ? partial : whole) += chunk.text;
            };
            if (const auto* t = std::get_if<kind::AssistantText>(&v)) addText("text", t->payload);
            if (const auto* t = std::get_if<kind::Thinking>(&v)) addText("thinking", t->payload);
            if (const auto* s = std::get_if<kind::ToolCallStarted>(&v)) {
                // insert reports false for an id that is already there, so one step records the
                // start and finds a repeated one.
                EXPECT_TRUE(started.insert(s->payload.toolCallID).second)
                    << "started twice: " << s->payload.toolCallID;
            }
            if (const auto* d = std::get_if<kind::ToolCallInputDelta>(&v)) {
                EXPECT_TRUE(started.contains(d->payload.toolCallID)) << "delta before start";
            }
            if (const auto* c = std::get_if<kind::ToolCallCompleted>(&v)) {
                EXPECT_TRUE(started.contains(c->payload.toolCallID)) << "completed before start";
            }
            if (const auto* f = std::get_if<kind::FileChange>(&v)) {
                // Has to stop the test on failure: at i = 0 the index i - 1 would wrap around to
                // the largest size value and read outside the vector.
                ASSERT_GT(i, 0u);
                const auto* result = std::get_if<kind::ToolResult>(&values[i - 1].kind.value);
                ASSERT_NE(result, nullptr) << "file change not right after a result";
                EXPECT_FALSE(result->payload.isError);
                EXPECT_EQ(f->payload.toolCallID, result->payload.toolCallID);
            }
        }
        for (const auto& [key, text] : texts) {
            // Compared just where both forms were seen, since a session without partial messages
            // has no chunks. If chunks "Hello, " and "world." stand against the whole "Hello,
            // world.", both sides match; a chunk lost or sent twice makes them differ.
            if (!text.first.empty() && !text.second.empty()) {
                EXPECT_EQ(text.first, text.second) << key.first << " of " << key.second;
            }
        }
    }
    // Without this the test would pass with nothing checked if the directory held no .jsonl files.
    EXPECT_GE(files, 5u);
}

} // namespace
} // namespace morvane
