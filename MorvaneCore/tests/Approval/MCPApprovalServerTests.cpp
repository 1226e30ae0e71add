/*
 * Drives the approval server over real loopback TCP and Unix sockets and checks the bytes that
 * come back. The main fixture owns a thread pool, a gate and a server; a test registers handlers
 * under a token, starts the server, then sends raw HTTP through the fixture's request helpers and
 * compares status lines and JSON bodies. Handlers run as coroutines on the pool while the test
 * body blocks on its own thread, so the two sides meet through futures, atomics, a mutex and the
 * gate, which holds a handler until the test opens it. A derived fixture adds a host command that
 * stays pending, for the skip tests. The last tests cover the agent configuration text and the
 * per-container registry without sending any request.
 */
#include <gmock/gmock.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>

#include "ApprovalTestSupport.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Approval/MCPToolCatalogue.h"
#include "MorvaneCore/Approval/UnixSocketError.h"

namespace morvane::testing {
namespace {

using Server = MCPApprovalServer;
using ::testing::HasSubstr;

// The default session: `admit` registers under it and `rpc` sends it unless a test passes another
// token.
constexpr const char* token = "session-token";

// Fixture whose server is created, but not started, before each test body; a test registers what
// it needs and then calls `start`.
class MCPApprovalServerTest : public ::testing::Test {
protected:
    // Reads `keepalive` here, before the test body runs, so a test that changes the interval has
    // to create the server again afterwards.
    void SetUp() override { server = Server::create(pool.get_executor(), keepalive); }
    // The order matters: the gate opens first so that handlers still parked on it can finish, the
    // server then stops while the pool can still run its coroutines, and the pool is joined last.
    // Joining before the gate opens could wait for work that never ends.
    void TearDown() override {
        gate.open();
        await(pool, server->stop());
        server.reset();
        pool.join();
    }

    // Keeps the port for the request helpers, which connect to whatever the latest start returned;
    // a restart inside a test therefore needs no further bookkeeping.
    std::uint16_t start() { return port = await(pool, server->start("127.0.0.1")); }

    template <class F> void run(F&& registration) { await(pool, registration(*server)); }

    // Something that admits the token to the MCP endpoint without offering more than `monitor`.
    void admit(const std::string& t = token) {
        // The reply echoes the command behind a fixed prefix, so a test can tell that this handler
        // ran and with which argument: `uptime` comes back as `monitor:uptime`.
        await(pool, server->registerMonitor(
                        t, [](MCPToolRecords::MonitorCall call) -> asio::awaitable<std::string> {
                            co_return "monitor:" + call.command;
                        }));
        // This second registration is what lets the token in: the routing test shows that a token
        // with a monitor handler alone is answered 401. The handler returns the requested op as
        // its message, again so that a test can see its argument.
        await(
            pool,
            server->registerMacVMControl(
                t, [](MCPToolRecords::VMControlCall call) -> asio::awaitable<MCPToolRecords::VMControlReply> {
                    co_return MCPToolRecords::VMControlReply::ok("running", call.op);
                }));
    }

    // Each call opens a connection of its own, so calls don't wait for one another's replies. A
    // connection that yields no response gives an empty string, which then fails the caller's
    // expectations instead of throwing here.
    std::string rpc(const std::string& body, const std::string& t = token, const std::string& path = "/mcp") {
        auto client = RawClient::tcp(port);
        client.send(post(path, body, "Authorization: Bearer " + t + "\r\n"));
        return client.readResponse().value_or("");
    }

    // Parses the body alone; the status line and headers have to be checked on the raw reply.
    static JSONValue json(const std::string& reply) { return JSONValue::parse(bodyOf(reply)); }

    // The text of a tool result's first content item.
    static std::string resultText(const std::string& reply) {
        // Walks `result.content[0].text` one pointer at a time, because a lookup gives null for a
        // missing member. An error reply, which has no `result`, is thus reported as a test
        // failure with its full text, and the caller gets an empty string.
        const JSONValue v = json(reply);
        const JSONValue* result = v["result"];
        const JSONValue* content = result ? (*result)["content"] : nullptr;
        const JSONValue* first = content ? (*content)[0] : nullptr;
        const JSONValue* text = first ? (*first)["text"] : nullptr;
        if (!text || !text->stringValue()) {
            ADD_FAILURE() << "not a tool result: " << reply;
            return {};
        }
        return *text->stringValue();
    }

    // Pastes its parts in without escaping: `name` has to be plain text and `arguments` a complete
    // JSON value. `callBody("approve")` gives a `tools/call` with id 1, name `approve` and
    // arguments `{}`.
    static std::string callBody(const std::string& name, const std::string& arguments = "{}", int id = 1) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments + "}}";
    }

