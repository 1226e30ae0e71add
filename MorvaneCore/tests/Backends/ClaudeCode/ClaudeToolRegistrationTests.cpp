#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../Approval/ApprovalTestSupport.h"
#include "../ScriptedConflictArbiter.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeGuestTools.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"

namespace morvane::testing {
namespace {

// Default token of the fixture's helpers, for tests with a single token. Tests that loop over
// cases pass a token of their own for each case.
constexpr const char* registrationToken = "run-token";

// The run's callbacks, each answering with a text that tells which one served the call and what
// it was given.
asio::awaitable<OrchestraSubagentResult> deniedBy(std::string tag, OrchestraSubagentRequest request) {
    // The text comes back as the `message` of the tool's reply: tag "blocking", task "fix it" and
    // prompt "all of it" give "blocking|fix it|all of it".
    co_return OrchestraSubagentResult::denied(tag + "|" + request.task + "|" + request.prompt);
}
// The lambda is a plain function that calls a coroutine taking its arguments by value, so the tag
// and request live in the coroutine's own frame. Were the lambda itself the coroutine, its
// captures would stay in the closure and could be gone when the coroutine resumes.
OrchestraSubagentSpawner spawner(std::string tag) {
    return [tag](OrchestraSubagentRequest request) { return deniedBy(tag, std::move(request)); };
}
// An empty event list with a count other than zero, so that the 3 in the reply can only have come
// from this callback.
asio::awaitable<OrchestraSuperviseResult> noEvents() {
    co_return OrchestraSuperviseResult{{}, 3};
}
// Echoes the raw identifier, which lets a test see that one that is no UUID still arrives as it
// was sent.
asio::awaitable<OrchestraReplyResult> unknownWorker(OrchestraReplyRequest request) {
    co_return OrchestraReplyResult::unknown(request.workerID.rawValue() + "|" + request.reply);
}
asio::awaitable<OrchestraAskSupervisorResult> answeredBy(std::string tag, std::string question) {
    co_return OrchestraAskSupervisorResult::answered(tag + "|" + question);
}
// Tagged like `spawner`, so that two registrations under one token can be told apart by their
// answers.
OrchestraAskSupervisorHandler asker(std::string tag) {
    return [tag](std::string question) { return answeredBy(tag, std::move(question)); };
}
// An absent field shows as "-", which keeps it apart from one given as empty text. A call with
// only the body "b" on the handlers tagged "first" gives "first|sent|-|-|-|b".
asio::awaitable<std::string> meshSent(std::string tag, MeshSendRequest request) {
    co_return tag + "|sent|" + request.to.value_or("-") + "|" + request.sessionID.value_or("-") + "|" +
        request.topic.value_or("-") + "|" + request.body;
}
asio::awaitable<std::string> meshSubscribed(std::string topic) {
    co_return "subscribed|" + topic;
}
// Seconds are printed only when given, so a missing timeout reads "-" and not "0".
asio::awaitable<std::string> meshWaited(std::optional<std::string> topic,
                                        std::optional<std::int64_t> seconds) {
    co_return "waited|" + topic.value_or("-") + "|" + (seconds ? std::to_string(*seconds) : "-");
}
// Only the send handler carries the tag. A test that has to know which registration serves the
// mesh must therefore call `morvane_send_message`; the other two answer alike for every tag.
MeshMessagingHandlers mesh(std::string tag) {
    return MeshMessagingHandlers{[tag](MeshSendRequest r) { return meshSent(tag, std::move(r)); },
                                 &meshSubscribed, &meshWaited};
}
// Serves only to make `monitorEventSink` set. The `co_return` is needed even with nothing to do,
// since it is what makes the body a coroutine.
asio::awaitable<void> ignoreMonitorEvent(std::string, std::string) {
    co_return;
}

// Hands the input back unchanged, so the `updatedInput` of an approval must equal what the call
// sent.
asio::awaitable<MCPToolRecords::Reply> allowAsCalled(MCPToolRecords::ApprovalCall call) {
    co_return MCPToolRecords::Reply::allow(call.input);
}

// Gives each test a fresh server, thread pool and backend, along with helpers that speak to the
// server as a client would, over a TCP connection.
class ClaudeToolRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(20));
        // The port is known only once the server has started, and `rpc` connects to it, so no
        // request can come before this.
        port = await(pool, server->start("127.0.0.1"));
    }
    // The order matters: stopping the server is a coroutine that runs on the pool, so the pool
    // must still have its threads. They are joined last, after the fixture has let go of the
    // server.
    void TearDown() override {
        await(pool, server->stop());
        server.reset();
        pool.join();
    }

    // Without approval the `approval` callback stays unset, and the run is then offered no
    // `approve` tool; the cases call this a hosted run. The registration must not keep the backend
    // alive, as tests drop the fixture's pointer and expect `approve` to notice.
    ClaudeToolHost host(bool withApproval) {
        ClaudeToolHost h;
        h.backend = backend;
        if (withApproval) h.approval = &allowAsCalled;
        return h;
    }
    // The session is fixed at "session-1", the name the conflict cases expect the arbiter to be
    // asked about.
    static ClaudeToolRun run(RunToolAccess tools) {
        return ClaudeToolRun{SessionID("session-1"), "/work/tree", std::nullopt, std::move(tools)};
    }
    // Waits until the registration is complete, so a `listed` or `call` on the next line already
    // sees its tools.
    void registerTools(ClaudeToolRun r, ClaudeToolHost h, const std::string& t = registrationToken) {
        await(pool, registerMorvaneTools(*server, t, std::move(r), std::move(h)));
    }

    // Opens a new connection for every request, so nothing carries over between calls but what the
    // server keeps for the token. A missing response becomes empty text.
    std::string rpc(const std::string& body, const std::string& t = registrationToken) {
        auto client = RawClient::tcp(port);
        client.send(post("/mcp", body, "Authorization: Bearer " + t + "\r\n"));
        return client.readResponse().value_or("");
    }
    // The tools listed for the token, in the server's order; nothing when the token is refused.
    std::optional<std::vector<std::string>> listed(const std::string& t = registrationToken) {
        const std::string reply = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", t);
        // A refused token is kept apart from an empty list: a hosted run without grants must not
        // be admitted at all, which the cases express as `std::nullopt`.
        if (reply.starts_with("HTTP/1.1 401")) return std::nullopt;
        const JSONValue v = JSONValue::parse(bodyOf(reply));
        std::vector<std::string> names;
        for (const JSONValue& tool : *(*v["result"])["tools"]->arrayValue())
            names.push_back(*tool["name"]->stringValue());
        return names;
    }
    // The text of a tool call's result.
    std::string call(const std::string& name, const std::string& arguments = "{}",
                     const std::string& t = registrationToken) {
        // The arguments are pasted in as raw JSON, not quoted or escaped. That lets a case send
        // `[1,2]` where an object is expected, but the text must itself be valid JSON.
        const std::string reply = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" +
                                          name + R"(","arguments":)" + arguments + "}}",
                                      t);
        const JSONValue v = JSONValue::parse(bodyOf(reply));
        const JSONValue* result = v["result"];
        const JSONValue* content = result ? (*result)["content"] : nullptr;
        const JSONValue* first = content ? (*content)[0] : nullptr;
        const JSONValue* text = first ? (*first)["text"] : nullptr;
        // Any step of the path result, content, first item, text may be absent, for instance in a
        // JSON-RPC error. The whole reply is then returned behind a marker, so a failed comparison
        // prints what the server said.
        return text && text->stringValue() ? *text->stringValue() : "not a tool result: " + reply;
    }

    // Declared before the server so that it is destroyed after it, as the server works on the
    // pool's executor.
    asio::thread_pool pool{4};
    std::shared_ptr<MCPApprovalServer> server;
    std::uint16_t port = 0;
    // Stands in for the backend. Its number is never read here; only whether the object is still
    // alive counts.
    std::shared_ptr<int> backend = std::make_shared<int>(0);
};

