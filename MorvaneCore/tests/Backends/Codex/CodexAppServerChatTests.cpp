// A Codex chat through the session controller on the pinned Codex CLI, answered by the loopback
// Responses API stand-in: a first turn and a follow-up that resumes the agent's thread.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "../ClaudeCode/ClaudeCLITestSupport.h"
#include "CodexCLITestSupport.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerBackend.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "ResponsesAPIStandIn.h"
#include "Support/SourceTree.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;

// Fixture that wires a real controller, backend, process host and SQLite store around one
// io_context. SetUp prepares the workspace and environment, open() builds a controller from them,
// and follow() collects events run by run. Every awaitable here is handed to runBounded together
// with that io_context, so the test body reads as a straight sequence of steps.
class CodexChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        CodexCLIWorkspace workspace;
        // The helper reports problems as fatal assertions, which on their own only leave the
        // helper. The macro makes SetUp return too, so the paths below are copied only from a
        // prepared workspace. GoogleTest then skips the test body but still runs TearDown.
        ASSERT_NO_FATAL_FAILURE(prepareCodexCLIWorkspace("morvane-codex-chat", io, settings, workspace));
        cli = workspace.cli;
        folder = workspace.folder;
        home = workspace.home;
        repo = workspace.repo;
        // The runs the controller builds carry no variables of their own.
        for (const auto& [name, value] : standIn.cliEnvironment(home))
            environment.set(name, value);
        database = SQLiteMetadataStore::open((folder / "metadata.sqlite").string());
    }

    void TearDown() override {
        // The controller is null when SetUp or the test stopped before open(). Shutdown comes
        // before the folder is deleted because the transcript and the metadata database live
        // inside it.
        if (controller) runBounded(io, controller->shutdown(), std::chrono::seconds(20));
        controller.reset();
        std::error_code ignored;
        // An empty folder means SetUp never got as far as copying the paths. The error_code
        // overload keeps a failed delete from throwing out of TearDown.
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    // Saves the session to the store before the controller that shares this store is built. The
    // transcript header repeats the session's id and creation time, so both records agree.
    std::shared_ptr<SessionController> open(Session session) {
        SessionHeader header;
        header.sessionID = session.id;
        header.worktree = repo.string();
        header.createdAt = session.createdAt;
        database->saveSession(session);
        CodexAppServerBackend::Configuration configuration;
        configuration.executable = cli.string();
        auto backend =
            CodexAppServerBackend::create(io.get_executor(), configuration, host, approvals, settings);
        SessionController::Arguments arguments{
            .session = session,
            .backend = backend,
            .transcript = std::make_shared<TranscriptWriter>(session.transcriptPath, header),
            .worktreeManager = nullptr,
            .project = std::nullopt,
            .worktree = std::nullopt,
            .metadataStore = database,
            .conversational = true,
            .orchestraSubagentSpawner = {},
            .blockingSubagentSpawner = {},
            .orchestraSuperviseHandler = {},
            .orchestraReplyToWorkerHandler = {},
            .orchestraAskSupervisorHandler = {},
            .meshMessagingHandlers = std::nullopt,
            .monitorEventSink = {},
            .claudeCredentialBroker = nullptr,
            .initialHistory = {},
            .now = [] { return Date::now(); }};
        return SessionController::create(io.get_executor(), blocking.get_executor(), settings,
                                         std::move(arguments));
    }

    // Reads the subscription until `runs` runs have finished.
    static asio::awaitable<std::vector<AgentEvent>> follow(AgentEventStream& stream, int runs) {
        std::vector<AgentEvent> seen;
        // The finishing event is appended before the count drops, so with runs = 1 the result ends
        // with that RunFinished, and later events stay in the stream for the next call. If the
        // stream ends early, the result holds fewer finished runs than asked for.
        while (runs > 0) {
            std::optional<AgentEvent> event = co_await stream.next();
            if (!event) break;
            seen.push_back(*event);
            if (event->kind.is<kind::RunFinished>()) --runs;
        }
        co_return seen;
    }

    // Declaration order matters: host and approvals take their executor from io, and host also
    // takes settings, so both must be constructed first. Destruction runs in reverse.
    asio::io_context io;
    asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
    ResponsesAPIStandIn standIn;
    gittest::ScopedEnvironment environment;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<SessionController> controller;
    fs::path cli, folder, home, repo;
};

TEST_F(CodexChatTest, AChatRunsATurnAndAFollowUpResumesTheSameThread) {
    // Both answers are queued before the first run starts, one for each model request the test
    // expects.
    standIn.script(ResponsesTurn::text("First answer."));
    standIn.script(ResponsesTurn::text("Second answer."));

    Session session;
    session.id = SessionID("chat-codex");
    session.projectID = ProjectID("project-1");
    session.worktreePath = repo.string();
    session.model = std::string(ResponsesAPIStandIn::model);
    session.createdAt = session.updatedAt = Date::now();
    session.transcriptPath = transcriptLocation(folder / "sessions", session.id).string();
    controller = open(session);
    // Subscribing before start() means the first run cannot emit events ahead of the subscription.
    auto subscription = runBounded(io, controller->subscribe());

    runBounded(io, controller->start(AgentInput::ofText("Hello")));
    const auto first = runBounded(io, follow(*subscription, 1), std::chrono::seconds(90));
    // The follow-up is sent only after the first run has been joined, not merely after its
    // RunFinished was seen.
    runBounded(io, controller->join());
    runBounded(io, controller->sendInput(AgentInput::ofText("And again"), std::nullopt, false));
    // Reading goes on from the same subscription, so this list holds only what came after the
    // first RunFinished.
    const auto second = runBounded(io, follow(*subscription, 1), std::chrono::seconds(90));
    runBounded(io, controller->join());

    // Gives the backend session id of the first SessionStarted, or an empty string if there was
    // none.
    auto threadOf = [](const std::vector<AgentEvent>& events) {
        for (const auto& e : events)
            if (const auto* started = e.kind.payloadIf<kind::SessionStarted>())
                return started->backendSessionID;
        return std::string();
    };
    auto outcomeOf = [](const std::vector<AgentEvent>& events) {
        for (const auto& e : events)
            if (const auto* finished = e.kind.payloadIf<kind::RunFinished>()) return finished->outcome;
        // Any outcome other than completed works as the fallback: a list without RunFinished then
        // fails the checks below.
        return RunFinished::Outcome::maxTurns;
    };
    // Without this check, two runs that both lacked a SessionStarted would compare equal as empty
    // strings.
    EXPECT_FALSE(threadOf(first).empty());
    EXPECT_EQ(threadOf(second), threadOf(first));
    EXPECT_EQ(outcomeOf(first), RunFinished::Outcome::completed);
    EXPECT_EQ(outcomeOf(second), RunFinished::Outcome::completed);
    const auto requests = standIn.responseRequests();
    // Fatal on a mismatch, because requests[1] is indexed next.
    ASSERT_EQ(requests.size(), 2u);
    // The first answer inside the second request's body shows that the earlier turn reached the
    // model as context, beyond the thread ids matching.
    EXPECT_NE(requests[1].body.find("First answer."), std::string::npos);
    EXPECT_EQ(runBounded(io, controller->snapshot()).session.status, SessionStatus::awaitingInput);
}

} // namespace
} // namespace morvane
