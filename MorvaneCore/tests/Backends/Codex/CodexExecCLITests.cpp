// The exec backend on the pinned Codex CLI (`codex exec --json`), answered by the loopback
// Responses API stand-in: what exec mode does with a file read, commands, a refused escalation
// (exec mode asks no one: it never waits for an approval) and a patch, and a follow-up that
// resumes the thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "CodexCLITestSupport.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/Codex/CodexExecBackend.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ResponsesAPIStandIn.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::vector<AgentEvent>> drainExecCLI(std::unique_ptr<AgentEventStream> stream) {
    std::vector<AgentEvent> out;
    for (;;) {
        std::optional<AgentEvent> event = co_await stream->next();
        if (!event) break;
        out.push_back(std::move(*event));
    }
    co_return out;
}

template <class Case> auto execPayloads(const std::vector<AgentEvent>& events) {
    std::vector<const decltype(Case::payload)*> out;
    for (const auto& e : events)
        if (const auto* p = e.kind.payloadIf<Case>()) out.push_back(p);
    return out;
}

class CodexExecCLITest : public ::testing::Test {
protected:
    void SetUp() override {
        CodexCLIWorkspace workspace;
        ASSERT_NO_FATAL_FAILURE(prepareCodexCLIWorkspace("morvane-codex-exec-cli", io, settings, workspace));
        folder = workspace.folder;
        home = workspace.home;
        repo = workspace.repo;
        // Resumed runs carry no variables of their own, so the stand-in's reach every run this way.
        for (const auto& [name, value] : standIn.cliEnvironment(home))
            environment.set(name, value);
        Exec::Configuration configuration;
        configuration.executable = workspace.cli.string();
        // With MORVANE_RECORD_CODEX_FIXTURES naming a folder, every line the CLI writes is also
        // kept there as exec-<test>.jsonl (the fixtures of the decoding bench).
        if (const char* into = ::getenv("MORVANE_RECORD_CODEX_FIXTURES")) {
            const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            const fs::path wrapper = folder / "codex-recording";
            std::ofstream(wrapper) << "#!/bin/sh\n\"" << workspace.cli.string() << "\" \"$@\" | tee -a \""
                                   << (fs::path(into) / ("exec-" + name + ".jsonl")).string() << "\"\n";
            fs::permissions(wrapper, fs::perms::owner_all);
            configuration.executable = wrapper.string();
        }
        backend = Exec::create(io.get_executor(), configuration, host, approvals, nullptr, nullptr, nullptr,
                               settings);
    }
    void TearDown() override {
        if (backend) runBounded(io, backend->shutdown(), std::chrono::seconds(20));
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    RunSpec turn(std::string text) {
        RunSpec run{.sessionID = SessionID("chat-exec-cli"),
                    .worktree = repo.string(),
                    .prompt = AgentInput::ofText(std::move(text)),
                    .model = std::string(ResponsesAPIStandIn::model),
                    .effort = std::nullopt,
                    .autoApprove = false,
                    .approvalPolicy = ApprovalPolicy::interactive(),
                    .sandbox = std::nullopt,
                    .container = std::nullopt,
                    .tools = {},
                    .mcpConfigPath = std::nullopt,
                    .appendSystemPrompt = std::nullopt,
                    .extraEnv = {},
                    .extraArgs = {}};
        return run;
    }
    std::vector<AgentEvent> run(std::unique_ptr<AgentEventStream> stream) {
        return runBounded(io, drainExecCLI(std::move(stream)), std::chrono::seconds(90));
    }
    static RunFinished::Outcome outcomeOf(const std::vector<AgentEvent>& events) {
        auto finished = execPayloads<kind::RunFinished>(events);
        return finished.size() == 1 ? finished.front()->outcome : RunFinished::Outcome::maxTurns;
    }

    using Exec = CodexExecBackend;
    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
    ResponsesAPIStandIn standIn;
    gittest::ScopedEnvironment environment;
    std::shared_ptr<Exec> backend;
    fs::path folder, home, repo;
};

TEST_F(CodexExecCLITest, ReadsAFileRunsACommandAndResumesTheThread) {
    std::ofstream(repo / "notes.txt") << "seven apples\n";
    standIn.script(ResponsesTurn::execCommand({.callID = "call_read", .command = "cat notes.txt"}));
    standIn.script(ResponsesTurn::text("The notes say seven apples."));
    standIn.script(ResponsesTurn::text("Still seven."));

    // A turn that reads as an option, and is longer than one argument may be, still reaches the
    // model whole.
    const std::string prompt = "--what-do-the-notes-say " + std::string(150 * 1024, 'n');
    const auto first = run(backend->start(turn(prompt)));
    EXPECT_EQ(outcomeOf(first), RunFinished::Outcome::completed);
    const auto sessions = execPayloads<kind::SessionStarted>(first);
    ASSERT_EQ(sessions.size(), 1u);
    const std::string thread = sessions.front()->backendSessionID;
    EXPECT_FALSE(thread.empty());
    const auto calls = execPayloads<kind::ToolCallStarted>(first);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front()->name, "Bash");
    const auto results = execPayloads<kind::ToolResult>(first);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results.front()->isError);
    ASSERT_NE(results.front()->content.stringValue(), nullptr);
    EXPECT_NE(results.front()->content.stringValue()->find("seven apples"), std::string::npos);
    const auto texts = execPayloads<kind::AssistantText>(first);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts.front()->text, "The notes say seven apples.");
    EXPECT_EQ(execPayloads<kind::Usage>(first).size(), 1u);
    auto requests = standIn.responseRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(std::string(150 * 1024, 'n')), std::string::npos);

    RunSpec follow = turn("And now?");
    ResumeSpec resume{.sessionID = follow.sessionID,
                      .backendSessionID = runBounded(io, backend->backendSessionID()).value_or(""),
                      .worktree = follow.worktree,
                      .prompt = follow.prompt,
                      .model = follow.model,
                      .effort = std::nullopt,
                      .autoApprove = false,
                      .fork = false,
                      .container = std::nullopt,
                      .tools = {},
                      .appendSystemPrompt = std::nullopt};
    EXPECT_EQ(resume.backendSessionID, thread);
    const auto second = run(backend->resume(resume));
    EXPECT_EQ(outcomeOf(second), RunFinished::Outcome::completed);
    requests = standIn.responseRequests();
    ASSERT_EQ(requests.size(), 3u);
    // The thread went on: the earlier answer is in the model's input.
    EXPECT_NE(requests[2].body.find("The notes say seven apples."), std::string::npos);
}