// Compares the full list in the server's order, so an extra, missing or moved tool fails the case.
TEST_F(ClaudeToolRegistrationTest, OffersTheToolsEachRunAllows) {
    using Names = std::vector<std::string>;
    struct Case {
        std::string name;
        bool withApproval;
        // Applied to a fresh `RunToolAccess`, so a case names only what it grants and the rest
        // keeps its default.
        std::function<void(RunToolAccess&)> grant;
        bool services;                 // a conflict coordinator, a VM manager and a container manager
        std::optional<Names> expected; // nothing: the token is not admitted at all
    };
    const std::vector<Case> cases = {
        {"a run without grants offers the CLI only approve", true, [](RunToolAccess&) {}, false,
         Names{"approve"}},
        {"a hosted run without grants registers nothing", false, [](RunToolAccess&) {}, false, std::nullopt},
        {"a conflict coordinator alone", true, [](RunToolAccess&) {}, true,
         Names{"approve", "check_conflict"}},
        {"a hosted run with a conflict coordinator", false, [](RunToolAccess&) {}, true,
         Names{"check_conflict"}},
        {"platform grants without the services", true,
         [](RunToolAccess& t) {
             // All the platform grants at once, yet only `approve` is expected: a grant alone
             // offers nothing when the host lacks the service behind it.
             t.allowMacVMExec = t.allowMacVMComputer = t.allowLinuxVMExec = t.allowLinuxVMComputer =
                 t.allowAgentContainers = true;
         },
         false, Names{"approve"}},
        {"an active supervisor", true,
         [](RunToolAccess& t) {
             // Both spawners are set, yet `morvane_subagent` is expected once: they are two ways
             // to serve one tool, not two tools.
             t.orchestraActive = true;
             t.orchestraSubagentSpawner = spawner("radodedov");
             t.blockingSubagentSpawner = spawner("blocking");
             t.orchestraSuperviseHandler = &noEvents;
             t.orchestraReplyToWorkerHandler = &unknownWorker;
             t.orchestraAskSupervisorHandler = asker("ask");
         },
         false,
         Names{"approve", "morvane_subagent", "morvane_supervise", "morvane_reply_to_worker",
               "morvane_ask_supervisor"}},
        {"supervision handlers without an active orchestration", true,
         [](RunToolAccess& t) {
             // Supervising and replying to workers also need `orchestraActive`, so both handlers
             // go unlisted here, while the blocking spawner still brings `morvane_subagent`.
             t.blockingSubagentSpawner = spawner("blocking");
             t.orchestraSuperviseHandler = &noEvents;
             t.orchestraReplyToWorkerHandler = &unknownWorker;
         },
         false, Names{"approve", "morvane_subagent"}},
        {"the supervisor's spawner alone without an active orchestration", true,
         [](RunToolAccess& t) { t.orchestraSubagentSpawner = spawner("radodedov"); }, false,
         Names{"approve"}},
        {"a hosted worker that may ask its supervisor", false,
         [](RunToolAccess& t) { t.orchestraAskSupervisorHandler = asker("ask"); }, false,
         Names{"morvane_ask_supervisor"}},
        {"mesh messaging", true, [](RunToolAccess& t) { t.meshMessaging = mesh("mesh"); }, false,
         Names{"approve", "morvane_send_message", "morvane_subscribe_topic", "morvane_wait_for_message"}},
    };
    // One coordinator serves all the cases that want one. It has no arbiter, and `check_conflict`
    // is listed all the same.
    auto coordinator = std::make_shared<ConflictCoordinator>(pool.get_executor());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunToolAccess tools{};
        c.grant(tools);
        ClaudeToolHost h = host(c.withApproval);
        if (c.services) {
            h.conflictCoordinator = coordinator;
            // These flags add no tool here, as the cases with services grant nothing and set no
            // guest handlers; `check_conflict` comes from the coordinator.
            h.hasVMManager = h.hasContainerManager = true;
        }
        // A token for each case, "token-0", "token-1" and so on. A later registration under the
        // same token leaves tools it does not install in place, so a shared token would let one
        // case's tools show up in the next.
        const std::string t = "token-" + std::to_string(n++);
        // Must be asked before the next statement, which moves both `tools` and `h` away.
        const MCPToolSet offered = offeredTools(run(tools), h);
        registerTools(run(std::move(tools)), std::move(h), t);
        EXPECT_EQ(listed(t), c.expected);
        // The agent's prompt and allow list read `offeredTools`: nothing is listed beyond it.
        for (const std::string& name : listed(t).value_or(Names{}))
            if (name != "approve") EXPECT_TRUE(offers(offered, *mcpToolNamed(name))) << name;
    }
}

