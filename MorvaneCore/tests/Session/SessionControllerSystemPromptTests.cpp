/*
 * Runs a SessionController against a scripted backend and checks the system prompt text that
 * reaches that backend. Each test first adjusts the fixture's session, project or services, then
 * calls specs, which builds a controller from those values, drives a first run and a resume to
 * their ends and returns what the backend recorded for both. Changes made after that call do not
 * reach the specs already returned. Start and resume are compared with the same expected text, so
 * a resumed chat may not lose its instructions.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "../Process/ProcessTestSupport.h"
#include "../Store/MetadataStoreStub.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/SessionSystemPrompt.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ScriptedBackend.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::runBounded;
using testing::ScriptedBackend;
using testing::TempDir;

// Only the presence of this handler matters here; no test reads the answer it gives.
asio::awaitable<OrchestraAskSupervisorResult> noAnswer(std::string) {
    co_return OrchestraAskSupervisorResult::unavailable("none");
}

// What the controller hands its backend as the appended system prompt. The container service
// stays off: a sandboxed chat cannot run in this build, so the sandbox text is tested apart.
class SessionControllerSystemPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        project.id = ProjectID("project-1");
        project.rootPath = "/srv/app";
        project.defaultBranch = GitRef("main");
        session.id = SessionID("chat-1");
        session.projectID = project.id;
        session.title = "Chat";
        session.worktreePath = "/srv/app/.morvane/worktrees/chat-1";
        session.createdAt = session.updatedAt = Date::fromReferenceSeconds(1000);
    }

    // What the backend is handed for the chat's first run and for the resume that a follow-up
    // after it makes.
    std::pair<RunSpec, ResumeSpec> specs(OrchestraAskSupervisorHandler ask = {}) {
        // A new backend for each call keeps starts[0] and resumes[0] tied to this call, even when
        // one test calls specs twice.
        backend = std::make_shared<ScriptedBackend>();
        backend->services = services;
        SessionHeader header;
        header.sessionID = session.id;
        header.worktree = *session.worktreePath;
        header.createdAt = session.createdAt;
        auto transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(dir.path / "sessions", session.id), header);
        Session chat = session;
        // The scripted run never reports an agent session, so the chat needs an id beforehand, or
        // the resume below would have nothing to continue. It is set on the copy, which leaves the
        // fixture's session without one.
        chat.backendSessionID = "cli-session";
        SessionController::Arguments arguments{.session = chat,
                                               .backend = backend,
                                               .transcript = transcript,
                                               .worktreeManager = nullptr,
                                               .project = project,
                                               .worktree = std::nullopt,
                                               .metadataStore =
                                                   std::make_shared<testing::MetadataStoreStub>(),
                                               .conversational = false,
                                               .orchestraSubagentSpawner = {},
                                               .blockingSubagentSpawner = {},
                                               .orchestraSuperviseHandler = {},
                                               .orchestraReplyToWorkerHandler = {},
                                               .orchestraAskSupervisorHandler = std::move(ask),
                                               .meshMessagingHandlers = std::nullopt,
                                               .monitorEventSink = {},
                                               .claudeCredentialBroker = nullptr,
                                               .initialHistory = {},
                                               .now = [] { return Date::fromReferenceSeconds(2000); }};
        auto controller =
            SessionController::create(io.get_executor(), io.get_executor(), settings, std::move(arguments));
        run(controller->start(AgentInput::ofText("go")));
        EXPECT_EQ(backend->starts.size(), 1u);
        // The scripted run ends only when told to, so it is finished before the join that waits
        // for it.
        backend->run(0)->finish();
        run(controller->join());
        run(controller->resume());
        EXPECT_EQ(backend->resumes.size(), 1u);
        // Runs are numbered across starts and resumes together, so the resume is run 1 although it
        // is resumes[0].
        backend->run(1)->finish();
        run(controller->join());
        run(controller->shutdown());
        // The expectations above record a failure and carry on, and ASSERT macros cannot be used
        // in a function that returns a value. Throwing keeps the indexing below off an empty
        // vector and still fails the test.
        if (backend->starts.empty() || backend->resumes.empty())
            throw std::runtime_error("the chat never ran");
        return {backend->starts[0], backend->resumes[0]};
    }

    void run(asio::awaitable<void> work) { runBounded(io, std::move(work), std::chrono::seconds(10)); }

    asio::io_context io;
    InMemorySettingsStore settings;
    TempDir dir;
    Project project;
    Session session;
    // An empty optional stands for a backend that serves none of the tools; tests change this
    // before calling specs.
    std::optional<ToolServices> services = ToolServices{true, true, true};
    std::shared_ptr<ScriptedBackend> backend;
};

TEST_F(SessionControllerSystemPromptTest, AnOrdinaryChatGetsNoAppendedText) {
    const auto [start, resume] = specs();
    EXPECT_EQ(start.appendSystemPrompt, std::nullopt);
    EXPECT_EQ(resume.appendSystemPrompt, std::nullopt);
}

TEST_F(SessionControllerSystemPromptTest, AChatInTheTrunkCheckoutIsToldOfTheSharedTrunk) {
    // The session now works in the trunk checkout itself instead of a worktree of its own, which
    // is what brings in the guidance.
    session.worktreePath = project.resolvedTrunkPath();
    ProjectSkerrow skerrow;
    skerrow.trunkBranch = "team/trunk";
    project.skerrow = skerrow;
    const auto [start, resume] = specs();
    // "main" comes from the project's default branch in SetUp, and "team/trunk" from the setting
    // made above.
    const std::string expected = SessionSystemPrompt::skerrowVersionControlGuidance("main", "team/trunk");
    EXPECT_EQ(start.appendSystemPrompt, expected);
    EXPECT_EQ(resume.appendSystemPrompt, expected);
}

TEST_F(SessionControllerSystemPromptTest, AWorkerIsBriefedOnlyWhenItsBackendOffersTheAskTool) {
    session.worktreePath = project.resolvedTrunkPath();
    const auto [start, resume] = specs(noAnswer);
    // No trunk branch is configured in this test, so the guidance names "morvane/trunk". The
    // guidance comes first and the worker briefing follows after one blank line.
    const std::string expected = SessionSystemPrompt::skerrowVersionControlGuidance("main", "morvane/trunk") +
                                 "\n\n" + std::string(OrchestrationMode::workerBriefing);
    EXPECT_EQ(start.appendSystemPrompt, expected);
    EXPECT_EQ(resume.appendSystemPrompt, expected);

    // A backend that serves none of the system's tools cannot take the worker's questions.
    services.reset();
    // The transcript's location depends on the session id, so a new id gives the second chat its
    // own file in the same temporary folder.
    session.id = SessionID("chat-2");
    // Leaving the trunk checkout removes the guidance too. With neither part left the result is no
    // value at all, not an empty string.
    session.worktreePath = "/srv/app/.morvane/worktrees/chat-1";
    const auto [unserved, unservedResume] = specs(noAnswer);
    EXPECT_EQ(unserved.appendSystemPrompt, std::nullopt);
}

} // namespace
} // namespace morvane