// Exec mode has no one to ask: an escalation the model requests is refused by the CLI itself
// (the policy is "never"), no approval reaches the chat, and the command does not run outside
// the sandbox; a patch inside the workspace applies and is reported as a file change.
TEST_F(CodexExecCLITest, APatchIsAFileChangeAndAnEscalationIsRefusedWithoutAsking) {
    standIn.script(ResponsesTurn::execCommand({.callID = "call_escalate",
                                               .command = "echo hi > escalated.txt",
                                               .escalated = true,
                                               .justification = "Write escalated.txt?"}));
    standIn.script(ResponsesTurn::applyPatch(
        {.callID = "call_patch",
         .patch = "*** Begin Patch\n*** Add File: hello.txt\n+hello\n*** End Patch\n"}));
    standIn.script(ResponsesTurn::text("Added hello.txt."));

    const auto events = run(backend->start(turn("Add hello.txt")));
    EXPECT_EQ(outcomeOf(events), RunFinished::Outcome::completed);
    EXPECT_TRUE(execPayloads<kind::ApprovalRequested>(events).empty());
    EXPECT_FALSE(fs::exists(repo / "escalated.txt"));
    const auto changes = execPayloads<kind::FileChange>(events);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.front()->path, (repo / "hello.txt").string());
    EXPECT_EQ(changes.front()->kind, FileChange::ChangeKind::add);
    std::ifstream added(repo / "hello.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(added)), {}), "hello\n");
    // The refusal went back to the model as the call's output.
    const auto requests = standIn.responseRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].body.find("call_escalate"), std::string::npos);
}

} // namespace
} // namespace morvane