    // Long enough by default that keepalive frames stay out of ordinary tests; the streaming tests
    // set a shorter one.
    std::chrono::steady_clock::duration keepalive = std::chrono::seconds(20);
    // Declared before the gate and the server, which are both built on it, so it is also destroyed
    // after them.
    asio::thread_pool pool{4};
    // Opened at the end of every test; it outlives the work posted to it.
    Gate gate{pool};
    // Replaced by the tests that need another interval or other limits; they do so before
    // registering anything, since registrations belong to one server object.
    std::shared_ptr<Server> server;
    // Zero until `start` has run, so the request helpers are of use only after that.
    std::uint16_t port = 0;
};

// Covers which requests reach the MCP endpoint, which go to a report path, and which are refused
// before either.
TEST_F(MCPApprovalServerTest, RoutesByMethodPathAndToken) {
    admit();
    // Each of the tokens registered from here on holds a single kind of handler. The table below
    // shows that a report, mesh, monitor or batch registration by itself doesn't admit its token
    // to the MCP endpoint.
    await(pool, server->registerGitReport("reporter", [](MCPReportRecords::GitReportCall) {}));
    await(pool, server->registerMeshMessaging(
                    "mesh-only", [](MeshSendRequest) -> asio::awaitable<std::string> { co_return ""; },
                    [](std::string) -> asio::awaitable<std::string> { co_return ""; },
                    [](std::optional<std::string>,
                       std::optional<std::int64_t>) -> asio::awaitable<std::string> { co_return ""; }));
    await(pool, server->registerMonitor(
                    "monitor-only",
                    [](MCPToolRecords::MonitorCall) -> asio::awaitable<std::string> { co_return ""; }));
    await(pool, server->registerMacVMComputerBatch(
                    "batch-only",
                    [](MCPToolRecords::MacVMComputerBatchCall)
                        -> asio::awaitable<MCPToolRecords::MacVMComputerBatchReply> {
                        co_return MCPToolRecords::MacVMComputerBatchReply::denied("no");
                    }));
    // Follows the registrations, so that the first request already finds its tables filled.
    start();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // `body` is compared in full, so an empty one asserts that the reply carries no body.
    struct Case {
        std::string request;
        std::string statusLine;
        std::string body;
    };
    const std::string unauthorized = R"({"error":"invalid bearer token"})";
    // The rows fix several rules. Methods other than POST get 405, with or without a valid token.
    // The scheme `Bearer` is matched by case, and a second space after it spoils the token. A path
    // with no route of its own is served as MCP. The `not json` row answers 401 and no parse
    // error, so an unknown token is refused before its body is interpreted.
    const std::vector<Case> cases = {
        {"GET /mcp HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
        {"OPTIONS /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer session-token\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", ""},
        // A report path answers for its own table, whatever the MCP tables hold.
        {post("/git-event", "{}", "Authorization: Bearer reporter\r\n"), "HTTP/1.1 202 Accepted", ""},
        {post("/git-event", "{}"), "HTTP/1.1 401 Unauthorized", unauthorized},
        {post("/anything/else", ping, "Authorization: Bearer session-token\r\n"), "HTTP/1.1 200 OK",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {post("/mcp", ping, "Authorization: bearer session-token\r\n"), "HTTP/1.1 401 Unauthorized",
         unauthorized},
        {post("/mcp", ping, "Authorization: Bearer  session-token\r\n"), "HTTP/1.1 401 Unauthorized",
         unauthorized},
        {post("/mcp", ping), "HTTP/1.1 401 Unauthorized", unauthorized},
        {post("/mcp", "not json", "Authorization: Bearer stranger\r\n"), "HTTP/1.1 401 Unauthorized",
         unauthorized},
        {post("/mcp", ping, "Authorization: Bearer reporter\r\n"), "HTTP/1.1 401 Unauthorized", unauthorized},
        {post("/mcp", ping, "Authorization: Bearer mesh-only\r\n"), "HTTP/1.1 401 Unauthorized",
         unauthorized},
        {post("/mcp", ping, "Authorization: Bearer monitor-only\r\n"), "HTTP/1.1 401 Unauthorized",
         unauthorized},
        {post("/mcp", ping, "Authorization: Bearer batch-only\r\n"), "HTTP/1.1 401 Unauthorized",
         unauthorized},
    };
    for (const Case& c : cases) {
        auto client = RawClient::tcp(port);
        client.send(c.request);
        const std::string reply = client.readResponse().value_or("");
        SCOPED_TRACE(c.request);
        // The line end is part of the comparison, so a longer reason phrase that merely begins the
        // same way doesn't pass.
        EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << reply;
        EXPECT_EQ(bodyOf(reply), c.body);
        // A 405 has no body, so it must not announce a type for one.
        if (c.statusLine.find("405") != std::string::npos) EXPECT_THAT(reply, Not(HasSubstr("Content-Type")));
        if (c.body == unauthorized) EXPECT_THAT(reply, HasSubstr("Content-Type: application/json\r\n"));
    }
}

// Compares whole bodies as text, so the order of the keys and the absence of spaces are checked
// along with the values.
TEST_F(MCPApprovalServerTest, AnswersJSONRPCMessages) {
    admit();
    start();
    struct Case {
        std::string body;
        std::string reply; // empty: a 202 with no body
    };
    // A message without an `id` is a notification and gets 202, as does an array of messages,
    // whose ids are not looked at. A null `id` still counts as one and is echoed, and strings and
    // objects come back as sent. `initialize` repeats a string `protocolVersion`, even one it
    // can't know, and falls back to its own for a missing or numeric one. A method or tool name of
    // the wrong type is answered like an unknown one.
    const std::vector<Case> cases = {
        {"{", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"method":"notifications/initialized"})", ""},
        {R"([{"id":1,"method":"ping"}])", ""},
        {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a/b","method":"ping"})", R"({"id":"a/b","jsonrpc":"2.0","result":{}})"},
        {R"({"id":{"k":[1]},"method":"ping"})", R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{}})"},
        {R"({"id":7,"method":"initialize"})",
         R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"morvane-approval","version":"0.1.0"}}})"},
        {R"({"id":7,"method":"initialize","params":{"protocolVersion":20}})",
         R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"morvane-approval","version":"0.1.0"}}})"},
        {R"({"id":7,"method":"initialize","params":{"protocolVersion":"2031-01-01"}})",
         R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2031-01-01","serverInfo":{"name":"morvane-approval","version":"0.1.0"}}})"},
        {R"({"id":2,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"id":2,"method":5})",
         R"({"error":{"code":-32601,"message":"Method not found: "},"id":2,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":"tools/call"})",
         R"({"error":{"code":-32602,"message":"Unknown tool"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":"tools/call","params":{"name":7}})",
         R"({"error":{"code":-32602,"message":"Unknown tool"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":"tools/call","params":{"name":"Host_exec"}})",
         R"({"error":{"code":-32602,"message":"Unknown tool"},"id":3,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string reply = rpc(c.body);
        if (c.reply.empty()) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 202 Accepted\r\n")) << reply;
            EXPECT_EQ(bodyOf(reply), "");
        } else {
            // A JSON-RPC error is still an HTTP success; the failure shows in the body's `error`
            // member alone.
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
            EXPECT_EQ(bodyOf(reply), c.reply);
        }
    }
}

