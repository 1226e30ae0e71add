#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "../ClaudeCode/ClaudeCLITestSupport.h"
#include "CodexCLITestSupport.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ResponsesAPIStandIn.h"
#include "Support/SourceTree.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

// Where recorded conversations name their temporary folder instead.
constexpr std::string_view capturedFolder = "/tmp/morvane-codex-capture";

// Takes the pointer a JSON lookup gives and turns a missing or non-string value into "", so a
// comparison fails with a readable message and no null is followed.
std::string stringValueOf(const JSONValue* value) {
    return value && value->stringValue() ? *value->stringValue() : std::string();
}

// `from` must not be empty, or the search would match forever. It goes on after the inserted text,
// so a replacement that contains `from` is not replaced again: "aa" with "a" turned into "aa" ends
// as "aaaa".
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Everything `codex app-server` wrote in one conversation, and what it was asked.
struct Conversation {
    // Kept exactly as read, because runTurn() writes the fixtures from them.
    std::vector<std::string> lines;
    std::vector<JSONValue> messages; // the lines, parsed
    // Copies of the messages with both a method and an id that came while the client was still
    // answering; they stand in `messages` too.
    std::vector<JSONValue> serverRequests;
    // Filled only after stdout has ended, so it is empty while the turn is running.
    std::string errorOutput;

    // The params of every notification of `method`, in order.
    std::vector<const JSONValue*> notifications(std::string_view method) const {
        // The pointers lead into `messages`, so they hold only as long as this Conversation lives
        // and gets no further messages.
        std::vector<const JSONValue*> out;
        // A message with an id is a request or an answer and is passed over, even when its method
        // matches.
        for (const auto& message : messages)
            if (!message["id"] && stringValueOf(message["method"]) == method)
                out.push_back(message["params"]);
        return out;
    }
    // The "item" of every "item/completed" of that type.
    std::vector<const JSONValue*> completedItems(std::string_view type) const {
        std::vector<const JSONValue*> out;
        for (const JSONValue* params : notifications("item/completed"))
            if (const JSONValue* item = (*params)["item"]; item && stringValueOf((*item)["type"]) == type)
                out.push_back(item);
        return out;
    }
    // Joins the deltas of the whole conversation without regard to their item, so it equals one
    // item's text only if the turn had a single item of that kind.
    std::string joinedDeltas(std::string_view method) const {
        std::string out;
        for (const JSONValue* params : notifications(method))
            out += stringValueOf((*params)["delta"]);
        return out;
    }
    // Null until a "turn/completed" has been read, which is what converse() loops on. With
    // several, the last one counts.
    const JSONValue* turnEnd() const {
        auto ends = notifications("turn/completed");
        return ends.empty() ? nullptr : (*ends.back())["turn"];
    }
};

// Speaks JSON-RPC to the app-server on its stdio as a client would: requests, the
// "initialized" notification, and "accept" to every approval it asks for.
class AppServerClient {
public:
    explicit AppServerClient(std::shared_ptr<ChildProcess> process) : process_(std::move(process)) {}

