/*
 * Feeds hand-written ACP notifications to the decoder as JSON and compares the events that come
 * out, with no agent process involved. The decoder remembers announced tool calls by their ID, so
 * the order of decode calls within a test matters: an announcement starts a call, updates change
 * what is remembered, and a final status reports the call, its result and its file changes. The
 * static helpers that name tools, normalise inputs and collect paths keep no such state and are
 * also checked directly, mostly through tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Backends/ACP/GrokACPDecoder.h"

namespace morvane {
namespace {

using GrokDecoded = GrokACPDecoder::Decoded;

// Wraps an update in the params shape of a "session/update" notification. The session ID is a
// fixed filler; the tests that leave it out decode just as well.
JSONValue acpUpdate(std::string_view json) {
    return JSONValue::object({{"sessionId", "s"}, {"update", JSONValue::parse(json)}});
}

// Reduces events to their kind names, so one comparison checks which events came, how many and in
// what order. Payloads are then checked by index.
std::vector<std::string> acpTags(const std::vector<GrokDecoded>& items) {
    std::vector<std::string> out;
    for (const GrokDecoded& item : items)
        out.emplace_back(item.kind.tag());
    return out;
}

TEST(GrokACPDecoder, TextThinkingAndWhatIsDroppedOrKeptRaw) {
    GrokACPDecoder decoder;
    // Content may be a list of blocks. The text blocks are joined with nothing between them and
    // the image is skipped, so "a" and "b" give "ab". The update has no messageId, hence the
    // "msg-unknown" placeholder.
    auto thought = decoder.decode(
        "session/update",
        acpUpdate(
            R"({"sessionUpdate":"agent_thought_chunk","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})"));
    ASSERT_EQ(thought.size(), 1u);
    EXPECT_EQ(thought[0], (GrokDecoded{"session/update:agent_thought_chunk",
                                       kind::Thinking{TextChunk{
                                           .messageID = "msg-unknown", .text = "ab", .isPartial = true}}}));

    // The update may stand at the top level of the params.
    auto message = decoder.decode(
        "session/update",
        JSONValue::parse(
            R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"hi"}})"));
    ASSERT_EQ(message.size(), 1u);
    EXPECT_EQ(
        message[0],
        (GrokDecoded{"session/update:agent_message_chunk",
                     kind::AssistantText{TextChunk{.messageID = "m1", .text = "hi", .isPartial = true}}}));
    // An image block still makes a chunk, with no text.
    auto image = decoder.decode(
        "session/update",
        acpUpdate(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})"));
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].kind.payloadIf<kind::AssistantText>()->text, "");

    // These update types are recognised and dropped on purpose. That differs from an unknown type,
    // which comes out as a raw event in the checks below.
    for (std::string_view silent :
         {"plan", "available_commands", "current_mode_update", "config_option_update", "user_message_chunk"})
        EXPECT_TRUE(decoder
                        .decode("session/update",
                                acpUpdate(std::string(R"({"sessionUpdate":")") + std::string(silent) + "\"}"))
                        .empty())
            << silent;

    // An unrecognised type is kept rather than lost. The raw event holds the update object without
    // its wrapper, and its label is the bare method, without the ":type" suffix that decoded
    // updates carry.
    const JSONValue odd = JSONValue::parse(R"({"sessionUpdate":"usage_update","used":3})");
    EXPECT_EQ(decoder.decode("session/update", JSONValue::object({{"update", odd}})),
              (std::vector<GrokDecoded>{{"session/update", kind::Raw{Raw{odd}}}}));
    // A type that is not a string takes the same raw path as an unknown one instead of failing.
    const JSONValue untyped = JSONValue::parse(R"({"sessionUpdate":7})");
    EXPECT_EQ(decoder.decode("session/update", JSONValue::object({{"update", untyped}})),
              (std::vector<GrokDecoded>{{"session/update", kind::Raw{Raw{untyped}}}}));
    // For a method other than "session/update" there is no update to unwrap, so the whole params
    // object is kept.
    const JSONValue params = JSONValue::parse(R"({"x":1})");
    EXPECT_EQ(decoder.decode("_vendor/ping", params),
              (std::vector<GrokDecoded>{{"_vendor/ping", kind::Raw{Raw{params}}}}));
}

TEST(GrokACPDecoder, ToolCallsAreNamedStartedOnceAndCompletedWithTheirEdits) {
    GrokACPDecoder decoder;
    // The call starts although its status is still pending. The "cmd" key is copied to "command"
    // and also stays, so the input ends up with both.
    auto started = decoder.decode(
        "session/update",
        acpUpdate(
            R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute","rawInput":{"cmd":"ls -la"},"status":"pending"})"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0],
              (GrokDecoded{"session/update:tool_call",
                           kind::ToolCallStarted{ToolCall{
                               .toolCallID = "c1",
                               .name = "Bash",
                               .input = JSONValue::parse(R"({"cmd":"ls -la","command":"ls -la"})")}}}));
    // The same announcement again refreshes the views and starts nothing.
    EXPECT_TRUE(
        decoder
            .decode(
                "session/update",
                acpUpdate(
                    R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute","rawInput":{"command":"pwd"}})"))
            .empty());
    // A repeated announcement replaces the input as a whole: "cmd" from the first one is gone. An
    // update with an object input merges by key instead, as UpdatesMergeIntoTheAnnouncedCall
    // shows.
    EXPECT_EQ(decoder.announcedToolCall("c1")->rawInput, JSONValue::parse(R"({"command":"pwd"})"));

    // An announcement that is already completed goes through the whole life of the call in one
    // decode: start, completion, result, then file change.
    auto edit = decoder.decode(
        "session/update",
        acpUpdate(
            R"({"sessionUpdate":"tool_call","toolCallId":"e1","kind":"edit","locations":[{"path":"/w/a.txt"},{"line":3}],"status":"completed","content":[{"type":"content","content":{"type":"text","text":"done"}},{"type":"text","text":"also"}]})"));
    EXPECT_EQ(acpTags(edit),
              (std::vector<std::string>{"toolCallStarted", "toolCallCompleted", "toolResult", "fileChange"}));
    // There is no rawInput here, so file_path comes from the announced locations. The entry with
    // only a line number has no path and is passed over.
    EXPECT_EQ(edit[0].kind.payloadIf<kind::ToolCallStarted>()->input,
              JSONValue::parse(R"({"file_path":"/w/a.txt"})"));
    // Both block shapes count, text wrapped in a "content" block and bare text. Tool output is
    // joined with a newline, unlike message chunks.
    EXPECT_EQ(*edit[2].kind.payloadIf<kind::ToolResult>(),
              (ToolResult{.toolCallID = "e1", .content = JSONValue("done\nalso"), .isError = false}));
    EXPECT_EQ(*edit[3].kind.payloadIf<kind::FileChange>(),
              (FileChange{.path = "/w/a.txt", .kind = FileChange::ChangeKind::update, .toolCallID = "e1"}));
    // A second completion reports the call again, its edits no more.
    auto again = decoder.decode(
        "session/update",
        acpUpdate(R"({"sessionUpdate":"tool_call_update","toolCallId":"e1","status":"completed"})"));
    EXPECT_EQ(acpTags(again), (std::vector<std::string>{"toolCallCompleted", "toolResult"}));
    // A completion without content gives a null result, not an empty string, and does not repeat
    // the "done\nalso" of the first completion.
    EXPECT_EQ(again[1].kind.payloadIf<kind::ToolResult>()->content, JSONValue(nullptr));

    // A failed edit reports an error and no change; its pending edit is gone.
    decoder.decode(
        "session/update",
        acpUpdate(
            R"({"sessionUpdate":"tool_call","toolCallId":"e2","kind":"delete","rawInput":{"path":"/w/b.txt"}})"));
    auto failed = decoder.decode(
        "session/update",
        acpUpdate(
            R"({"sessionUpdate":"tool_call_update","toolCallId":"e2","status":"failed","content":[{"type":"diff","path":"/w/b.txt"}]})"));
    EXPECT_EQ(acpTags(failed), (std::vector<std::string>{"toolCallCompleted", "toolResult"}));
    EXPECT_TRUE(failed[1].kind.payloadIf<kind::ToolResult>()->isError);
    // With no text block to extract, the content list is passed on unchanged, so the diff is not
    // lost.
    EXPECT_EQ(failed[1].kind.payloadIf<kind::ToolResult>()->content,
              JSONValue::parse(R"([{"type":"diff","path":"/w/b.txt"}])"));
    // A later completion of the failed call gives exactly two events, the completion and its
    // result. A third would mean that the failed edit was still pending and had been reported as
    // done.
    EXPECT_TRUE(
        decoder
            .decode(
                "session/update",
                acpUpdate(R"({"sessionUpdate":"tool_call_update","toolCallId":"e2","status":"completed"})"))
            .size() == 2);

    // A call never announced: a result alone, and no state.
    auto stray = decoder.decode(
        "session/update",
        acpUpdate(
            R"({"sessionUpdate":"tool_call_update","toolCallId":"zz","kind":"edit","status":"completed"})"));
    // The update names an edit and a completed status, yet there is no toolCallCompleted, because
    // no remembered call exists to report.
    EXPECT_EQ(acpTags(stray), (std::vector<std::string>{"toolResult"}));
    EXPECT_EQ(decoder.announcedToolCall("zz"), std::nullopt);
}

// gemini-cli announces a command by its title alone; the title stands for the command only when
// the call is a command and brings no input of its own.
TEST(GrokACPDecoder, ACommandAnnouncedByItsTitleAloneKeepsItAsItsCommand) {
    // One expected input serves two checks: the input in the started event, and the one computed
    // again from the remembered call.
    struct Case {
        const char* label;
        const char* update;
        const char* input;
    };
    // What decides is whether rawInput is present, not whether it is useful: an empty object still
    // beats the title "Make it" and leaves the command empty. The fetch case shows that a title is
    // not taken as a URL even when it looks like one.
    const std::vector<Case> cases = {
        {"title alone",
         R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"touch ran.txt"})",
         R"({"command":"touch ran.txt"})"},
        {"input wins",
         R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"Make it","rawInput":{"command":"make"}})",
         R"({"command":"make"})"},
        {"empty input wins",
         R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"Make it","rawInput":{}})",
         R"({"command":""})"},
        {"blank title", R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":""})",
         R"({"command":""})"},
        {"not a command",
         R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"fetch","title":"https://example.invalid"})",
         R"({"url":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs its own decoder. They all use the ID t1, and a second announcement of a
        // known ID starts nothing, so a shared decoder would return no events from the second case
        // on.
        GrokACPDecoder decoder;
        auto started = decoder.decode("session/update", acpUpdate(c.update));
        ASSERT_EQ(started.size(), 1u);
        const auto* call = started[0].kind.payloadIf<kind::ToolCallStarted>();
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->input, JSONValue::parse(c.input));
        // A permission request without input of its own takes the announced one.
        EXPECT_EQ(GrokACPDecoder::normalizedInput(decoder.announcedToolCall("t1")->kind,
                                                  decoder.announcedToolCall("t1")->rawInput,
                                                  decoder.announcedToolCall("t1")->locations),
                  JSONValue::parse(c.input));
    }
}

TEST(GrokACPDecoder, UpdatesMergeIntoTheAnnouncedCall) {
    GrokACPDecoder decoder;
    decoder.decode(
        "session/update",
        acpUpdate(
            R"({"sessionUpdate":"tool_call","toolCallId":"r1","kind":"read","rawInput":{"path":"/w/a","limit":5}})"));
    // A progress update changes the remembered call but emits nothing; the merged input is
    // reported with the completion.
    EXPECT_TRUE(
        decoder
            .decode(
                "session/update",
                acpUpdate(
                    R"({"sessionUpdate":"tool_call_update","toolCallId":"r1","status":"in_progress","rawInput":{"limit":9,"offset":2}})"))
            .empty());
    // The merge goes key by key: limit changes from 5 to 9, offset is added and path survives from
    // the announcement. The kind stays "read" because the update did not give one.
    EXPECT_EQ(decoder.announcedToolCall("r1"),
              (GrokACPDecoder::AnnouncedToolCall{
                  "read", JSONValue::parse(R"({"limit":9,"offset":2,"path":"/w/a"})"), {}}));
    // A string cannot be merged by key, so it replaces the object entirely. The new kind is taken
    // over in the same step.
    decoder.decode(
        "session/update",
        acpUpdate(
            R"({"sessionUpdate":"tool_call_update","toolCallId":"r1","rawInput":"free text","kind":"execute"})"));
    EXPECT_EQ(decoder.announcedToolCall("r1")->rawInput, JSONValue("free text"));
    auto done = decoder.decode(
        "session/update",
        acpUpdate(R"({"sessionUpdate":"tool_call_update","toolCallId":"r1","status":"completed"})"));
    ASSERT_EQ(acpTags(done), (std::vector<std::string>{"toolCallCompleted", "toolResult"}));
    // The completion is built from the state at that moment. The call was announced as a read but
    // is reported as Bash, with the free text as its command.
    EXPECT_EQ(*done[0].kind.payloadIf<kind::ToolCallCompleted>(),
              (ToolCall{.toolCallID = "r1",
                        .name = "Bash",
                        .input = JSONValue::parse(R"({"command":"free text"})")}));

    // Edits announced by an update replace those of the announcement.
    decoder.decode("session/update",
                   acpUpdate(R"({"sessionUpdate":"tool_call","toolCallId":"m1","kind":"move"})"));
    // The move was announced without a path, so the pending edits come from this update alone. Its
    // three path keys hold two distinct paths, which later become two file changes.
    decoder.decode(
        "session/update",
        acpUpdate(
            R"({"sessionUpdate":"tool_call_update","toolCallId":"m1","rawInput":{"from":"/w/a","to":"/w/b","path":"/w/a"}})"));
    auto moved = decoder.decode(
        "session/update",
        acpUpdate(R"({"sessionUpdate":"tool_call_update","toolCallId":"m1","status":"completed"})"));
    ASSERT_EQ(acpTags(moved),
              (std::vector<std::string>{"toolCallCompleted", "toolResult", "fileChange", "fileChange"}));
    EXPECT_EQ(moved[2].kind.payloadIf<kind::FileChange>()->path, "/w/a");
    EXPECT_EQ(moved[3].kind.payloadIf<kind::FileChange>()->path, "/w/b");
    // The change kind follows the call's kind: a move reports rename where the edit call earlier
    // reported update.
    EXPECT_EQ(moved[3].kind.payloadIf<kind::FileChange>()->kind, FileChange::ChangeKind::rename);
}

TEST(GrokACPDecoder, NamesInputsAndPathsInTheSystemsVocabulary) {
    // The match is exact and case-sensitive, so "Execute" falls back to "Tool" just like an
    // unknown kind. Delete and move share the name Edit.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"execute", "Bash"}, {"read", "Read"},   {"edit", "Edit"},      {"delete", "Edit"},
        {"move", "Edit"},    {"search", "Grep"}, {"fetch", "WebFetch"}, {"think", "Think"},
        {"other", "Tool"},   {"Execute", "Tool"}};
    for (const auto& [kind, name] : names)
        EXPECT_EQ(GrokACPDecoder::toolName(kind), name) << kind;

    // The raw and expected fields hold JSON text, so an input that is itself a string needs its
    // own quotes inside the literal.
    struct Case {
        std::string kind;
        std::string raw;
        std::vector<std::string> locations;
        std::string expected;
    };
    // Alternative key names are copied to the standard key and the original stays. A path in the
    // input beats the locations: "/w/x" wins over "/w/y", which is used only when the input has
    // none. A missing command, URL or query becomes an empty string, but an edit without a path
    // gets no file_path at all. A command given as a list is left as a list.
    const std::vector<Case> cases = {
        {"execute", R"("git status")", {}, R"({"command":"git status"})"},
        {"execute", R"({"command":["ls"]})", {}, R"({"command":["ls"]})"},
        {"execute", R"(7)", {}, R"({"command":""})"},
        {"read", R"({"filePath":"/w/x"})", {"/w/y"}, R"({"filePath":"/w/x","file_path":"/w/x"})"},
        {"read", R"("text")", {"/w/y"}, R"({"file_path":"/w/y"})"},
        {"edit", R"({})", {}, R"({})"},
        {"fetch", R"({"uri":"https://x"})", {}, R"({"uri":"https://x","url":"https://x"})"},
        {"search", R"({})", {}, R"({"query":""})"},
        {"search", R"({"pattern":"TODO"})", {}, R"({"pattern":"TODO","query":"TODO"})"},
        {"think", R"({"a":1})", {}, R"({"a":1})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GrokACPDecoder::normalizedInput(c.kind, JSONValue::parse(c.raw), c.locations),
                  JSONValue::parse(c.expected))
            << c.kind << " " << c.raw;

    // Here the locations beat the path in the input, the reverse of normalizedInput above: "/w/l"
    // is returned and "/w/p" ignored.
    EXPECT_EQ(GrokACPDecoder::editPaths("edit", JSONValue::parse(R"({"path":"/w/p"})"), {"/w/l"}),
              (std::vector<std::string>{"/w/l"}));
    // Without locations the paths come from the input, where notebook_path is accepted as well.
    EXPECT_EQ(GrokACPDecoder::editPaths("delete", JSONValue::parse(R"({"notebook_path":"/w/n"})"), {}),
              (std::vector<std::string>{"/w/n"}));
    // A move combines locations and input, since it has more than one end. Here "/w/a" occurs
    // three times and is kept once, in first place, followed by "/w/c".
    EXPECT_EQ(GrokACPDecoder::editPaths(
                  "move", JSONValue::parse(R"({"source":"/w/a","destination":"/w/a","new_path":"/w/c"})"),
                  {"/w/a"}),
              (std::vector<std::string>{"/w/a", "/w/c"}));
    // A read changes no file, so it yields no paths even though both sources offer one.
    EXPECT_TRUE(GrokACPDecoder::editPaths("read", JSONValue::parse(R"({"path":"/w/p"})"), {"/w/l"}).empty());
    // Unusable entries are skipped one by one without giving up the list: the bare string and the
    // numeric path drop out, and "/a" and "/b" keep their order.
    const JSONValue locations = JSONValue::parse(R"([{"path":"/a"},"x",{"path":3},{"path":"/b"}])");
    EXPECT_EQ(GrokACPDecoder::locationPaths(&locations), (std::vector<std::string>{"/a", "/b"}));
    const JSONValue notList = JSONValue::parse(R"({"path":"/a"})");
    EXPECT_TRUE(GrokACPDecoder::locationPaths(&notList).empty());
    // A null pointer stands for an absent locations field and, like a value that is not a list,
    // gives no paths.
    EXPECT_TRUE(GrokACPDecoder::locationPaths(nullptr).empty());
}

} // namespace
} // namespace morvane
