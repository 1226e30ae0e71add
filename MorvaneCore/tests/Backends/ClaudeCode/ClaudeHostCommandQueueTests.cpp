// Two chats of one project working in its trunk run similar host commands, with the store as the
// conflict arbiter: the second waits its turn, runs beside the first at the user's word, or is
// skipped; a wait interrupted while queued runs nothing, then or later.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../AppStore/AppStoreTestSupport.h"
#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostExec.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Process/ProcessHost.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace gittest;
using testing::AppStoreHarness;
using QueueReply = MCPToolRecords::HostExecReply;

const std::string reason = "drives the board on the host's serial port";
// Similar (most of their words are shared) and each held until the test creates "go".
const std::string commandA = "while [ ! -e go ]; do sleep 0.05; done; echo a";
const std::string commandB = "while [ ! -e go ]; do sleep 0.05; done; touch b-ran";

// One chat's side: its backend's host commands, approvals and what it was shown.
struct Chat {
    Chat(asio::io_context& io, std::string id)
        : strand(asio::make_strand(io.get_executor())), id(std::move(id)),
          approvals(std::make_shared<ApprovalCoordinator>(io.get_executor())),
          commands(std::make_shared<ClaudeHostCommands>(strand)) {}

    asio::any_io_executor strand;
    std::string id;
    std::shared_ptr<ApprovalCoordinator> approvals;
    std::shared_ptr<ClaudeHostCommands> commands;
    std::deque<Decision> answers;
    std::vector<NoteEvent> notes;
    bool interrupted = false;
    std::optional<QueueReply> reply;
};

class ClaudeHostCommandQueue : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        harness = std::make_unique<AppStoreHarness>();
        AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
        arguments.transcriptsDir = tmp / "sessions";
        fs::create_directories(arguments.transcriptsDir);
        coordinator = std::make_shared<ConflictCoordinator>(harness->context.get_executor());
        arguments.conflictCoordinator = coordinator;
        harness->rebuild(std::move(arguments));
        app.id = ProjectID("app");
        app.name = "app";
        app.rootPath = (tmp / "app").string();
        app.defaultBranch = GitRef("main");
        harness->onMainSettled([&] {
            store().setProjectsByID({{app.id, app}});
            store().setProjects({app});
        });
        trunk = app.resolvedTrunkPath();
        fs::create_directories(trunk);
        for (const char* id : {"a", "b"})
            addChat(id);
        harness->run(store().fileLocks().activateConflictArbitration());
    }
    void TearDown() override {
        std::ofstream(fs::path(trunk) / "go") << "";
        // Whatever still runs ends now that it may.
        runUntil([&] { return host == nullptr || inFlight == 0; });
        if (harness->store) harness->shutdownControllers();
        // The process host and the coordinator are on the harness's loop: they go before it,
        // after the store that was handed them.
        harness->store.reset();
        host.reset();
        coordinator.reset();
        harness.reset();
        GitTest::TearDown();
    }

    AppStore& store() { return *harness->store; }

    void addChat(const std::string& id) {
        Session s = testing::chatRecord(id, app.id.rawValue());
        s.worktreePath = trunk;
        auto controller = harness->makeController(
            tmp / "sessions",
            {.session = s, .backend = std::make_shared<testing::IdleBackend>(), .project = app});
        harness->onMainSettled([&] {
            store().modifyControllers([&](auto& all) { all[s.id] = controller; });
            store().modifySummaries(
                [&](auto& rows) { rows.push_back(SessionSummary(s, std::vector<ApprovalRequest>{})); });
        });
    }

    ClaudeHostExecContext contextOf(Chat& chat) {
        ClaudeHostExecContext c;
        c.approvals = chat.approvals;
        c.processHost = host.get();
        c.settings = &harness->settings;
        c.conflictCoordinator = coordinator;
        c.sessionID = [id = chat.id] { return std::optional<SessionID>(SessionID(id)); };
        c.emit = [this, &chat](AgentEvent::Kind kind, std::optional<std::string>) {
            if (const auto* request = kind.payloadIf<kind::ApprovalRequested>();
                request && !chat.answers.empty()) {
                Decision answer = chat.answers.front();
                chat.answers.pop_front();
                asio::co_spawn(harness->context,
                               chat.approvals->resolve(request->id, std::move(answer), "user"),
                               asio::detached);
            }
            if (const auto* note = kind.payloadIf<kind::Note>()) chat.notes.push_back(*note);
        };
        c.interruptRequested = [&chat] { return chat.interrupted; };
        c.trackInFlight = [this](std::shared_ptr<ProcessHandle>) { return ++inFlight; };
        c.untrackInFlight = [this](std::uint64_t) { --inFlight; };
        return c;
    }

    static asio::awaitable<std::optional<QueueReply>> body(std::shared_ptr<ClaudeHostCommands> commands,
                                                           ClaudeHostExecContext context, std::string command,
                                                           std::string workdir) {
        // A named call: g++ 12 destroys a braced temporary inside a co_await expression twice.
        MCPToolRecords::HostExecCall call{std::move(command), reason, std::nullopt};
        co_return co_await commands->handleHostExecCall(std::move(context), std::move(call),
                                                        std::move(workdir));
    }
    void start(Chat& chat, std::string command) {
        chat.reply.reset();
        asio::co_spawn(
            chat.strand, body(chat.commands, contextOf(chat), std::move(command), trunk),
            [&chat](std::exception_ptr, std::optional<QueueReply> reply) { chat.reply = std::move(reply); });
    }
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the condition never held";
            harness->context.restart();
            harness->context.run_for(std::chrono::milliseconds(10));
        }
    }
    std::vector<std::string> runningChats() {
        std::vector<std::string> out;
        for (const auto& [id, command] :
             harness->onMainValue([&] { return store().shipping().runningHostCommands(); }))
            out.push_back(id.rawValue());
        return out;
    }
    std::vector<std::string> queuedChats() {
        std::vector<std::string> out;
        for (const auto& entry :
             harness->onMainValue([&] { return store().shipping().hostCommandWaitQueue(); }))
            out.push_back(entry.sessionID.rawValue());
        return out;
    }
    bool exists(const std::string& name) const { return fs::exists(fs::path(trunk) / name); }
    void release() { std::ofstream(fs::path(trunk) / "go") << ""; }
    void hold() { fs::remove(fs::path(trunk) / "go"); }
    static Decision waitAnswer() {
        return Decision::allow(JSONValue::object({{"host_command_wait", JSONValue(true)}}));
    }
    static std::string stdoutOf(const std::optional<QueueReply>& reply) {
        const auto* ran = reply ? reply->as<QueueReply::Ran>() : nullptr;
        return ran ? ran->stdout : "(not run)";
    }
    static std::string deniedOf(const std::optional<QueueReply>& reply) {
        const auto* denied = reply ? reply->as<QueueReply::Denied>() : nullptr;
        return denied ? denied->message : "(not denied)";
    }

    using Chats = std::vector<std::string>;
    Project app;
    std::string trunk;
    std::unique_ptr<AppStoreHarness> harness;
    std::shared_ptr<ConflictCoordinator> coordinator;
    std::unique_ptr<ProcessHost> host;
    std::uint64_t inFlight = 0;
};