// Tests the decision alone: `offeredTools` is an ordinary call on a run and a host, so neither
// server nor pool is needed.
TEST(ClaudeOfferedToolsTest, TheServicesDecideWhatTheGrantsCanReach) {
    struct Case {
        std::string name;
        std::function<void(RunToolAccess&)> grant;
        bool vm;
        bool containers;
        // The complete answer, not a minimum: the sets are compared for equality, so an unexpected
        // tool fails as well.
        std::vector<MCPTool> offered;
    };
    const std::vector<Case> cases = {
        {"computer use without exec gives the four macOS tools and control",
         [](RunToolAccess& t) { t.allowMacVMComputer = true; },
         true,
         false,
         {MCPTool::macVMComputer, MCPTool::macVMComputerBatch, MCPTool::macVMOperator,
          MCPTool::macVMClearNotifications, MCPTool::macVMControl}},
        {"Linux exec gives exec and control",
         [](RunToolAccess& t) { t.allowLinuxVMExec = true; },
         true,
         false,
         {MCPTool::linuxVMExec, MCPTool::linuxVMControl}},
        {"no VM manager, no guest tool whatever the grants",
         [](RunToolAccess& t) {
             // All four guest grants are set and a container manager is present, to show that it
             // does not stand in for the VM manager.
             t.allowMacVMExec = t.allowMacVMComputer = t.allowLinuxVMExec = t.allowLinuxVMComputer = true;
         },
         false,
         true,
         {}},
        {"agent containers need a container manager",
         [](RunToolAccess& t) { t.allowAgentContainers = true; },
         true,
         false,
         {}},
        {"agent containers with a container manager",
         [](RunToolAccess& t) { t.allowAgentContainers = true; },
         false,
         true,
         {MCPTool::linuxContainer}},
        {"host commands need no service",
         [](RunToolAccess& t) { t.allowHostExec = true; },
         false,
         false,
         {MCPTool::hostExec}},
        // The monitor registration tests show the tool offered once the backend serves monitors.
        {"a monitor sink without the backend's monitors and permission prompt",
         [](RunToolAccess& t) { t.monitorEventSink = &ignoreMonitorEvent; },
         false,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunToolAccess tools{};
        c.grant(tools);
        const ClaudeToolRun r{SessionID("s"), "/w", std::nullopt, tools};
        // Backend and approval stay unset, which the monitor case below relies on to expect an
        // empty set.
        ClaudeToolHost h;
        // The managers are set first and their handlers only later, so each case is asked twice.
        // In the first case `macVMControl` must be missing now and present once `guests` is set.
        h.hasVMManager = c.vm;
        h.hasContainerManager = c.containers;
        // A manager without the handlers that serve its tools offers none of them.
        EXPECT_EQ(offeredTools(r, h).test(static_cast<std::size_t>(MCPTool::macVMControl)), false);
        EXPECT_EQ(offeredTools(r, h).test(static_cast<std::size_t>(MCPTool::linuxContainer)), false);
        h.guests = std::make_shared<ClaudeGuestToolHost>();
        // Never called in this test; that the callback is set is what makes the container tool
        // available.
        h.linuxContainer = [](MCPToolRecords::ContainerToolCall, std::string,
                              std::string) -> asio::awaitable<MCPToolRecords::ContainerToolReply> {
            co_return MCPToolRecords::ContainerToolReply::denied("unused");
        };
        // The set is indexed by the enumerator's value. A case with an empty list leaves it empty,
        // which means that nothing may be offered.
        MCPToolSet expected;
        for (MCPTool tool : c.offered)
            expected.set(static_cast<std::size_t>(tool));
        EXPECT_EQ(offeredTools(r, h), expected);
    }
}

// One registration serves the whole test, while the arbiter's script changes between calls.
TEST_F(ClaudeToolRegistrationTest, ChecksConflictsWithTheArbiterForTheRunsSession) {
    auto coordinator = std::make_shared<ConflictCoordinator>(pool.get_executor());
    ClaudeToolHost h = host(true);
    h.conflictCoordinator = coordinator;
    registerTools(run(RunToolAccess{}), h);

    // No arbiter yet: go ahead without waiting.
    EXPECT_EQ(call("check_conflict", R"({"task":"t","files":["a"]})"), R"({"conflict":false})");

    auto arbiter = std::make_shared<ScriptedArbiter>();
    // Set after the tool was registered, and the cases expect it to be asked: the registration
    // shares the coordinator and must look for the arbiter at each call, not once at the start.
    await(pool, coordinator->setArbiter(arbiter));
    struct Case {
        std::string name;
        ArbitrationOutcome outcome;
        bool fails;
        std::string arguments;
        // Compared as text, so the order of the keys counts too: action, conflict, message,
        // refresh_notice.
        std::string reply;
        // What the arbiter must have been asked, fields parted by "|" and each file followed by a
        // comma. Files `src/a.cpp` and `src/b.cpp` give "src/a.cpp,src/b.cpp,", and an empty list
        // gives nothing between the bars.
        std::string asked;
    };
    // Used both as the arbiter's outcome and in the expected replies, so the notice has to come
    // through word for word, with a conflict or without.
    const std::string refreshed = "src/a.cpp changed on disk; read it again before you edit it.";
    const std::vector<Case> cases = {
        {"clear",
         {ConflictResolution::noConflict, std::nullopt},
         false,
         R"({"task":"rename the parser","files":["src/a.cpp","src/b.cpp"]})",
         R"({"conflict":false})",
         "session-1|rename the parser|src/a.cpp,src/b.cpp,|-"},
        {"deferred",
         {ConflictResolution::deferred, std::nullopt},
         false,
         R"({"task":"t","files":[]})",
         R"({"action":"deferred","conflict":true,"message":"This task was added to the Morvane to-do list because )"
         R"(it conflicts with another active agent. Stop now and do NOT work on it."})",
         "session-1|t||-"},
        {"granted after a refresh",
         {ConflictResolution::noConflict, refreshed},
         false,
         R"({"task":"t","files":["src/a.cpp"]})",
         R"({"conflict":false,"refresh_notice":")" + refreshed + R"("})",
         "session-1|t|src/a.cpp,|-"},
        {"proceed after a refresh",
         {ConflictResolution::proceed, refreshed},
         false,
         R"({"task":"t","files":["src/a.cpp"]})",
         R"({"action":"proceed","conflict":true,"message":"This task conflicts with another active agent, but )"
         R"(the user chose to proceed. You may continue.","refresh_notice":")" +
             refreshed + R"("})",
         "session-1|t|src/a.cpp,|-"},
        // The session is the run's, whatever the call names; odd values are read as absent.
        {"odd arguments",
         {ConflictResolution::noConflict, std::nullopt},
         false,
         R"({"task":7,"files":"src/a.cpp","session":"someone-else"})",
         R"({"conflict":false})",
         "session-1|||-"},
        {"files that are not all text",
         {ConflictResolution::noConflict, std::nullopt},
         false,
         R"({"task":"t","files":["src/a.cpp",3,null,{"x":1}]})",
         R"({"conflict":false})",
         "session-1|t|src/a.cpp,|-"},
        {"arguments that are not an object",
         {ConflictResolution::noConflict, std::nullopt},
         false,
         R"([1,2])",
         R"({"conflict":false})",
         "session-1|||-"},
        // A failing arbiter holds nothing up: each edit is arbitrated again at its approval.
        {"a failing arbiter",
         {ConflictResolution::cancelled, std::nullopt},
         true,
         R"({"task":"t","files":["a"]})",
         R"({"conflict":false})",
         "session-1|t|a,|-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arbiter->outcome = c.outcome;
        arbiter->fails = c.fails;
        // Without this the record would grow from case to case. Cleared, it must hold exactly one
        // entry after the call, which also shows that the arbiter is asked once and not twice.
        arbiter->calls.clear();
        EXPECT_EQ(call("check_conflict", c.arguments), c.reply);
        EXPECT_EQ(arbiter->calls, std::vector<std::string>{c.asked});
    }

    // The tool never needed the backend.
    backend.reset();
    // The last case left the arbiter failing, and a failure is answered with `{"conflict":false}`,
    // which would hide the outcome set next.
    arbiter->fails = false;
    // The same outcome as in the failing case, but now it reaches the caller: the earlier reply
    // without a conflict came from the failure, not from `cancelled`.
    arbiter->outcome = {ConflictResolution::cancelled, std::nullopt};
    EXPECT_THAT(call("check_conflict", R"({"task":"t","files":["a"]})"),
                ::testing::HasSubstr(R"("action":"cancelled")"));
}