// The handlers are registered as monitor, VM control, host command and approval, while the list
// expects approval and host command first: the catalogue decides the order, not the time of
// registration.
TEST_F(MCPApprovalServerTest, ListsExactlyTheRegisteredToolsInCatalogueOrder) {
    admit();
    await(pool,
          server->registerHostExec(
              token, [](MCPToolRecords::HostExecCall) -> asio::awaitable<MCPToolRecords::HostExecReply> {
                  co_return MCPToolRecords::HostExecReply::ran(0, "", "");
              }));
    await(pool, server->registerApproval(
                    token, [](MCPToolRecords::ApprovalCall) -> asio::awaitable<MCPToolRecords::Reply> {
                        co_return MCPToolRecords::Reply::allow(JSONValue(JSONObject{}));
                    }));
    // A second token with one tool shows that the lists are kept apart per token.
    await(pool, server->registerApproval(
                    "other", [](MCPToolRecords::ApprovalCall) -> asio::awaitable<MCPToolRecords::Reply> {
                        co_return MCPToolRecords::Reply::allow(JSONValue(JSONObject{}));
                    }));
    start();
    // Returns the tool names in the order of the reply. The parsed reply stays in a named local
    // because the loop reads through pointers reached from it.
    const auto listed = [&](const std::string& t) {
        const JSONValue reply = json(rpc(R"({"id":1,"method":"tools/list"})", t));
        std::vector<std::string> names;
        for (const JSONValue& tool : *(*reply["result"])["tools"]->arrayValue())
            names.push_back(*tool["name"]->stringValue());
        return names;
    };
    EXPECT_EQ(listed(token),
              (std::vector<std::string>{"approve", "host_exec", "morvane_monitor", "mac_vm_control"}));
    EXPECT_EQ(listed("other"), (std::vector<std::string>{"approve"}));
}

// Each token's Linux VM tool says of the network what its own registration said, the last one
// replacing an earlier one.
TEST_F(MCPApprovalServerTest, TheLinuxVMToolTellsEachTokenOfItsOwnVMsNetwork) {
    admit();
    admit("other");
    // Shared by the three registrations; the test just lists tools, so its reply is never seen.
    const auto exec = [](MCPToolRecords::MacVMExecCall) -> asio::awaitable<MCPToolRecords::MacVMExecReply> {
        co_return MCPToolRecords::MacVMExecReply::denied("unused");
    };
    await(pool, server->registerLinuxVMExec(token, exec, true));
    await(pool, server->registerLinuxVMExec("other", exec, true));
    // Registers the same token again without the network argument. The sentence expected below is
    // the one for `false`, which shows both the default and that the later registration wins over
    // the earlier `true`.
    await(pool, server->registerLinuxVMExec("other", exec));
    start();
    const auto description = [&](const std::string& t) {
        const JSONValue reply = json(rpc(R"({"id":1,"method":"tools/list"})", t));
        // Takes the first tool, which relies on the Linux VM tool coming before the monitor and VM
        // control tools that `admit` registers.
        const JSONValue& tool = (*(*reply["result"])["tools"]->arrayValue()).at(0);
        return *tool["description"]->stringValue();
    };
    EXPECT_NE(description(token).find(std::string(linuxVMNetworkSentence(true))), std::string::npos);
    EXPECT_NE(description("other").find(std::string(linuxVMNetworkSentence(false))), std::string::npos);
}

// Covers both sides of a tool call: a registered handler's reply is rendered into text, and a tool
// the token has no handler for still gets a fixed answer.
TEST_F(MCPApprovalServerTest, CallsTheTokensHandlersAndAnswersFixedRepliesWithoutThem) {
    admit();
    std::optional<MCPToolRecords::ApprovalCall> received;
    // Registered under a token of its own, so that the default token stays without an approval
    // handler and can show the fixed reply in the table below.
    await(pool,
          server->registerApproval(
              "approver", [&](MCPToolRecords::ApprovalCall call) -> asio::awaitable<MCPToolRecords::Reply> {
                  received = call;
                  co_return MCPToolRecords::Reply::allow(JSONValue::object({{"path", "/tmp/x"}}));
              }));
    start();

    // The handler's `allow` value appears as `updatedInput`, serialised into a string inside the
    // tool result.
    EXPECT_EQ(resultText(
                  rpc(callBody("approve", R"({"tool_name":"Write","input":{"path":"/tmp/x"}})"), "approver")),
              R"({"behavior":"allow","updatedInput":{"path":"/tmp/x"}})");
    // An assertion, not an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(received);
    EXPECT_EQ(received->toolName, "Write");

    struct Case {
        std::string tool;
        std::string text;
    };
    // Replies to the default token, which holds the monitor and VM control handlers alone. Most
    // are JSON objects serialised into the text item, while the mesh reply is a plain sentence.
    const std::vector<Case> fixed = {
        {"approve", R"({"behavior":"deny","message":"Approvals are handled natively for this agent."})"},
        {"check_conflict", R"({"conflict":false})"},
        {"host_exec", R"({"denied":true,"message":"Host execution is not enabled."})"},
        {"mac_vm_exec", R"({"denied":true,"message":"The macOS VM is not enabled."})"},
        {"linux_vm_exec", R"({"denied":true,"message":"The Linux VM is not enabled."})"},
        {"linux_vm_computer", R"({"denied":true,"message":"VM computer-use is not enabled."})"},
        {"linux_vm_computer_batch", R"({"denied":true,"message":"VM computer-use is not enabled."})"},
        {"linux_container", R"({"denied":true,"message":"Agent-managed containers are not enabled."})"},
        {"linux_vm_control", R"({"denied":true,"message":"The Linux VM is not enabled."})"},
        {"morvane_send_message", "Mesh messaging is not enabled on this computer."},
    };
    for (const Case& c : fixed) {
        SCOPED_TRACE(c.tool);
        const std::string reply = rpc(callBody(c.tool));
        EXPECT_EQ(resultText(reply), c.text);
        // A refusal by a missing handler is an ordinary result with `isError` false; the denial is
        // stated in the text.
        EXPECT_EQ(*(*json(reply)["result"])["isError"], JSONValue(false));
    }
    // The token's own handlers answer; the string of a monitor handler is the text itself.
    EXPECT_EQ(resultText(rpc(callBody("morvane_monitor", R"({"command":"tail -f log"})"))),
              "monitor:tail -f log");
    // `stop` comes back as the message because the handler in `admit` passes the op on; the text
    // is again a serialised object.
    EXPECT_EQ(resultText(rpc(callBody("mac_vm_control", R"({"op":"stop"})"))),
              R"({"message":"stop","ok":true,"state":"running"})");
}

