/*
 * Pins the wire contract of the approval tool records in both directions: JSON arguments decoded
 * into call records, and reply records rendered to text. Decoding tests push literal JSON through
 * two small templates and compare whole records, so a wrong type, a stray key or a missing member
 * shows up as a difference from the expected default. Rendering tests gather label, output and
 * expected text into rows and compare them byte for byte, key order and escaping included. A last
 * test covers the raw names of the conflict resolution enum. The tests share no mutable state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Approval/MCPToolRecords.h"

namespace morvane {
namespace {

using R = MCPToolRecords;

JSONValue json(std::string_view text) {
    return JSONValue::parse(text);
}

// Decodes the JSON text of a call's arguments with the given decoder.
template <class Parse> auto parsed(std::string_view text, Parse parse) {
    // The parsed value is a local and the decoder gets a pointer to it, so a result must own what
    // it keeps. Anything still pointing into the arguments would dangle once this returns.
    JSONValue arguments = json(text);
    return parse(&arguments);
}

// Naming the record type picks both the decoder and the result type. Decoders that are
// free-standing functions, such as the mesh ones, have no record to name here and go through the
// helper above directly.
template <class Call> Call decode(std::string_view text) {
    return parsed(text, Call::fromArguments);
}

// ---------------------------------------------------------------------------------------------
// Decoding

// Arguments that are missing, or that are no object, have no members: every record takes its
// defaults, and none of them throws.
TEST(MCPToolRecordsDecodingTest, AbsentOrNonObjectArgumentsGiveTheDefaults) {
    // One input is absent and five are parsed text. The empty object is the control: it has the
    // right type but no members, so the other five must decode exactly as it does.
    std::vector<std::optional<JSONValue>> inputs = {std::nullopt,  json("null"), json("[1, 2]"),
                                                    json("\"x\""), json("5"),    json("{}")};
    for (const std::optional<JSONValue>& input : inputs) {
        // An absent input becomes a null pointer, whereas the text null becomes a valid pointer to
        // a JSON null. Decoders have to accept both.
        const JSONValue* arguments = input ? &*input : nullptr;
        // The same expectations run for six inputs, so a failure is identifiable only through this
        // label.
        std::string label = input ? input->canonicalString() : "absent";

        R::ApprovalCall approval = R::ApprovalCall::fromArguments(arguments);
        // The tool name falls back to a visible word, unlike the other required strings below,
        // which fall back to the empty string.
        EXPECT_EQ(approval.toolName, "unknown") << label;
        // Missing input becomes an empty object and not JSON null, so it stays distinguishable
        // from a caller that sent null explicitly.
        EXPECT_EQ(approval.input, JSONValue(JSONObject{})) << label;
        EXPECT_EQ(approval.toolUseID, std::nullopt) << label;

        R::MacVMComputerCall computer = R::MacVMComputerCall::fromArguments(arguments);
        // Only the action is named; the remaining members take their in-class defaults. Because
        // the whole record is compared, a decoder that set some other field would fail here too.
        EXPECT_EQ(computer, (R::MacVMComputerCall{.action = "screenshot"})) << label;

        R::MacVMComputerBatchCall batch = R::parseComputerBatchCall(arguments);
        EXPECT_TRUE(batch.steps.empty()) << label;
        // The two batch flags have opposite defaults: a batch stops at an error unless told
        // otherwise, and takes no screenshot per step unless asked.
        EXPECT_TRUE(batch.stopOnError) << label;
        EXPECT_FALSE(batch.screenshotEachStep) << label;
        EXPECT_EQ(batch.stepDelayMs, std::nullopt) << label;

        R::MonitorCall monitor = R::MonitorCall::fromArguments(arguments);
        // The expected values are written out here, so changing a member's default in the struct
        // does not silently change what this test accepts.
        EXPECT_EQ(monitor, (R::MonitorCall{.command = "",
                                           .wsURL = std::nullopt,
                                           .wsProtocols = {},
                                           .description = "",
                                           .timeoutMs = std::nullopt,
                                           .persistent = false}))
            << label;

        // These expected records are built by position, so reordering fields in a struct changes
        // what the values mean. Two neighbouring strings could swap without a compile error.
        EXPECT_EQ(R::ConflictCall::fromArguments(arguments), (R::ConflictCall{"", {}})) << label;
        EXPECT_EQ(R::HostExecCall::fromArguments(arguments), (R::HostExecCall{"", "", std::nullopt}))
            << label;
        EXPECT_EQ(R::MacVMExecCall::fromArguments(arguments), (R::MacVMExecCall{"", ""})) << label;
        EXPECT_EQ(R::MacVMOperatorCall::fromArguments(arguments), (R::MacVMOperatorCall{"", ""})) << label;
        EXPECT_EQ(R::ContainerToolCall::fromArguments(arguments),
                  (R::ContainerToolCall{"", {}, {}, {}, {}, ""}))
            << label;
        EXPECT_EQ(R::OrchestraSubagentCall::fromArguments(arguments), (R::OrchestraSubagentCall{"", ""}))
            << label;
        EXPECT_EQ(R::OrchestraReplyToWorkerCall::fromArguments(arguments),
                  (R::OrchestraReplyToWorkerCall{"", ""}))
            << label;
        EXPECT_EQ(R::OrchestraAskSupervisorCall::fromArguments(arguments).question, "") << label;
        EXPECT_EQ(R::VMControlCall::fromArguments(arguments).op, "") << label;
        // Target, session and topic are optional and stay unset, while the body is a plain string
        // and becomes empty.
        EXPECT_EQ(R::parseMeshSendRequest(arguments),
                  (MeshSendRequest{std::nullopt, std::nullopt, std::nullopt, ""}))
            << label;
        // The same missing key gives different results in the two mesh decoders: subscribing
        // yields an empty string, waiting yields no topic at all.
        EXPECT_EQ(R::parseMeshSubscribeTopic(arguments), "") << label;
        EXPECT_EQ(R::parseMeshWaitArguments(arguments), (R::MeshWaitArguments{std::nullopt, std::nullopt}))
            << label;
    }
}

// The input member is carried over as it is, whether array, object, string or null. An explicit
// null therefore stays null, while a missing member turns into an empty object.
TEST(MCPToolRecordsDecodingTest, ApprovalInputPassesThroughWhateverItsType) {
    struct Row {
        const char* arguments;
        JSONValue input;
    };
    // The elements spell out their type because the loop deduces the list type from them; bare
    // nested braces would not compile. The temporary list lives until the loop ends.
    for (const Row& row : {
             Row{R"({"input": [1, 2]})", JSONValue::array({1, 2})},
             Row{R"({"input": {"command": "ls"}})", JSONValue::object({{"command", "ls"}})},
             Row{R"({"input": "text"})", JSONValue("text")},
             Row{R"({"input": null})", JSONValue(nullptr)},
         })
        EXPECT_EQ(decode<R::ApprovalCall>(row.arguments).input, row.input) << row.arguments;

    // An empty object that was sent decodes to the same value as the default, so this case really
    // checks the name and the identifier.
    EXPECT_EQ(decode<R::ApprovalCall>(R"({"tool_name": "Bash", "input": {}, "tool_use_id": "tu-1"})"),
              (R::ApprovalCall{"Bash", JSONObject{}, "tu-1"}));
    // A name or identifier of the wrong type is not stringified.
    EXPECT_EQ(decode<R::ApprovalCall>(R"({"tool_name": 5, "tool_use_id": 7})"),
              (R::ApprovalCall{"unknown", JSONObject{}, std::nullopt}));
}

// Elements of other types are dropped without failing the call, and nested arrays are not
// flattened. For example, [1, "a", null, "b"] gives a and b, and a repeated "b" is kept twice. A
// lone string is not wrapped into a list of one.
TEST(MCPToolRecordsDecodingTest, StringArraysKeepOnlyTheirStringsInOrder) {
    struct Row {
        const char* files;
        std::vector<std::string> expected;
    };
    for (const Row& row : {
             Row{R"([1, "a", null, "b"])", {"a", "b"}},
             Row{R"(["b", "a", "b"])", {"b", "a", "b"}},
             Row{R"([["a"], {"x": "b"}, true])", {}},
             Row{R"("a")", {}},
             Row{R"({"0": "a"})", {}},
             Row{"null", {}},
         }) {
        // The row text is spliced in as raw JSON, not as a quoted string, which lets a row put any
        // JSON type under the key. The task is constant, showing that a bad file list leaves its
        // neighbour intact.
        std::string arguments = std::string(R"({"task": "t", "files": )") + row.files + "}";
        EXPECT_EQ(decode<R::ConflictCall>(arguments), (R::ConflictCall{"t", row.expected})) << row.files;
    }
}

// The numeric value decides, not the spelling: 10.0 gives 10 and 1e3 gives 1000, while 10.5 is
// left unset instead of being rounded. Out-of-range numbers are neither clamped nor wrapped, so
// 9223372036854775808, one above the maximum, also gives no value.
TEST(MCPToolRecordsDecodingTest, IntegersOnlyFromWholeNumbersInTheSigned64BitRange) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The minimum is taken from the limits because its digits without the sign do not fit a signed
    // 64-bit integer, so it cannot be written as a plain literal.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Row {
        const char* x;
        std::optional<std::int64_t> expected;
    };
    for (const Row& row : {
             Row{"10", 10},
             Row{"10.0", 10},
             Row{"-3", -3},
             Row{"0", 0},
             Row{"1e3", 1000},
             Row{"10.5", std::nullopt},
             Row{"-0.25", std::nullopt},
             Row{R"("10")", std::nullopt},
             Row{"true", std::nullopt},
             Row{"null", std::nullopt},
             Row{"[10]", std::nullopt},
             Row{"9223372036854775807", max},
             Row{"-9223372036854775808", min},
             Row{"9223372036854775808", std::nullopt},
             Row{"-9223372036854775809", std::nullopt},
             Row{"1e20", std::nullopt},
             Row{"1e300", std::nullopt},
         }) {
        std::string arguments = std::string(R"({"x": )") + row.x + "}";
        // Unset and zero must stay apart, since "0" is a valid coordinate and decodes to 0, not to
        // an empty optional.
        EXPECT_EQ(decode<R::MacVMComputerCall>(arguments).x, row.expected) << row.x;
        // Every integer field reads by the same rule.
        EXPECT_EQ(decode<R::MonitorCall>(std::string(R"({"timeout_ms": )") + row.x + "}").timeoutMs,
                  row.expected)
            << row.x;
        EXPECT_EQ(parsed(std::string(R"({"timeout_seconds": )") + row.x + "}", R::parseMeshWaitArguments)
                      .timeoutSeconds,
                  row.expected)
            << row.x;
    }
}

// There is no truthiness: strings and numbers count as the wrong type and leave the default. So 0
// does not switch stop_on_error off, and "true" in quotes does not switch screenshots on.
TEST(MCPToolRecordsDecodingTest, BooleansOnlyFromJSONBooleans) {
    struct Row {
        const char* value;
        bool stopOnError;        // default true
        bool screenshotEachStep; // default false
    };
    for (const Row& row : {
             Row{"true", true, true},
             Row{"false", false, false},
             Row{R"("no")", true, false},
             Row{R"("true")", true, false},
             Row{"1", true, false},
             Row{"0", true, false},
             Row{"null", true, false},
         }) {
        // One value goes under two keys with opposite defaults. That tells a decoded boolean from
        // a fallback: false yields false and false, whereas an ignored "no" yields true and false.
        std::string arguments = std::string(R"({"stop_on_error": )") + row.value +
                                R"(, "screenshot_each_step": )" + row.value + "}";
        R::MacVMComputerBatchCall batch = decode<R::MacVMComputerBatchCall>(arguments);
        EXPECT_EQ(batch.stopOnError, row.stopOnError) << row.value;
        EXPECT_EQ(batch.screenshotEachStep, row.screenshotEachStep) << row.value;
        // This flag also defaults to false, so the screenshot column doubles as its expectation.
        EXPECT_EQ(decode<R::MonitorCall>(std::string(R"({"persistent": )") + row.value + "}").persistent,
                  row.screenshotEachStep)
            << row.value;
    }
}

// The input carries scroll_direction "down" and scrollDirection "up", and "down" must win: only
// the snake case key is read.
TEST(MCPToolRecordsDecodingTest, ComputerCallReadsEveryKey) {
    EXPECT_EQ(decode<R::MacVMComputerCall>(R"({"action": "scroll", "x": 1, "y": 2, "text": "hi", "ref": "e7",
                                               "value": "v", "scroll_direction": "down", "scroll_amount": 3,
                                               "duration_ms": 400, "scrollDirection": "up"})"),
              (R::MacVMComputerCall{"scroll", 1, 2, "hi", "e7", "v", "down", 3, 400}));
    // The wrong types leave each field at its default, and the action falls back to a screenshot.
    EXPECT_EQ(decode<R::MacVMComputerCall>(R"({"action": 5, "x": "1", "y": 2.5, "text": 1, "ref": null,
                                               "value": [], "scroll_direction": {}, "scroll_amount": "3",
                                               "duration_ms": false})"),
              R::MacVMComputerCall{});
    // An empty action is a string, so it is kept for the handler to judge.
    EXPECT_EQ(decode<R::MacVMComputerCall>(R"({"action": ""})").action, "");
}

// A step that is no object is not dropped but becomes a default call, a screenshot. Five elements
// in give five steps out, so a step's index still matches its place in the request.
TEST(MCPToolRecordsDecodingTest, BatchStepsAreReadOnlyFromAnArrayAndKeepTheirOrder) {
    R::MacVMComputerBatchCall batch = parsed(
        R"({"steps": ["click", {"action": "click", "x": 4, "y": 5}, 7, {"action": "type", "text": "a"}, null],
            "stop_on_error": false, "screenshot_each_step": true, "step_delay_ms": 250.0})",
        R::parseComputerBatchCall);
    // The delay was sent as 250.0 and arrives as 250, under the same whole-number rule as the
    // other integers.
    EXPECT_EQ(batch,
              (R::MacVMComputerBatchCall{
                  .steps = {R::MacVMComputerCall{}, R::MacVMComputerCall{.action = "click", .x = 4, .y = 5},
                            R::MacVMComputerCall{}, R::MacVMComputerCall{.action = "type", .text = "a"},
                            R::MacVMComputerCall{}},
                  .stopOnError = false,
                  .screenshotEachStep = true,
                  .stepDelayMs = 250,
              }));

    // A single step object given without its array is not promoted to a batch of one; the batch is
    // simply empty.
    for (const char* steps : {"{}", R"({"action": "click"})", R"("click")", "3", "null"}) {
        std::string arguments = std::string(R"({"steps": )") + steps + "}";
        EXPECT_TRUE(parsed(arguments, R::parseComputerBatchCall).steps.empty()) << steps;
    }
    // A fractional delay is left unset, not shortened to 2.
    EXPECT_EQ(parsed(R"({"step_delay_ms": 2.5})", R::parseComputerBatchCall).stepDelayMs, std::nullopt);
}

// A socket given as a bare string or as an array is ignored, since address and protocols come from
// members of an object. Inside that object the usual rules hold: a numeric url is unset, and a
// non-string protocol is skipped.
TEST(MCPToolRecordsDecodingTest, MonitorReadsItsWebSocketFromANestedObject) {
    struct Row {
        const char* ws;
        std::optional<std::string> url;
        std::vector<std::string> protocols;
    };
    for (const Row& row : {
             Row{R"({"url": "wss://127.0.0.1:9/feed", "protocols": ["a", 3, "b"]})",
                 "wss://127.0.0.1:9/feed",
                 {"a", "b"}},
             Row{R"({"url": 5, "protocols": "a"})", std::nullopt, {}},
             Row{R"({})", std::nullopt, {}},
             Row{R"("wss://127.0.0.1:9/feed")", std::nullopt, {}},
             Row{R"(["wss://127.0.0.1:9/feed"])", std::nullopt, {}},
             Row{"null", std::nullopt, {}},
         }) {
        // Each row also carries a top-level url as a decoy. It must not fill in for a missing
        // nested one, even when the nested value is null.
        std::string arguments = std::string(R"({"command": "tail -f log", "ws": )") + row.ws +
                                R"(, "url": "top-level is not read", "description": "build log",
                                    "timeout_ms": 60000, "persistent": true})";
        // Comparing the whole record shows that a malformed socket does not disturb the command,
        // description, timeout or persistence next to it.
        EXPECT_EQ(decode<R::MonitorCall>(arguments),
                  (R::MonitorCall{"tail -f log", row.url, row.protocols, "build log", 60000, true}))
            << row.ws;
    }
}

// Each input maps keys to fields of its own record, and extra keys are ignored without an error.
TEST(MCPToolRecordsDecodingTest, EachToolReadsItsOwnKeys) {
    EXPECT_EQ(decode<R::HostExecCall>(R"({"command": "make", "reason": "build", "shell": "/bin/bash"})"),
              (R::HostExecCall{"make", "build", "/bin/bash"}));
    // The guest command drops the shell key that the host command above reads, so "zsh" appears
    // nowhere in the result.
    EXPECT_EQ(decode<R::MacVMExecCall>(R"({"command": "sw_vers", "reason": "check", "shell": "zsh"})"),
              (R::MacVMExecCall{"sw_vers", "check"}));
    EXPECT_EQ(decode<R::MacVMOperatorCall>(R"({"reason": "sign in", "instructions": "Enter the code"})"),
              (R::MacVMOperatorCall{"sign in", "Enter the code"}));
    EXPECT_EQ(decode<R::ContainerToolCall>(
                  R"({"op": "run", "name": "db", "image": "postgres", "command": "psql", "workdir": "/w",
                      "reason": "tests"})"),
              (R::ContainerToolCall{"run", "db", "postgres", "psql", "/w", "tests"}));
    // The escape inside the raw literal is decoded by the JSON parser, while the one in the
    // expected string is decoded by the C++ compiler. Both end up as a real newline, and the text
    // after it is kept.
    EXPECT_EQ(decode<R::OrchestraSubagentCall>(R"({"task": "Fix tests\nmore", "prompt": "Go"})"),
              (R::OrchestraSubagentCall{"Fix tests\nmore", "Go"}));
    // Both spellings of the worker key are present with different values, so W-1 proves that the
    // snake case one is read.
    EXPECT_EQ(
        decode<R::OrchestraReplyToWorkerCall>(R"({"worker_id": "W-1", "workerID": "W-2", "reply": "yes"})"),
        (R::OrchestraReplyToWorkerCall{"W-1", "yes"}));
    EXPECT_EQ(decode<R::OrchestraAskSupervisorCall>(R"({"question": "Which branch?"})").question,
              "Which branch?");
    EXPECT_EQ(decode<R::VMControlCall>(R"({"op": "start"})").op, "start");
    EXPECT_EQ(decode<R::MacVMClearNotificationsCall>(R"({"anything": 1})"), R::MacVMClearNotificationsCall{});

    // The mesh send reads the target session under "session".
    EXPECT_EQ(
        parsed(R"({"to": "studio", "session": "S-9", "sessionID": "S-0", "topic": "builds", "body": "done"})",
               R::parseMeshSendRequest),
        (MeshSendRequest{"studio", "S-9", "builds", "done"}));
    // Wrong types follow each field's own default: the number and the null leave optionals unset,
    // and the array body becomes an empty string.
    EXPECT_EQ(parsed(R"({"to": 1, "session": null, "body": ["x"]})", R::parseMeshSendRequest),
              (MeshSendRequest{std::nullopt, std::nullopt, std::nullopt, ""}));
    EXPECT_EQ(parsed(R"({"topic": "builds"})", R::parseMeshSubscribeTopic), "builds");
    EXPECT_EQ(parsed(R"({"topic": 3})", R::parseMeshSubscribeTopic), "");
    EXPECT_EQ(parsed(R"({"topic": "builds", "timeout_seconds": 30.0})", R::parseMeshWaitArguments),
              (R::MeshWaitArguments{"builds", 30}));
}

// ---------------------------------------------------------------------------------------------
// Rendering

struct WireRow {
    const char* label;
    // Owned text, because the rows are filled from temporary strings returned by the renderers and
    // are read after those are gone.
    std::string text;
    const char* expected;
};

// Failures are reported at the comparison in this helper, not at the row in the calling test, so
// the label has to identify the row. A mismatch does not stop the remaining rows.
void expectRows(const std::vector<WireRow>& rows) {
    for (const WireRow& row : rows)
        EXPECT_EQ(row.text, row.expected) << row.label;
}

// Keys are written in sorted order, whatever order they were built in: b then a comes out as a
// then b. With no conflict, the reply carries neither an action nor a message.
TEST(MCPToolRecordsRenderingTest, ApprovalAndConflictReplies) {
    expectRows({
        {"allow object", R::Reply::allow(JSONValue::object({{"b", 1}, {"a", "x/y"}})).wireJSON(),
         R"({"behavior":"allow","updatedInput":{"a":"x/y","b":1}})"},
        {"allow array", R::Reply::allow(JSONValue::array({1, 2})).wireJSON(),
         R"({"behavior":"allow","updatedInput":[1,2]})"},
        {"allow null", R::Reply::allow(JSONValue(nullptr)).wireJSON(),
         R"({"behavior":"allow","updatedInput":null})"},
        {"deny", R::Reply::deny("No \"rm\"\n").wireJSON(), R"({"behavior":"deny","message":"No \"rm\"\n"})"},
        {"no conflict", R::ConflictReply{ConflictResolution::noConflict}.wireJSON(), R"({"conflict":false})"},
        {"deferred", R::ConflictReply{ConflictResolution::deferred}.wireJSON(),
         R"({"action":"deferred","conflict":true,"message":"This task was added to the Morvane to-do list because it conflicts with another active agent. Stop now and do NOT work on it."})"},
        {"cancelled", R::ConflictReply{ConflictResolution::cancelled}.wireJSON(),
         R"({"action":"cancelled","conflict":true,"message":"The user cancelled this task because it conflicts with another active agent. Stop now and do NOT work on it."})"},
        {"proceed", R::ConflictReply{ConflictResolution::proceed}.wireJSON(),
         R"({"action":"proceed","conflict":true,"message":"This task conflicts with another active agent, but the user chose to proceed. You may continue."})"},
    });
}

// The factories take standard output before standard error, but the sorted keys print stderr
// first. The distinct "o" and "e" values would expose a swap of the two.
TEST(MCPToolRecordsRenderingTest, ExecutionReplies) {
    // Control characters and quotes are escaped, while a slash and the UTF-8 bytes pass through
    // unchanged. That expected text is an ordinary literal, because a raw one would not turn the
    // hex escapes into bytes.
    expectRows({
        {"host denied", R::HostExecReply::denied("Not now").wireJSON(),
         R"({"denied":true,"message":"Not now"})"},
        {"host ran, negative exit code", R::HostExecReply::ran(-1, "", "killed").wireJSON(),
         R"({"exit_code":-1,"stderr":"killed","stdout":""})"},
        {"host ran, output kept byte for byte",
         R::HostExecReply::ran(0, "a/b\t\"c\"\n\xC3\xA9", "\x01").wireJSON(),
         "{\"exit_code\":0,\"stderr\":\"\\u0001\",\"stdout\":\"a/b\\t\\\"c\\\"\\n\xC3\xA9\"}"},
        {"host ran, extreme exit code",
         R::HostExecReply::ran(std::numeric_limits<std::int32_t>::min(), "", "").wireJSON(),
         R"({"exit_code":-2147483648,"stderr":"","stdout":""})"},
        {"vm denied", R::MacVMExecReply::denied("m").wireJSON(), R"({"denied":true,"message":"m"})"},
        {"vm ran", R::MacVMExecReply::ran(127, "o", "e").wireJSON(),
         R"({"exit_code":127,"stderr":"e","stdout":"o"})"},
        {"container denied", R::ContainerToolReply::denied("m").wireJSON(),
         R"({"denied":true,"message":"m"})"},
        {"container ok, names in order",
         R::ContainerToolReply::ok("db", {"web", "db", "cache"}, "started").wireJSON(),
         R"({"message":"started","name":"db","names":["web","db","cache"],"ok":true})"},
        {"container ok, no names", R::ContainerToolReply::ok("", {}, "").wireJSON(),
         R"({"message":"","name":"","names":[],"ok":true})"},
        {"container ran", R::ContainerToolReply::ran(2, "o", "e").wireJSON(),
         R"({"exit_code":2,"stderr":"e","stdout":"o"})"},
    });
}

// Computer and batch replies have a JSON form for denials alone; for a successful reply that
// renderer yields an empty object. Operator and control replies render both outcomes in full.
TEST(MCPToolRecordsRenderingTest, GuestReplies) {
    using Step = R::MacVMComputerBatchReply::StepOutcome;
    expectRows({
        {"computer denied", R::MacVMComputerReply::denied("m").deniedJSON(),
         R"({"denied":true,"message":"m"})"},
        {"computer ok is never sent as JSON", R::MacVMComputerReply::ok("clicked", "/9j/").deniedJSON(),
         "{}"},
        {"batch denied", R::MacVMComputerBatchReply::denied("m").deniedJSON(),
         R"({"denied":true,"message":"m"})"},
        {"batch ran is never sent as JSON",
         R::MacVMComputerBatchReply::ran({Step{0, "click", "ok", std::nullopt, false}}, false).deniedJSON(),
         "{}"},
        {"operator denied", R::MacVMOperatorReply::denied("m").wireJSON(),
         R"({"denied":true,"message":"m"})"},
        {"operator resolved", R::MacVMOperatorReply::resolved(true, "Signed in").wireJSON(),
         R"({"completed":true,"note":"Signed in"})"},
        {"operator not completed", R::MacVMOperatorReply::resolved(false, "").wireJSON(),
         R"({"completed":false,"note":""})"},
        {"control denied", R::VMControlReply::denied("m").wireJSON(), R"({"denied":true,"message":"m"})"},
        {"control ok", R::VMControlReply::ok("running", "Started.").wireJSON(),
         R"({"message":"Started.","ok":true,"state":"running"})"},
    });
}

// The fallback is not a denial across the board: a conflict check reports no conflict, and
// supervising reports no events with nothing running. The approval fallback does deny, so a
// missing handler cannot grant a request.
TEST(MCPToolRecordsRenderingTest, FixedRepliesForATokenWithoutAHandler) {
    const char* macVM = R"({"denied":true,"message":"The macOS VM is not enabled."})";
    const char* linuxVM = R"({"denied":true,"message":"The Linux VM is not enabled."})";
    // This text is shared by the macOS and Linux computer tools, unlike the two above, which name
    // their guest system.
    const char* computerUse = R"({"denied":true,"message":"VM computer-use is not enabled."})";
    expectRows({
        {"approve", R::approveFixedReply().wireJSON(),
         R"({"behavior":"deny","message":"Approvals are handled natively for this agent."})"},
        {"check_conflict", R::conflictFixedReply().wireJSON(), R"({"conflict":false})"},
        {"host_exec", R::hostExecFixedReply().wireJSON(),
         R"({"denied":true,"message":"Host execution is not enabled."})"},
        {"mac_vm_exec", R::macVMExecFixedReply().wireJSON(), macVM},
        {"mac_vm_clear_notifications", R::macVMClearNotificationsFixedReply().wireJSON(), macVM},
        {"mac_vm_computer", R::macVMComputerFixedReply().deniedJSON(), computerUse},
        {"mac_vm_computer_batch", R::macVMComputerBatchFixedReply().deniedJSON(), computerUse},
        {"mac_vm_request_operator", R::macVMOperatorFixedReply().wireJSON(), macVM},
        {"linux_vm_exec", R::linuxVMExecFixedReply().wireJSON(), linuxVM},
        {"linux_vm_computer", R::linuxVMComputerFixedReply().deniedJSON(), computerUse},
        {"linux_vm_computer_batch", R::linuxVMComputerBatchFixedReply().deniedJSON(), computerUse},
        {"linux_container", R::linuxContainerFixedReply().wireJSON(),
         R"({"denied":true,"message":"Agent-managed containers are not enabled."})"},
        {"morvane_subagent", R::orchestraSubagentFixedReply().wireJSON(),
         R"({"denied":true,"message":"Morvane-managed Radodedov subagents are not enabled."})"},
        {"morvane_supervise", R::orchestraSuperviseFixedReply().wireJSON(),
         R"({"events":[],"remaining_running":0})"},
        {"morvane_reply_to_worker", R::orchestraReplyToWorkerFixedReply().wireJSON(),
         R"({"message":"Radodedov supervision is not enabled for this session.","ok":false})"},
        {"morvane_ask_supervisor", R::orchestraAskSupervisorFixedReply().wireJSON(),
         R"({"answer":"No supervisor is available; proceed autonomously.","ok":false,"supervisor_unavailable":true})"},
        // The mesh and monitor tools answer a sentence, not JSON.
        {"morvane_send_message", R::meshSendMessageFixedReply(),
         "Mesh messaging is not enabled on this computer."},
        {"morvane_subscribe_topic", R::meshSubscribeTopicFixedReply(),
         "Mesh messaging is not enabled on this computer."},
        {"morvane_wait_for_message", R::meshWaitForMessageFixedReply(),
         "Mesh messaging is not enabled on this computer."},
        {"morvane_monitor", R::monitorFixedReply(), "Monitoring is not available in this session."},
        {"mac_vm_control", R::macVMControlFixedReply().wireJSON(), macVM},
        {"linux_vm_control", R::linuxVMControlFixedReply().wireJSON(), linuxVM},
    });
}

// The wording is repeated here in full, so any edit to the constant must be made in this test as
// well. The hex escapes are the UTF-8 bytes of the dash, and the space after them matters, because
// a hex digit there would be read as part of the last escape.
TEST(MCPToolRecordsRenderingTest, SkipMessageIsExactAndRendersAsADenial) {
    const std::string expected =
        "The user skipped this call because it appeared to be stuck. The command may still be running in the "
        "background; its result was abandoned. Do not automatically retry the same command \xE2\x80\x94 "
        "reconsider "
        "the approach, or check the VM/host state, before trying anything similar again.";
    EXPECT_EQ(R::skipMessage, expected);
    // The em dash and the solidus go out as they are, unescaped.
    EXPECT_EQ(R::HostExecReply::denied(std::string(R::skipMessage)).wireJSON(),
              R"({"denied":true,"message":")" + expected + R"("})");
    // Host and guest denials must produce identical text for the same message.
    EXPECT_EQ(R::MacVMExecReply::denied(std::string(R::skipMessage)).wireJSON(),
              R"({"denied":true,"message":")" + expected + R"("})");
}

// ---------------------------------------------------------------------------------------------

TEST(MCPToolRecordsConflictResolutionTest, BuildsOnlyFromTheExactCaseNames) {
    // Turning each case into its raw name and back must return the same case, which also catches
    // two cases sharing a name.
    for (ConflictResolution resolution : allCases<ConflictResolution>())
        EXPECT_EQ(enumFromRaw<ConflictResolution>(rawValue(resolution)), resolution);
    EXPECT_EQ(rawValue(ConflictResolution::noConflict), "noConflict");
    // A new case makes this count fail, a prompt to extend the reply texts checked above, where
    // each of the four has a row.
    EXPECT_EQ(allCases<ConflictResolution>().size(), 4u);
    // Lookup neither folds case nor trims: "proceed " with its trailing space is rejected, as is
    // the empty string. An unknown name gives no value instead of a default case.
    for (const char* raw :
         {"NoConflict", "noconflict", "DEFERRED", "Cancelled", "proceed ", "no_conflict", ""})
        EXPECT_EQ(enumFromRaw<ConflictResolution>(raw), std::nullopt) << raw;
}

} // namespace
} // namespace morvane