// The orchestra spawner serves only when it is set and the orchestration is active; otherwise the
// blocking one does. The cases cover both ways to fall back: no orchestra spawner, and one that is
// set but inactive.
TEST_F(ClaudeToolRegistrationTest, ServesSubagentsWithOneSpawner) {
    struct Case {
        bool orchestraActive;
        bool radodedov;
        bool blocking;
        std::string servedBy;
    };
    const std::vector<Case> cases = {
        {true, true, true, "radodedov"},
        {true, false, true, "blocking"},
        {false, true, true, "blocking"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Two cases are served by "blocking", so the trace adds whether the orchestration was
        // active to tell them apart.
        SCOPED_TRACE(c.servedBy + (c.orchestraActive ? " active" : " inactive"));
        RunToolAccess tools{};
        tools.orchestraActive = c.orchestraActive;
        if (c.radodedov) tools.orchestraSubagentSpawner = spawner("radodedov");
        if (c.blocking) tools.blockingSubagentSpawner = spawner("blocking");
        const std::string t = "token-" + std::to_string(n++);
        registerTools(run(std::move(tools)), host(true), t);
        EXPECT_EQ(call("morvane_subagent", R"({"task":"fix it","prompt":"all of it"})", t),
                  R"({"denied":true,"message":")" + c.servedBy + R"(|fix it|all of it"})");
    }
}

// Covers both reply forms: orchestration results come back as JSON objects, while the mesh
// handlers' text is returned as it is.
TEST_F(ClaudeToolRegistrationTest, PassesCallsToTheRunsCallbacksUnchanged) {
    RunToolAccess tools{};
    tools.orchestraActive = true;
    tools.orchestraSuperviseHandler = &noEvents;
    tools.orchestraReplyToWorkerHandler = &unknownWorker;
    tools.orchestraAskSupervisorHandler = asker("ask");
    tools.meshMessaging = mesh("mesh");
    registerTools(run(std::move(tools)), host(true));

    EXPECT_EQ(call("morvane_supervise"), R"({"events":[],"remaining_running":3})");
    // The worker identifier is not checked for its form.
    EXPECT_EQ(call("morvane_reply_to_worker", R"({"worker_id":"not a uuid","reply":"go on"})"),
              R"({"message":"not a uuid|go on","ok":false})");
    EXPECT_EQ(call("morvane_ask_supervisor", R"({"question":"which branch?"})"),
              R"({"answer":"ask|which branch?","ok":true})");
    // Here the session named in the call, "s2", is passed on, unlike in `check_conflict`, where
    // the run's own session is used.
    EXPECT_EQ(call("morvane_send_message", R"({"to":"studio","session":"s2","topic":"t","body":"hi"})"),
              "mesh|sent|studio|s2|t|hi");
    EXPECT_EQ(call("morvane_subscribe_topic", R"({"topic":"builds"})"), "subscribed|builds");
    // The number 30 must arrive as an integer, which the handler prints as "30".
    EXPECT_EQ(call("morvane_wait_for_message", R"({"topic":"builds","timeout_seconds":30})"),
              "waited|builds|30");
}

TEST_F(ClaudeToolRegistrationTest, AnswersWithoutTheBackendOnceItIsGone) {
    RunToolAccess tools{};
    tools.orchestraAskSupervisorHandler = asker("ask");
    registerTools(run(std::move(tools)), host(true));
    const std::string approve = R"({"tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"t1"})";
    // Shows the approval working while the backend lives, so that the denial further down can be
    // put down to its loss.
    EXPECT_EQ(call("approve", approve), R"({"behavior":"allow","updatedInput":{"command":"ls"}})");

    // Drops the last strong pointer the test holds. `allowAsCalled` would still allow the call, so
    // the denial has to come from the registration's own check of the backend.
    backend.reset();
    EXPECT_EQ(call("approve", approve), R"({"behavior":"deny","message":"Session terminated"})");
    // The orchestration tools never needed the backend.
    EXPECT_EQ(call("morvane_ask_supervisor", R"({"question":"still there?"})"),
              R"({"answer":"ask|still there?","ok":true})");
}

// Both runs use the same token. The second brings a new answer for `morvane_ask_supervisor` but no
// mesh handlers, so registering again does not withdraw tools that the later run leaves out.
TEST_F(ClaudeToolRegistrationTest, ASecondRegistrationReplacesOnlyWhatItInstalls) {
    RunToolAccess first{};
    first.orchestraAskSupervisorHandler = asker("first");
    first.meshMessaging = mesh("first");
    registerTools(run(std::move(first)), host(true));
    RunToolAccess second{};
    second.orchestraAskSupervisorHandler = asker("second");
    registerTools(run(std::move(second)), host(true));

    // The tags tell who answers: "second" for the tool that was installed again, "first" for the
    // mesh tool that only the earlier run brought.
    EXPECT_EQ(call("morvane_ask_supervisor", R"({"question":"q"})"), R"({"answer":"second|q","ok":true})");
    EXPECT_EQ(call("morvane_send_message", R"({"body":"b"})"), "first|sent|-|-|-|b");
}

} // namespace
} // namespace morvane::testing