// A text reply is written straight to its bytes: they are those of the message built as a value
// and written canonically, whatever its id and text hold.
TEST_F(MCPApprovalServerTest, WritesTextRepliesAsTheirCanonicalMessage) {
    admit();
    start();
    struct Case {
        std::string id;      // as JSON
        std::string command; // as a JSON string literal
    };
    // The ids cover a negative fraction, an integer beyond 64 bits, a string with a slash and an
    // escaped quote, null, and an object whose keys are out of order. The commands cover quotes,
    // backslashes, control characters, characters outside ASCII, a surrogate pair and the empty
    // string. Each is a place where hand-written output could differ from the serialiser's.
    const std::vector<Case> cases = {
        {"7", R"("ls")"},
        {"-0.5", R"("a\"b\\c/d")"},
        {"123456789012345678901", R"("line\nnext\ttab\u0001\u001f")"},
        {R"("a/b\"c")", R"("\u00e9 \u2603 \ud83d\ude00")"},
        {"null", R"("")"},
        {R"({"k":[1,{"z":true,"a":null}]})", R"("x")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + c.command);
        // Id and command are spliced in as JSON text, so the server has to read them in exactly
        // the spelling of the table.
        const std::string body =
            R"({"jsonrpc":"2.0","id":)" + c.id +
            R"(,"method":"tools/call","params":{"name":"morvane_monitor","arguments":{"command":)" +
            c.command + "}}}";
        // Parsing the literal undoes its escapes, which gives the string the handler receives; the
        // prefix is the one the handler adds. The literal `"ls"` thus becomes `monitor:ls`.
        const JSONValue text("monitor:" + *JSONValue::parse(c.command).stringValue());
        const JSONValue item = JSONValue::object({{"type", "text"}, {"text", text}});
        // The same message built as a value, without the server's direct writing; the comparison
        // is made on its canonical text.
        const JSONValue expected = JSONValue::object(
            {{"jsonrpc", "2.0"},
             {"id", JSONValue::parse(c.id)},
             {"result", JSONValue::object({{"content", JSONValue::array({item})}, {"isError", false}})}});
        const std::string reply = rpc(body);
        EXPECT_THAT(reply, HasSubstr("Content-Type: application/json\r\n"));
        EXPECT_EQ(bodyOf(reply), expected.canonicalString());
    }
}

// A reply far larger than a socket takes at once reaches the client whole and in order.
TEST_F(MCPApprovalServerTest, SendsAReplyLargerThanTheSocketBuffersWhole) {
    // 16 MiB of `x` with a letter at the start of each 4096-byte block: `a` at 0, `b` at 4096, and
    // `a` again at block 26. A block that is lost or trades places with its neighbour changes the
    // text, which a uniform filling would hide.
    std::string large(16 << 20, 'x');
    for (std::size_t i = 0; i < large.size(); i += 4096)
        large[i] = static_cast<char>('a' + (i / 4096) % 26);
    await(pool, server->registerMonitor(
                    token, [&](MCPToolRecords::MonitorCall call) -> asio::awaitable<std::string> {
                        // Adding the command puts a known ending on the reply, so a cut at the
                        // very end shows too.
                        co_return large + call.command;
                    }));
    await(
        pool,
        server->registerMacVMControl(
            token, [](MCPToolRecords::VMControlCall call) -> asio::awaitable<MCPToolRecords::VMControlReply> {
                co_return MCPToolRecords::VMControlReply::ok("running", call.op);
            }));
    start();
    auto client = RawClient::tcp(port);
    const std::string call = post("/mcp", callBody("morvane_monitor", R"({"command":"end"})"),
                                  "Authorization: Bearer " + std::string(token) + "\r\n");
    // Twice on one connection: the second reply starts where the first one ends.
    ASSERT_TRUE(client.send(call + call));
    for (int i = 0; i < 2; ++i) {
        const auto reply = client.readResponse();
        ASSERT_TRUE(reply) << "reply " << i;
        // Compared inside `EXPECT_TRUE` because `EXPECT_EQ` would print both 16 MiB strings on a
        // mismatch.
        EXPECT_TRUE(resultText(*reply) == large + "end") << "reply " << i << " differs";
    }
}

// Checks how replies with images and batches of steps become a list of content items.
TEST_F(MCPApprovalServerTest, RendersComputerUseReplies) {
    admit();
    await(pool, server->registerLinuxVMComputer(
                    token,
                    [](MCPToolRecords::MacVMComputerCall call)
                        -> asio::awaitable<MCPToolRecords::MacVMComputerReply> {
                        // The first call below sends no arguments and still expects the
                        // screenshot, so a missing `action` has to arrive here as `screenshot`.
                        if (call.action == "screenshot")
                            co_return MCPToolRecords::MacVMComputerReply::ok("shot", std::string("QUJD"));
                        co_return MCPToolRecords::MacVMComputerReply::ok("clicked", std::nullopt);
                    }));
    await(pool, server->registerLinuxVMComputerBatch(
                    token,
                    [](MCPToolRecords::MacVMComputerBatchCall call)
                        -> asio::awaitable<MCPToolRecords::MacVMComputerBatchReply> {
                        using Step = MCPToolRecords::MacVMComputerBatchReply::StepOutcome;
                        // The request without steps reaches this branch, which returns no outcomes
                        // and no early stop.
                        if (call.steps.empty())
                            co_return MCPToolRecords::MacVMComputerBatchReply::ran({}, false);
                        // Returns two outcomes whatever steps were asked for; the rendering is
                        // expected to follow the handler's reply, not the request. The last field
                        // of the second step marks it as failed, and the final `true` says that
                        // the batch stopped there.
                        co_return MCPToolRecords::MacVMComputerBatchReply::ran(
                            {Step{0, "click", "clicked", std::nullopt, false},
                             Step{1, "screenshot", "took", std::string("SU1H"), true}},
                            true);
                    }));
    start();

    const JSONValue shot = json(rpc(callBody("linux_vm_computer")));
    // The text item comes first and the image second, with its data string passed on unchanged.
    EXPECT_EQ(
        *(*shot["result"])["content"],
        JSONValue::parse(
            R"([{"type":"text","text":"shot"},{"type":"image","data":"QUJD","mimeType":"image/jpeg"}])"));
    const JSONValue click = json(rpc(callBody("linux_vm_computer", R"({"action":"click"})")));
    EXPECT_EQ(*(*click["result"])["content"], JSONValue::parse(R"([{"type":"text","text":"clicked"}])"));

    const JSONValue batch =
        json(rpc(callBody("linux_vm_computer_batch", R"({"steps":[{"action":"click"}]})")));
    // All step lines share one text item, closed by the note about the early stop. Each picture
    // follows with a caption naming its step; step 0 has none and so adds nothing.
    EXPECT_EQ(*(*batch["result"])["content"], JSONValue::parse(R"j([
        {"type":"text","text":"step 0 [click] ok: clicked\nstep 1 [screenshot] FAILED: took\n(stopped at first error; remaining steps not attempted)"},
        {"type":"text","text":"screenshot after step 1 [screenshot]:"},
        {"type":"image","data":"SU1H","mimeType":"image/jpeg"}])j"));
    const JSONValue empty = json(rpc(callBody("linux_vm_computer_batch")));
    // An empty batch still yields one text item, holding an empty string, so the content list
    // isn't empty.
    EXPECT_EQ(*(*empty["result"])["content"], JSONValue::parse(R"([{"type":"text","text":""}])"));
}

// A host command that waits until the test lets it finish.
class SkippableCallTest : public MCPApprovalServerTest {
protected:
    // The base set-up has to come first, since it creates the server that the registration goes
    // to.
    void SetUp() override {
        MCPApprovalServerTest::SetUp();
        admit();
        await(
            pool,
            server->registerHostExec(
                token,
                [this](MCPToolRecords::HostExecCall call) -> asio::awaitable<MCPToolRecords::HostExecReply> {
                    // Counted before the wait, with `finished` counted after it. Three started and
                    // none finished therefore means that three commands are parked at the gate.
                    ++started;
                    co_await gate.wait();
                    ++finished;
                    co_return MCPToolRecords::HostExecReply::ran(0, "done " + call.command, "");
                }));
        start();
    }

    // Starts a call on its own connection; its reply comes later.
    std::future<std::string> call(const std::string& command) {
        return std::async(std::launch::async, [this, command] {
            return rpc(callBody("host_exec", R"({"command":")" + command + R"(","reason":"r"})"));
        });
    }

    // A skipped call is answered in the form of a denial, with the shared message as its text.
    static std::string skippedText() {
        return JSONValue::object({{"denied", true}, {"message", std::string(MCPToolRecords::skipMessage)}})
            .canonicalString();
    }

    // Atomic because the handlers change them on pool threads while the test polls them from its
    // own.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

TEST_F(SkippableCallTest, SkipAnswersEveryRunningCallOfThatCommandAtOnce) {
    auto first = call("make test");
    auto second = call("make test");
    // Differs from the others by one trailing space, to show that commands are matched exactly.
    auto other = call("make test ");
    // A skip reaches calls that are running at that moment, so all three have to be inside the
    // handler first.
    ASSERT_TRUE(pollUntil([&] { return started == 3; }));

    // This and the next line must change nothing: here the command is a mere prefix of a running
    // one, and after it the command is right but the tool is another.
    server->skipToolCall("mcp__morvane__host_exec", "make tes");
    server->skipToolCall("mac_vm_exec", "make test");
    // One skip answers both calls with this command; it isn't used up by the first match.
    server->skipToolCall("host_exec", "make test");
    ASSERT_EQ(first.wait_for(bound), std::future_status::ready);
    ASSERT_EQ(second.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(resultText(first.get()), skippedText());
    EXPECT_EQ(resultText(second.get()), skippedText());
    // Skipping answered the agent; the commands themselves are still running.
    EXPECT_EQ(finished, 0);
    // The call with the trailing space has to be unanswered after a short wait, or the skip
    // matched too widely.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    gate.open();
    ASSERT_EQ(other.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(resultText(other.get()), R"({"exit_code":0,"stderr":"","stdout":"done make test "})");
    // Waits for the skipped commands as well, since their handlers still run on after the gate
    // opens and write to the fixture's counters.
    ASSERT_TRUE(pollUntil([&] { return finished == 3; }));
    // A skip after the work finished finds nothing.
    server->skipToolCall("host_exec", "make test ");
}

// Pins the exact wording that agents receive, including the UTF-8 bytes of the dash.
TEST_F(SkippableCallTest, SkipMessageIsTheFixedText) {
    EXPECT_EQ(
        std::string(MCPToolRecords::skipMessage),
        "The user skipped this call because it appeared to be stuck. The command may still be running in the "
        "background; its result was abandoned. Do not automatically retry the same command \xE2\x80\x94 "
        "reconsider the approach, or check the VM/host state, before trying anything similar again.");
    // `isSkippable` expects the full name with its `mcp__morvane__` prefix, so the bare name is
    // refused here, although `skipToolCall` accepted the bare `host_exec` in the test before.
    EXPECT_TRUE(Server::isSkippable("mcp__morvane__host_exec"));
    EXPECT_TRUE(Server::isSkippable("mcp__morvane__linux_vm_exec"));
    EXPECT_FALSE(Server::isSkippable("host_exec"));
    EXPECT_FALSE(Server::isSkippable("mcp__morvane__linux_vm_computer"));
}

// Times the keepalive frames of a slow call and then checks the requests that must not be
// streamed.
TEST_F(MCPApprovalServerTest, StreamsToolCallsAsServerSentEvents) {
    // The server made in `SetUp` was never started, so it can be replaced once the interval is
    // set; the registrations have to follow, on the new object.
    keepalive = std::chrono::milliseconds(500);
    server = Server::create(pool.get_executor(), keepalive);
    admit();
    await(pool,
          server->registerLinuxContainer(
              token,
              [&](MCPToolRecords::ContainerToolCall) -> asio::awaitable<MCPToolRecords::ContainerToolReply> {
                  co_await gate.wait();
                  co_return MCPToolRecords::ContainerToolReply::ok("c1", {"c1"}, "made");
              }));
    start();

    const std::string sse =
        "Accept: application/json, text/event-stream\r\nAuthorization: Bearer session-token\r\n";
    auto client = RawClient::tcp(port);
    client.send(post("/mcp", callBody("linux_container", R"({"op":"create"})"), sse));
    // The call lasts from the first frame for two and a half intervals.
    std::string stream;
    // Reading up to the first frame fixes the start of the timing below: the opener's delay counts
    // from a moment when the call is known to have begun.
    while (stream.find(": keepalive\n\n") == std::string::npos) {
        char chunk[4096];
        ssize_t n = 0;
        // A `recv` interrupted by a signal is repeated; a zero, meaning a closed connection, or
        // another error fails the assertion after the loop.
        do
            n = ::recv(client.fd, chunk, sizeof chunk, 0);
        while (n < 0 && errno == EINTR);
        ASSERT_GT(n, 0);
        stream.append(chunk, static_cast<std::size_t>(n));
    }
    // 1250 ms is two and a half intervals of 500 ms. The frames at 500 and 1000 ms fall before the
    // gate opens and the one due at 1500 ms after it, which leaves 250 ms of slack on either side
    // for scheduling delays.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1250));
        gate.open();
    });
    // Reads until the server closes the connection, so the test also relies on the stream ending
    // after its data frame.
    stream += client.readToEnd();
    opener.join();
    const std::string head(Server::sseResponseHead);
    ASSERT_TRUE(stream.starts_with(head)) << stream;
    const std::string rest = stream.substr(head.size());
    // One frame at once, then one per full interval: at 0, 500 and 1000 ms.
    EXPECT_EQ(
        rest,
        ": keepalive\n\n: keepalive\n\n: keepalive\n\n"
        "data: "
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"message\":\"made\",\"name\":\"c1\",\"names\":[\"c1\"],\"ok\":true}","type":"text"}],"isError":false}})"
        "\n\n");

    // Not a tools/call, or no event-stream in Accept, or a body that is not JSON: plain replies.
    for (const std::string& request :
         {post("/mcp", R"({"id":2,"method":"tools/list"})", sse),
          post("/mcp", callBody("morvane_monitor"),
               "Accept: application/json\r\nAuthorization: Bearer session-token\r\n"),
          post("/mcp", "{", sse)}) {
        // Uses a fresh connection for each request, because the streamed one has been closed by
        // its reply.
        auto plain = RawClient::tcp(port);
        plain.send(request);
        const std::string reply = plain.readResponse().value_or("");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        // A plain reply states its length, which marks it off from the stream.
        EXPECT_THAT(reply, HasSubstr("Content-Length: "));
    }
}