TEST_F(ClaudeHostCommandQueue, TheSecondChatWaitsRunsNowOrSkipsAndAnInterruptedWaitRunsNothing) {
    host = std::make_unique<ProcessHost>(harness->context.get_executor(), harness->settings);
    Chat a(harness->context, "a"), b(harness->context, "b");
    const auto startA = [&] {
        hold();
        a.answers = {Decision::allow()};
        start(a, commandA);
        runUntil([&] { return runningChats() == Chats{"a"} && inFlight == 1; });
    };

    // Wait: queued behind a, then run once a is done.
    startA();
    b.answers = {Decision::allow(), waitAnswer()};
    start(b, commandB);
    runUntil([&] { return queuedChats() == Chats{"b"}; });
    ASSERT_EQ(b.notes.size(), 1u);
    EXPECT_EQ(b.notes[0].text,
              "Waiting for session 'Chat a' to finish a similar host command, then running: " + commandB);
    EXPECT_FALSE(exists("b-ran"));
    release();
    runUntil([&] { return a.reply && b.reply; });
    EXPECT_EQ(stdoutOf(a.reply), "a\n");
    EXPECT_TRUE(exists("b-ran"));
    EXPECT_EQ(b.notes.back().text, "The host is free \u2014 now running: " + commandB);
    EXPECT_TRUE(runningChats().empty());
    EXPECT_TRUE(queuedChats().empty());

    // Run now: both run at once.
    fs::remove(fs::path(trunk) / "b-ran");
    startA();
    b.answers = {Decision::allow(), Decision::allow()};
    start(b, commandB);
    runUntil([&] { return runningChats() == Chats{"a", "b"}; });
    release();
    runUntil([&] { return a.reply && b.reply; });
    EXPECT_TRUE(exists("b-ran"));
    EXPECT_TRUE(runningChats().empty());

    // Skip.
    fs::remove(fs::path(trunk) / "b-ran");
    startA();
    b.answers = {Decision::allow(), Decision::deny()};
    start(b, commandB);
    runUntil([&] { return b.reply.has_value(); });
    EXPECT_TRUE(deniedOf(b.reply).starts_with(
        "Not run: a similar host command is already in progress in session 'Chat a' (Chat a is running `"))
        << deniedOf(b.reply);

    // Interrupted while queued: dequeued, and the command never runs, not when a finishes and
    // not in b's next run.
    b.answers = {Decision::allow(), waitAnswer()};
    start(b, commandB);
    runUntil([&] { return queuedChats() == Chats{"b"}; });
    b.interrupted = true;
    runUntil([&] { return b.reply.has_value(); });
    EXPECT_EQ(deniedOf(b.reply), "The run was cancelled while waiting for the host to free up.");
    EXPECT_TRUE(queuedChats().empty());
    release();
    runUntil([&] { return a.reply.has_value() && inFlight == 0; });
    b.interrupted = false;
    b.answers = {Decision::allow()};
    start(b, "echo next");
    runUntil([&] { return b.reply.has_value(); });
    EXPECT_EQ(stdoutOf(b.reply), "next\n");
    EXPECT_FALSE(exists("b-ran"));
    EXPECT_TRUE(runningChats().empty());
    EXPECT_TRUE(queuedChats().empty());
}

} // namespace
} // namespace morvane