    // Runs a whole conversation: the handshake, one thread, one turn, then the shutdown. The
    // arguments are taken by value so that they live in the coroutine's frame across its
    // suspensions.
    static asio::awaitable<Conversation> converse(std::shared_ptr<ChildProcess> process, std::string cwd,
                                                  std::string prompt) {
        AppServerClient client(std::move(process));
        co_await client.request("initialize", initializeParams());
        // A notification has no id and gets no answer, so it goes through send(); request() would
        // wait for an answer.
        co_await client.send(initializedNotification());
        JSONValue thread = co_await client.request("thread/start", threadStartParams(cwd));
        // A missing thread or id becomes an empty "threadId" in the next request, and no null is
        // followed here.
        const JSONValue* threadID = thread["thread"] ? (*thread["thread"])["id"] : nullptr;
        co_await client.request("turn/start", turnStartParams(stringValueOf(threadID), prompt));
        // The condition is tested before reading, because the turn's end may already have been
        // kept while request() was waiting for the answer to "turn/start". The loop also stops if
        // stdout ends first, which leaves turnEnd() null for runTurn() to report.
        while (!client.conversation_.turnEnd())
            if (!co_await client.readOne()) break;
        // Has to come before the collecting below, which finishes only when the app-server's
        // output ends.
        client.process_->closeStdin();
        // The remaining lines go to keep() and not through readOne(), since with stdin closed
        // nothing can be answered any more.
        for (const auto& line : co_await collect(client.process_->stdoutLines()))
            client.keep(line);
        for (const auto& line : co_await collect(client.process_->stderrLines()))
            client.conversation_.errorOutput += line + "\n";
        // Waits for the process itself as well, so the conversation is handed back only after the
        // app-server has ended.
        co_await client.process_->termination();
        co_return std::move(client.conversation_);
    }

private:
    // Built outside the coroutines: g++ 12 cannot keep the braced lists of a JSON literal in a
    // coroutine frame.
    static JSONValue initializeParams() {
        return JSONValue::object(
            {{"clientInfo",
              JSONValue::object({{"name", "morvane"}, {"title", nullptr}, {"version", "0.0.0"}})},
             {"capabilities", nullptr}});
    }
    static JSONValue initializedNotification() { return JSONValue::object({{"method", "initialized"}}); }
    // "on-request" together with "workspace-write" lets a patch inside the repository apply
    // unasked while an escalated command asks first; the approval and patch tests depend on this
    // pair.
    static JSONValue threadStartParams(const std::string& cwd) {
        return JSONValue::object({{"cwd", cwd},
                                  {"approvalPolicy", "on-request"},
                                  {"approvalsReviewer", "user"},
                                  {"sandbox", "workspace-write"},
                                  {"model", ResponsesAPIStandIn::model}});
    }
    static JSONValue turnStartParams(const std::string& threadID, const std::string& prompt) {
        return JSONValue::object(
            {{"threadId", threadID},
             {"input", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", prompt}})})}});
    }
    // The params are set afterwards so that they can be moved in; a braced list would copy them.
    static JSONValue requestMessage(std::int64_t id, const std::string& method, JSONValue params) {
        JSONValue message = JSONValue::object({{"id", id}, {"method", method}});
        message.mutableObject()->set("params", std::move(params));
        return message;
    }
    // Accepts whatever was asked. The id goes back just as it came, so it need not be a number.
    static JSONValue acceptAnswer(const JSONValue& id) {
        JSONValue answer =
            JSONValue::object({{"id", id}, {"result", JSONValue::object({{"decision", "accept"}})}});
        return answer;
    }

    asio::awaitable<void> send(JSONValue message) { co_await process_->writeLine(message.canonicalString()); }

    // Sends the request and reads until its answer; the result, or throws on an error answer.
    asio::awaitable<JSONValue> request(std::string method, JSONValue params) {
        // The ids run 1, 2, 3 for the three requests converse() makes.
        const std::int64_t id = nextID_++;
        JSONValue message = requestMessage(id, method, std::move(params));
        co_await send(std::move(message));
        // Messages read while waiting are not lost: readOne() keeps each one and answers the
        // app-server's own questions on the way.
        for (;;) {
            auto answer = co_await readOne();
            if (!answer) throw std::runtime_error("the app-server ended before answering " + method);
            // Passes over notifications, which have no id, and answers to other ids. The method
            // check is needed because the app-server numbers its own requests, and one of those
            // could bear the same id as ours.
            if ((*answer)["method"] || !(*answer)["id"] ||
                (*answer)["id"]->uint64Value() != std::uint64_t(id))
                continue;
            if (const JSONValue* error = (*answer)["error"])
                throw std::runtime_error(method + " failed: " + error->canonicalString());
            const JSONValue* result = (*answer)["result"];
            // An answer without a "result" counts as success and gives null.
            co_return result ? *result : JSONValue(nullptr);
        }
    }

    // Adds to `lines` and `messages` together, so the same index means the same line in both. A
    // line that does not parse fails the test but does not stop the reading; a default JSONValue
    // takes its place.
    JSONValue keep(const std::string& line) {
        conversation_.lines.push_back(line);
        JSONValue message;
        try {
            message = JSONValue::parse(line);
        } catch (const JSONError&) {
            ADD_FAILURE() << "a line that is not JSON: " << line;
        }
        conversation_.messages.push_back(message);
        return message;
    }

    // The next message, answering it first when the app-server asks something.
    asio::awaitable<std::optional<JSONValue>> readOne() {
        auto line = co_await process_->stdoutLines().next();
        // No line means that stdout has ended, which request() treats as an error and converse()
        // as the end of its loop.
        if (!line) co_return std::nullopt;
        JSONValue message = keep(*line);
        // A method together with an id is a question from the app-server. It is noted before the
        // answer goes out and is still returned, so callers have to skip it themselves, as
        // request() does.
        if (message["method"] && message["id"]) {
            conversation_.serverRequests.push_back(message);
            JSONValue answer = acceptAnswer(*message["id"]);
            co_await send(std::move(answer));
        }
        co_return message;
    }

    std::shared_ptr<ChildProcess> process_;
    Conversation conversation_;
    std::int64_t nextID_ = 1;
};

// ---------------------------------------------------------------------------------------------
// The stand-in on its own, spoken to by a plain HTTP client.

struct HTTPReply {
    unsigned status = 0;
    std::string contentType;
    std::string body;
};

// Makes one HTTP/1.1 request on a connection of its own and blocks until the whole reply is in,
// event streams included. A caller that has to act while the reply is held back needs another
// thread. Connection and protocol errors are thrown.
HTTPReply exchange(std::uint16_t port, http::verb verb, const std::string& target, const std::string& body) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    // Sets the Content-Length from the body, so it has to follow the body's assignment.
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

const std::string responsesStreamingRequest = R"({"model":"gpt-5.5","stream":true,"input":[]})";

// The data of every record of an event stream, each checked to name its event in "type".
std::vector<JSONValue> records(const std::string& body) {
    std::vector<JSONValue> out;
    std::istringstream lines(body);
    std::string line, event;
    while (std::getline(lines, line)) {
        // Relies on each record giving its event line before a single data line. The offsets are
        // the lengths of the prefixes: "event: response.created" leaves "response.created" after 7
        // characters.
        if (line.rfind("event: ", 0) == 0) event = line.substr(7);
        if (line.rfind("data: ", 0) != 0) continue;
        out.push_back(JSONValue::parse(line.substr(6)));
        EXPECT_EQ(stringValueOf(out.back()["type"]), event);
    }
    return out;
}

TEST(ResponsesAPIStandInServer, StreamsEachItemBetweenItsAddedAndDoneEvents) {
    ResponsesAPIStandIn standIn;
    // Covers both streamed kinds and two kinds of call. The usage differs from the defaults, so
    // the counts checked at the end can only come from this turn.
    ResponsesTurn turn{
        .items = {ResponsesReasoning{"Think."}, ResponsesMessage{"Hi."},
                  ResponsesExecCommand{
                      .callID = "call_1", .command = "ls", .escalated = true, .justification = "List?"},
                  ResponsesApplyPatch{.callID = "call_2", .patch = "*** Begin Patch\n*** End Patch\n"}},
        .usage = {.inputTokens = 7, .cachedInputTokens = 3, .outputTokens = 2, .reasoningTokens = 1}};
    standIn.script(turn);

    const HTTPReply reply =
        exchange(standIn.port(), http::verb::post, "/v1/responses", responsesStreamingRequest);
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.contentType.rfind("text/event-stream", 0), 0u);
    const auto stream = records(reply.body);
    std::vector<std::string> types;
    for (const auto& record : stream)
        types.push_back(stringValueOf(record["type"]));
    // Each text is short enough for one delta, and calls have none. That makes 13 records: created
    // at 0, reasoning at 1 to 4, the message at 5 to 7, the command at 8 and 9, the patch at 10
    // and 11, completed at 12.
    const std::vector<std::string> expected = {
        "response.created",
        "response.output_item.added",
        "response.reasoning_summary_part.added",
        "response.reasoning_summary_text.delta",
        "response.output_item.done",
        "response.output_item.added",
        "response.output_text.delta",
        "response.output_item.done",
        "response.output_item.added",
        "response.output_item.done",
        "response.output_item.added",
        "response.output_item.done",
        "response.completed",
    };
    EXPECT_EQ(types, expected);

    // The calls as the CLI reads them: exec_command's arguments a JSON text, apply_patch's input
    // the patch itself.
    const JSONValue& exec = *stream[9]["item"];
    EXPECT_EQ(stringValueOf(exec["type"]), "function_call");
    EXPECT_EQ(stringValueOf(exec["name"]), "exec_command");
    EXPECT_EQ(stringValueOf(exec["call_id"]), "call_1");
    // The arguments come as a string, so they are parsed before they are compared.
    EXPECT_EQ(JSONValue::parse(stringValueOf(exec["arguments"])),
              JSONValue::object(
                  {{"cmd", "ls"}, {"sandbox_permissions", "require_escalated"}, {"justification", "List?"}}));
    // Record 11 is the done event of the patch, the last item.
    const JSONValue& patch = *stream[11]["item"];
    EXPECT_EQ(stringValueOf(patch["type"]), "custom_tool_call");
    EXPECT_EQ(stringValueOf(patch["name"]), "apply_patch");
    EXPECT_EQ(stringValueOf(patch["input"]), "*** Begin Patch\n*** End Patch\n");
    const JSONValue& usage = *(*stream.back()["response"])["usage"];
    EXPECT_EQ(usage["input_tokens"]->uint64Value(), 7u);
    EXPECT_EQ((*usage["input_tokens_details"])["cached_tokens"]->uint64Value(), 3u);
    EXPECT_EQ((*usage["output_tokens_details"])["reasoning_tokens"]->uint64Value(), 1u);
    EXPECT_EQ(stringValueOf((*stream.back()["response"])["status"]), "completed");
}

TEST(ResponsesAPIStandInServer, RefusesWhatItDoesNotServeAndRecordsEveryRequest) {
    ResponsesAPIStandIn standIn;
    standIn.script(
        ResponsesTurn::refusal({.status = 429, .type = "rate_limit_exceeded", .message = "Slow down"}));
    struct Case {
        http::verb verb;
        std::string target;
        std::string body;
        unsigned status;
        std::string message;
    };
    // The order matters: the first request uses up the only scripted turn, so the second, with the
    // same body, finds the script empty. The third meets an empty script as well, yet gets the
    // message about its body, which shows that the body is checked first.
    const std::vector<Case> cases = {
        {http::verb::post, "/v1/responses", responsesStreamingRequest, 429, "Slow down"},
        {http::verb::post, "/v1/responses", responsesStreamingRequest, 400,
         std::string(ResponsesAPIStandIn::noTurnLeft)},
        {http::verb::post, "/v1/responses", "not json", 400, "The request body is not a JSON object"},
        {http::verb::get, "/v1/models", "", 404, "The stand-in does not serve GET /v1/models"},
    };
    for (const Case& c : cases) {
        const HTTPReply reply = exchange(standIn.port(), c.verb, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(stringValueOf((*JSONValue::parse(reply.body)["error"])["message"]), c.message);
    }
    // All four requests are recorded, refused or not. Three of them were posts to "/v1/responses",
    // the malformed one among them.
    EXPECT_EQ(standIn.requests().size(), cases.size());
    EXPECT_EQ(standIn.responseRequests().size(), 3u);
}

TEST(ResponsesAPIStandInServer, AHeldTurnIsAnsweredOnlyOnItsRelease) {
    ResponsesAPIStandIn standIn;
    const std::uint64_t hold = standIn.scriptHeld(ResponsesTurn::text("Released."));
    // Needs its own thread, because exchange() blocks until the hold is released below.
    auto answered = std::async(std::launch::async, [&] {
        return exchange(standIn.port(), http::verb::post, "/v1/responses", responsesStreamingRequest);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Releasing without this wait would also get an answer, but would not show that the request
    // had been held. The deadline keeps a request that never arrives from hanging the test here.
    while (!standIn.waitingAt(hold) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(standIn.waitingAt(hold));
    // A wait of zero seconds only asks whether the reply is there yet.
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Gives no turn, so the one passed to scriptHeld() is sent.
    standIn.release(hold);
    const HTTPReply reply = answered.get();
    ASSERT_EQ(reply.status, 200u);
    const auto stream = records(reply.body);
    ASSERT_GE(stream.size(), 3u);
    // Counted from the end, so the number of deltas does not matter: the last record is
    // "response.completed" and the one before it the done event of the only item.
    const JSONValue& item = *stream[stream.size() - 2]["item"];
    const JSONValue& part = *(*item["content"])[0];
    EXPECT_EQ(stringValueOf(part["text"]), "Released.");
    EXPECT_EQ(standIn.remainingTurns(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The real CLI against the stand-in.

class CodexCLIStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        CodexCLIWorkspace workspace;
        // A fatal failure inside a helper returns from the helper alone. The macro makes SetUp()
        // stop as well, which leaves the paths below empty; TearDown() allows for that.
        ASSERT_NO_FATAL_FAILURE(prepareCodexCLIWorkspace("morvane-codex-cli", io, settings, workspace));
        cli = workspace.cli;
        folder = workspace.folder;
        home = workspace.home;
        repo = workspace.repo;
    }

    void TearDown() override {
        // The process has to be gone before its folder is removed, as it could still be writing
        // there. `child` is null if the test never got as far as launching it.
        if (child && isRunning(child->processID())) child->sendSignal(SIGKILL);
        if (child) waitUntilGone(child->processID());
        std::error_code ignored;
        // The error code keeps a failed removal from throwing out of the teardown.
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    // One turn of `codex app-server` in the repository, every line it wrote kept; with
    // MORVANE_RECORD_CODEX_FIXTURES naming a folder, also saved there as appserver-<name>.jsonl.
    Conversation runTurn(const std::string& name, const std::string& prompt) {
        // Stored in the fixture before the conversation starts, so that TearDown() can kill the
        // process if the conversation throws or runs out of time. cliEnvironment() also writes the
        // config.toml, which must exist before the CLI starts.
        child = ChildProcess::launch({.executable = cli.string(),
                                      .args = {"app-server"},
                                      .cwd = repo.string(),
                                      .env = standIn.cliEnvironment(home),
                                      .stdinMode = StdinMode::pipe},
                                     io.get_executor(), settings);
        // Limits the whole conversation, from the handshake to the end of the process, to 60
        // seconds.
        Conversation conversation =
            runBounded(io, AppServerClient::converse(child, repo.string(), prompt), std::chrono::seconds(60));
        // Does not stop the function, so a conversation without an end is still recorded and
        // returned. The CLI's stderr goes into the message, as it may tell why the turn did not
        // finish.
        EXPECT_NE(conversation.turnEnd(), nullptr) << "no turn/completed\n" << conversation.errorOutput;
        // The folder has to exist already, since opening the stream creates only the file. An
        // earlier recording of the same name is overwritten.
        if (const char* into = ::getenv("MORVANE_RECORD_CODEX_FIXTURES")) {
            std::ofstream out(fs::path(into) / ("appserver-" + name + ".jsonl"), std::ios::trunc);
            // The temporary folder is swapped for a fixed name, so that its path does not end up
            // in the fixtures.
            for (const auto& line : conversation.lines)
                out << replaceAll(line, folder.string(), capturedFolder) << "\n";
        }
        return conversation;
    }

    // Declared first and so destroyed last, after the child process that was launched on its
    // executor.
    asio::io_context io;
    InMemorySettingsStore settings;
    ResponsesAPIStandIn standIn;
    fs::path cli, folder, home, repo;
    std::shared_ptr<ChildProcess> child;
};

TEST_F(CodexCLIStandIn, TextTurnStreamsReasoningAndMessageAndReportsUsage) {
    const std::string summary = "The user wants a greeting; one short line will do.";
    const std::string answer = "Hello from the stand-in. This reply spans several deltas.";
    // Reasoning first, then the message, both answering a single request.
    standIn.script(ResponsesTurn::reasoned(summary, answer));

    const Conversation run = runTurn("text", "Say hello");

    // The joined deltas must equal the text exactly, so a lost, repeated or reordered piece would
    // show.
    EXPECT_EQ(run.joinedDeltas("item/reasoning/summaryTextDelta"), summary);
    EXPECT_EQ(run.joinedDeltas("item/agentMessage/delta"), answer);
    const auto messages = run.completedItems("agentMessage");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(stringValueOf((*messages[0])["text"]), answer);
    const auto reasoning = run.completedItems("reasoning");
    ASSERT_EQ(reasoning.size(), 1u);
    EXPECT_EQ(*(*reasoning[0])["summary"], JSONValue::array({summary}));
    const auto usage = run.notifications("thread/tokenUsage/updated");
    ASSERT_EQ(usage.size(), 1u);
    // The numbers are the defaults of ResponsesUsage, which reasoned() leaves untouched; the CLI
    // renames the fields on the way.
    const JSONValue& last = *(*(*usage[0])["tokenUsage"])["last"];
    EXPECT_EQ(last["inputTokens"]->uint64Value(), 100u);
    EXPECT_EQ(last["cachedInputTokens"]->uint64Value(), 40u);
    EXPECT_EQ(last["outputTokens"]->uint64Value(), 20u);
    EXPECT_EQ(last["reasoningOutputTokens"]->uint64Value(), 5u);
    EXPECT_EQ(stringValueOf((*run.turnEnd())["status"]), "completed");

    // One model call, to the stand-in, with the key, the model and the prompt, offering the
    // tools the other turns call.
    const auto requests = standIn.requests();
    // Taken from requests() and not responseRequests(), so a call to any other path would be
    // counted too.
    ASSERT_EQ(requests.size(), 1u);
    const StandInRequest& request = requests[0];
    EXPECT_EQ(request.path, "/v1/responses");
    // "dummy" is the key cliEnvironment() puts into STANDIN_API_KEY, which the configuration names
    // as the provider's key.
    EXPECT_EQ(request.header("authorization"), "Bearer dummy");
    ASSERT_TRUE(request.json);
    EXPECT_EQ(stringValueOf((*request.json)["model"]), "gpt-5.5");
    EXPECT_EQ((*request.json)["stream"]->boolValue(), true);
    // Searched as text, so it does not matter where in the input the CLI places the prompt.
    EXPECT_NE((*request.json)["input"]->canonicalString().find("Say hello"), std::string::npos);
    std::vector<std::string> tools;
    for (const JSONValue& tool : *(*request.json)["tools"]->arrayValue())
        tools.push_back(stringValueOf(tool["name"]));
    // Checks only that the two tools are among those offered; the CLI may offer others.
    EXPECT_NE(std::find(tools.begin(), tools.end(), "exec_command"), tools.end());
    EXPECT_NE(std::find(tools.begin(), tools.end(), "apply_patch"), tools.end());
}

TEST_F(CodexCLIStandIn, EscalatedCommandAsksForApprovalAndRunsOnceAccepted) {
    // Two turns are needed because the CLI makes two requests: the first is answered with the
    // call, the second brings the command's output and is answered with the text.
    standIn.script(ResponsesTurn::execCommand({.callID = "call_exec_1",
                                               .command = "echo hi > notes.txt",
                                               .escalated = true,
                                               .justification = "Write notes.txt?"}));
    standIn.script(ResponsesTurn::text("Wrote notes.txt."));

    const Conversation run = runTurn("exec-approval", "Write hi into notes.txt");

    // Exactly one question, which readOne() has already accepted by the time the conversation is
    // returned.
    ASSERT_EQ(run.serverRequests.size(), 1u);
    const JSONValue& asked = run.serverRequests[0];
    EXPECT_EQ(stringValueOf(asked["method"]), "item/commandExecution/requestApproval");
    // The call id chosen in the script comes back as the item's id, which ties the question to the
    // scripted call.
    EXPECT_EQ(stringValueOf((*asked["params"])["itemId"]), "call_exec_1");
    EXPECT_EQ(stringValueOf((*asked["params"])["command"]), "/bin/bash -lc 'echo hi > notes.txt'");
    EXPECT_EQ(stringValueOf((*asked["params"])["reason"]), "Write notes.txt?");
    const auto commands = run.completedItems("commandExecution");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(stringValueOf((*commands[0])["status"]), "completed");
    EXPECT_EQ((*commands[0])["exitCode"]->uint64Value(), 0u);
    // Read from the real repository folder, which shows that the command did run. The newline is
    // the one echo adds.
    std::ifstream notes(repo / "notes.txt");
    std::string written((std::istreambuf_iterator<char>(notes)), {});
    EXPECT_EQ(written, "hi\n");
    EXPECT_EQ(stringValueOf((*run.turnEnd())["status"]), "completed");

    // The command's output went back to the model with the call's id.
    const auto requests = standIn.responseRequests();
    ASSERT_EQ(requests.size(), 2u);
    // Looks at the second request, since the output cannot be in the first, which was sent before
    // the call was made.
    const std::string input = (*requests[1].json)["input"]->canonicalString();
    EXPECT_NE(input.find("\"function_call_output\""), std::string::npos);
    EXPECT_NE(input.find("call_exec_1"), std::string::npos);
}

TEST_F(CodexCLIStandIn, PatchAddsTheFileAsAFileChange) {
    standIn.script(ResponsesTurn::applyPatch(
        {.callID = "call_patch_1",
         .patch = "*** Begin Patch\n*** Add File: hello.txt\n+hello\n*** End Patch\n"}));
    // Answers the request that brings back the patch's result; without it the turn would fail for
    // want of a scripted answer.
    standIn.script(ResponsesTurn::text("Added hello.txt."));

    const Conversation run = runTurn("apply-patch", "Add hello.txt");

    const auto changes = run.completedItems("fileChange");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(stringValueOf((*changes[0])["id"]), "call_patch_1");
    EXPECT_EQ(stringValueOf((*changes[0])["status"]), "completed");
    const JSONValue& change = *(*(*changes[0])["changes"])[0];
    // The patch names the file relative to the working folder, while the CLI reports its full
    // path.
    EXPECT_EQ(stringValueOf(change["path"]), (repo / "hello.txt").string());
    EXPECT_EQ(stringValueOf((*change["kind"])["type"]), "add");
    std::ifstream added(repo / "hello.txt");
    std::string written((std::istreambuf_iterator<char>(added)), {});
    // The single added line "+hello" becomes the file's text with a newline at its end.
    EXPECT_EQ(written, "hello\n");
    EXPECT_EQ(stringValueOf((*run.turnEnd())["status"]), "completed");
    const auto requests = standIn.responseRequests();
    ASSERT_EQ(requests.size(), 2u);
    // A patch is a custom tool call, so its result comes back under another type than a command's
    // "function_call_output".
    EXPECT_NE((*requests[1].json)["input"]->canonicalString().find("\"custom_tool_call_output\""),
              std::string::npos);
}

TEST_F(CodexCLIStandIn, TurnWithNoScriptedAnswerFailsAtOnceSayingWhy) {
    // No turn is scripted, so the first model request already gets the 400 from answerTo().
    const auto started = std::chrono::steady_clock::now();
    const Conversation run = runTurn("failed-turn", "Say hello");

    const auto errors = run.notifications("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(stringValueOf((*(*errors[0])["error"])["message"]).find(ResponsesAPIStandIn::noTurnLeft),
              std::string::npos);
    EXPECT_EQ((*errors[0])["willRetry"]->boolValue(), false);
    EXPECT_EQ(stringValueOf((*run.turnEnd())["status"]), "failed");
    // A failed turn is reported by the status in "turn/completed"; no separate notification is
    // sent for it.
    EXPECT_TRUE(run.notifications("turn/failed").empty());
    // Its retries are off: one refused request, not minutes of them.
    EXPECT_EQ(standIn.responseRequests().size(), 1u);
    // The time includes launching and ending the CLI, so the bound is generous, yet it stays below
    // the 60 seconds at which runTurn() would give up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

} // namespace
} // namespace morvane