TEST_F(MCPApprovalServerTest, ClosingTheClientEndsTheKeepalives) {
    // Short, so that several frames go out during the 200 ms the client stays connected.
    keepalive = std::chrono::milliseconds(50);
    server = Server::create(pool.get_executor(), keepalive);
    admit();
    std::atomic<bool> cancelled{false};
    await(pool, server->registerApproval(
                    token, [&](MCPToolRecords::ApprovalCall) -> asio::awaitable<MCPToolRecords::Reply> {
                        // Cancellation reaches the handler as an exception out of the wait.
                        // Catching it records the fact and lets the coroutine return in the normal
                        // way.
                        try {
                            co_await gate.wait();
                        } catch (const boost::system::system_error&) {
                            cancelled = true;
                        }
                        co_return MCPToolRecords::Reply::deny("late");
                    }));
    start();
    {
        auto client = RawClient::tcp(port);
        client.send(post("/mcp", callBody("approve"),
                         "Accept: text/event-stream\r\nAuthorization: Bearer session-token\r\n"));
        // Gives the call time to reach its handler and about four keepalive intervals to pass, so
        // the connection closes in the middle of a running stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The wait for the user learns that its client has gone.
    EXPECT_TRUE(pollUntil([&] { return cancelled.load(); }));
    gate.open();
}

// Ends one of two sessions while a call of it is pending, then stops and restarts the server to
// see what a restart keeps.
TEST_F(MCPApprovalServerTest, UnregisterAndStopForgetTheTokens) {
    admit();
    admit("second");
    std::atomic<bool> cancelled{false};
    await(pool, server->registerApproval(
                    token, [&](MCPToolRecords::ApprovalCall) -> asio::awaitable<MCPToolRecords::Reply> {
                        try {
                            co_await gate.wait();
                        } catch (const boost::system::system_error&) {
                            cancelled = true;
                        }
                        co_return MCPToolRecords::Reply::deny("ended");
                    }));
    std::atomic<int> reports{0};
    await(pool, server->registerShellReport(token, [&](MCPReportRecords::ShellReportCall) { ++reports; }));
    start();

    auto pending = std::async(std::launch::async, [&] { return rpc(callBody("approve")); });
    // Unregistering has to hit a handler that is already waiting; without this poll it could come
    // before the request does.
    ASSERT_TRUE(pollUntil([&] { return gate.waiting == 1; }));
    await(pool, server->unregister(token));
    // The gate is still shut, so the reply can arrive only because unregistering cancelled the
    // wait.
    ASSERT_EQ(pending.wait_for(bound), std::future_status::ready);
    EXPECT_TRUE(cancelled);
    EXPECT_THAT(rpc(R"({"id":1,"method":"ping"})"), HasSubstr("401 Unauthorized"));
    // The report tables forget the token too, and the count below confirms that the refused event
    // never reached the handler.
    EXPECT_THAT(rpc(R"({"type":"shell-batch","events":[{"kind":"cd"}]})", token, "/shell-event"),
                HasSubstr("401 Unauthorized"));
    EXPECT_EQ(reports, 0);

    // The other session is untouched by the first one's end, but not by a stop.
    EXPECT_THAT(rpc(R"({"id":1,"method":"ping"})", "second"), HasSubstr("200 OK"));
    await(pool, server->stop());
    // Starts the same object again and stores the port it now listens on. The second token, which
    // worked a moment ago, is then unknown.
    start();
    EXPECT_THAT(rpc(R"({"id":1,"method":"ping"})", "second"), HasSubstr("401 Unauthorized"));
    gate.open();
}

// The session a head's screen found serves its request only when the handler starts at once: a
// session that ends while the body is on its way, or while a streamed call waits for the reply
// before it, answers nothing of it.
TEST_F(MCPApprovalServerTest, ASessionThatEndsWhileARequestWaitsAnswersNoneOfIt) {
    const std::string auth = "Authorization: Bearer session-token\r\n";
    // An approval that holds its connection's later replies until the session has ended and,
    // once cancelled, until `held` opens.
    const auto session = [&](Gate& held) {
        admit();
        await(pool, server->registerApproval(
                        token, [&](MCPToolRecords::ApprovalCall) -> asio::awaitable<MCPToolRecords::Reply> {
                            try {
                                co_await gate.wait();
                            } catch (const boost::system::system_error&) {
                            }
                            // In Asio a cancelled coroutine stays cancelled, and its next
                            // `co_await` would throw at once. Clearing the state lets the wait on
                            // `held` really wait, which keeps the approval's reply back until the
                            // test has seen the session end.
                            co_await asio::this_coro::reset_cancellation_state();
                            co_await held.wait();
                            co_return MCPToolRecords::Reply::deny("ended");
                        }));
    };
    // Each half needs its own gate, as the first one is already open when the second half begins.
    Gate firstHeld{pool};
    Gate secondHeld{pool};
    session(firstHeld);
    start();

    {
        // The ping's head comes with the approval, and is screened while the session lives;
        // its body comes after the session's end.
        const std::string ping = R"({"id":2,"method":"ping"})";
        const std::string pinged = post("/mcp", ping, auth);
        // The body is the tail of the request, so the total length less the body's length is the
        // offset where it starts; everything before it is the head.
        const std::size_t bodyAt = pinged.size() - ping.size();
        auto client = RawClient::tcp(port);
        // Both parts go out in one send, so the ping's head is already with the server while the
        // approval holds up the replies.
        client.send(post("/mcp", callBody("approve"), auth) + pinged.substr(0, bodyAt));
        ASSERT_TRUE(pollUntil([&] { return gate.waiting == 1; }));
        // Returns once the token is gone, which cancels the approval's first wait. Opening
        // `firstHeld` afterwards makes sure that the approval's reply, and so the ping's turn,
        // comes after the session's end.
        await(pool, server->unregister(token));
        firstHeld.open();
        client.send(pinged.substr(bodyAt));
        // The first response belongs to the approval; replies on one connection come in the order
        // of the requests.
        ASSERT_TRUE(client.readResponse());
        EXPECT_THAT(client.readResponse().value_or(""), HasSubstr("401 Unauthorized"));
    }

    {
        // The streamed call arrives whole with the approval, and starts after the session's end.
        session(secondHeld);
        auto client = RawClient::tcp(port);
        client.send(post("/mcp", callBody("approve"), auth) +
                    post("/mcp", callBody("morvane_monitor", R"({"command":"x"})", 3),
                         "Accept: text/event-stream\r\n" + auth));
        // Two, because the cancelled wait of the first half on the same gate is still counted.
        ASSERT_TRUE(pollUntil([&] { return gate.waiting == 2; }));
        await(pool, server->unregister(token));
        secondHeld.open();
        ASSERT_TRUE(client.readResponse());
        const std::string stream = client.readToEnd();
        // The stream still opens with its usual head, so the status can't show that the session is
        // over. What counts is that the monitor's text, `monitor:x` here, is missing from it.
        EXPECT_TRUE(stream.starts_with(Server::sseResponseHead)) << stream;
        EXPECT_THAT(stream, ::testing::Not(HasSubstr("monitor:x")));
    }
}

// Sends one batch over HTTP and checks that the handler is called once for each event, in order.
TEST_F(MCPApprovalServerTest, ReportsReachTheirHandlersThroughTheServer) {
    std::vector<MCPReportRecords::CommandReportCall> commands;
    // The handler fills the vector on a pool thread while the test reads it on its own, so both
    // sides take this lock.
    std::mutex mutex;
    await(pool, server->registerCommandReport("hook", [&](MCPReportRecords::CommandReportCall call) {
        std::lock_guard lock(mutex);
        commands.push_back(std::move(call));
    }));
    start();
    const std::string reply =
        rpc(R"({"type":"command-batch","events":[{"line":"ls","exitCode":2},{"line":"pwd"}]})", "hook",
            "/command-event");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 202 Accepted\r\n")) << reply;
    std::lock_guard lock(mutex);
    // Two events give two calls, although the second has no `exitCode`. The size is asserted first
    // because the lines below index into the vector.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].commandLine, std::optional<std::string>("ls"));
    EXPECT_EQ(commands[1].commandLine, std::optional<std::string>("pwd"));
}

// A chat's own calls get through while another local process, without its token, holds far
// more connections than the cap on both listeners, with heads or bodies it never finishes.
TEST_F(MCPApprovalServerTest, AChatsCallsGetThroughAFloodWithoutItsToken) {
    // Small, so that a modest number of sockets goes well past the limit.
    constexpr std::size_t cap = 8;
    HTTPTransportLimits limits;
    limits.maxOpenConnections = cap;
    // The limits are passed in at creation, so the server from `SetUp` is replaced before anything
    // is registered.
    server = Server::create(pool.get_executor(), keepalive, limits);
    admit();
    start();
    TempFolder folder;
    const std::string socket = (folder.path / "run" / "box.sock").string();
    ASSERT_EQ(await(pool, server->startUnixSocket(socket)), socket);

    // Holds the clients until the test ends; their connections have to stay open while the calls
    // below are made.
    std::vector<RawClient> flood;
    // Sixteen rounds over two listeners make 32 connections, 16 on each, which is twice the cap of
    // 8.
    for (std::size_t i = 0; i < 2 * cap; ++i)
        for (const bool overUnix : {false, true}) {
            flood.push_back(overUnix ? RawClient::unix(socket) : RawClient::tcp(port));
            // Odd rounds send a head without its closing blank line. Even rounds finish the head
            // but deliver one byte of the 100000 announced. Neither kind carries an
            // `Authorization` header.
            flood.back().send(i % 2 ? "POST /mcp HTTP/1.1\r\nHost: x\r\n"
                                    : "POST /mcp HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{");
        }
    const std::string list = post("/mcp", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
                                  "Authorization: Bearer " + std::string(token) + "\r\n");
    // Four calls on each listener, each over a new connection, so every one has to be let in while
    // the flood is still held.
    for (int i = 0; i < 4; ++i)
        for (const bool overUnix : {false, true}) {
            SCOPED_TRACE(overUnix ? "over the Unix socket" : "over TCP");
            auto client = overUnix ? RawClient::unix(socket) : RawClient::tcp(port);
            ASSERT_TRUE(client.send(list));
            const auto reply = client.readResponse();
            ASSERT_TRUE(reply) << "call " << i << " was turned away";
            EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
            EXPECT_THAT(*reply, HasSubstr("\"tools\""));
        }
}

// Uses an independent HTTP client, so that agreement between the server and the test's own raw
// client isn't the sole evidence.
TEST_F(MCPApprovalServerTest, ServesCurlOverTCPAndUnixSocket) {
    admit();
    start();
    TempFolder folder;
    const std::string socket = (folder.path / "run" / "box.sock").string();
    ASSERT_EQ(await(pool, server->startUnixSocket(socket)), socket);

    const std::string body = callBody("morvane_monitor", R"({"command":"uptime"})");
    // The body goes inside single quotes on a command line, so it must contain none itself.
    const std::string args =
        "-H 'Authorization: Bearer session-token' -H 'Content-Type: application/json' --data '" + body + "' ";
    // Both targets carry the same arguments. For the Unix socket the host in the URL doesn't
    // select the server; the socket path does.
    for (const std::string& target : {args + "http://127.0.0.1:" + std::to_string(port) + "/mcp",
                                      "--unix-socket " + socket + " " + args + "http://localhost/mcp"}) {
        const std::string out = curl(target);
        EXPECT_THAT(out, HasSubstr("HTTP/1.1 200 OK"));
        EXPECT_THAT(out, HasSubstr(R"("text":"monitor:uptime")"));
    }
    // Without a token or a body the request is refused with 401, as the raw client saw.
    EXPECT_THAT(curl("-X POST http://127.0.0.1:" + std::to_string(port) + "/mcp"),
                HasSubstr("401 Unauthorized"));
}

// The text is compared whole, including key order. An empty token isn't treated specially: the
// header is still written, ending after the space that follows `Bearer`.
TEST(MCPApprovalServerConfig, DescribesTheServerToAgents) {
    EXPECT_EQ(
        MCPApprovalServer::mcpConfigJSON("127.0.0.1", 49152, "t"),
        R"({"mcpServers":{"morvane":{"headers":{"Authorization":"Bearer t"},"type":"http","url":"http://127.0.0.1:49152/mcp"}}})");
    EXPECT_EQ(
        MCPApprovalServer::mcpConfigJSON("127.0.0.1", 7, ""),
        R"({"mcpServers":{"morvane":{"headers":{"Authorization":"Bearer "},"type":"http","url":"http://127.0.0.1:7/mcp"}}})");
}

// Checks that servers are looked up by container name, and what teardown and the socket paths do
// with such names.
TEST(ApprovalServerRegistryTest, KeepsOneServerPerContainer) {
    asio::thread_pool pool{2};
    ApprovalServerRegistry registry(pool.get_executor());
    // Stopping an empty registry has to complete, as does tearing down a name it doesn't hold.
    await(pool, registry.stopAll());
    const auto a = registry.server("abc");
    EXPECT_EQ(registry.server("abc"), a);
    EXPECT_NE(registry.server("def"), a);
    await(pool, registry.teardown("unknown"));
    await(pool, registry.teardown("abc"));
    // After its teardown the same name gets a new server; the old one isn't handed out again.
    EXPECT_NE(registry.server("abc"), a);
    await(pool, registry.stopAll());
    // The registry stays usable after `stopAll`: asking for a name still gives a server.
    EXPECT_NE(registry.server("def"), nullptr);

    // The control and proxy sockets of one container lie side by side in the same folder and
    // differ by the `-proxy` suffix.
    const std::filesystem::path control = ApprovalServerRegistry::controlSocketPath("abc");
    EXPECT_EQ(control.filename(), "abc.sock");
    EXPECT_EQ(std::filesystem::path(ApprovalServerRegistry::proxySocketPath("abc")).filename(),
              "abc-proxy.sock");
    EXPECT_EQ(std::filesystem::path(ApprovalServerRegistry::proxySocketPath("abc")).parent_path(),
              control.parent_path());
    // A name an agent chose stays one file in the folder.
    EXPECT_EQ(std::filesystem::path(ApprovalServerRegistry::controlSocketPath("../../x")).parent_path(),
              control.parent_path());
    // Comes after the awaited stops, which need the pool's threads to complete.
    pool.join();
}

} // namespace
} // namespace morvane::testing
