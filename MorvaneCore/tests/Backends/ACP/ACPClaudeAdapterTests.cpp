#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "../ClaudeCode/ClaudeCLITestSupport.h"
#include "../ClaudeCode/MessagesAPIStandIn.h"
#include "../DrainedAgentRun.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Backends/ACP/ACPBackend.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/SourceTree.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The published ACP adapter of the Claude Code agent, as the user's generic ACP tool, against
// the Messages API stand-in. As root it refuses to start while IS_SANDBOX is set, so the command
// line the user would configure clears it.
class ACPClaudeAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        adapter = nodeTestDirectory() / "node_modules" / "@zed-industries" / "claude-code-acp" / "dist" /
                  "index.js";
        // A failed assertion leaves SetUp at once, with no backend made and folder still empty.
        // The test body is then skipped, but TearDown still runs and has to cope with that state.
        ASSERT_TRUE(fs::exists(adapter)) << "run `npm ci` in " << nodeTestDirectory().string();
        const CLIWorkspace workspace = makeCLIWorkspace("morvane-acp-claude");
        folder = workspace.folder;
        repo = workspace.repo;
        home = workspace.home;
        // The executable is env rather than Node, so that its -u option can remove the variable
        // before the adapter starts.
        settings.set(ACPAgent::genericExecutableDefaultsKey, std::string("/usr/bin/env"));
        // The arguments are one string, as a user would type them, so the quotes keep a path
        // containing spaces in one piece.
        settings.set(ACPAgent::genericArgumentsDefaultsKey,
                     "-u IS_SANDBOX '" + nodeExecutable() + "' '" + adapter.string() + "'");
        // This has to follow the two settings above, since the generic agent entry is built from
        // them here.
        backend =
            ACPBackend::create(io.get_executor(), ACPBackend::Configuration(ACPAgent::generic(settings, {})),
                               host, approvals, conflicts, nullptr, nullptr, registry, settings);
    }

    void TearDown() override {
        // Shutdown is a coroutine and needs io to run it, so it is driven to its end here, for at
        // most twenty seconds, before the backend is released and its files go.
        if (backend) runBounded(io, backend->shutdown(), std::chrono::seconds(20));
        backend.reset();
        // With an error code, a folder that cannot be removed does not throw and fail a test that
        // has otherwise passed.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    RunSpec turn(std::string words) const {
        AgentInput input;
        input.parts.push_back(AgentInput::Part::text(std::move(words)));
        return RunSpec{.sessionID = SessionID("chat-claude"),
                       .worktree = repo.string(),
                       .prompt = std::move(input),
                       .model = std::nullopt,
                       .effort = std::nullopt,
                       .autoApprove = false,
                       .approvalPolicy = ApprovalPolicy::interactive(),
                       .sandbox = std::nullopt,
                       .container = std::nullopt,
                       .tools = {},
                       .mcpConfigPath = std::nullopt,
                       .appendSystemPrompt = std::nullopt,
                       .extraEnv = standIn.cliEnvironment(home),
                       .extraArgs = {}};
    }

    DrainedAgentRun run(RunSpec spec, std::optional<Decision> answer = std::nullopt) {
        // The hook is a plain function and cannot await the reply, so it spawns it on the
        // io_context that is draining the run. Without an answer it ignores requests, which suits
        // turns that ask for nothing.
        auto hook = [this, answer](const AgentEvent& event) {
            if (const auto* request = event.kind.payloadIf<kind::ApprovalRequested>(); request && answer)
                asio::co_spawn(io, backend->respond(request->id, *answer, "tester"), asio::detached);
        };
        return runBounded(io, drainAgentRun(backend->start(std::move(spec)), hook),
                          std::chrono::seconds(120));
    }

    MessagesAPIStandIn standIn;
    // The host, the coordinators and the registry take this context's executor, so it is declared
    // before them; members are destroyed in reverse order, and the context therefore outlives
    // them.
    asio::io_context io;
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
    std::shared_ptr<ConflictCoordinator> conflicts = std::make_shared<ConflictCoordinator>(io.get_executor());
    std::shared_ptr<ApprovalServerRegistry> registry =
        std::make_shared<ApprovalServerRegistry>(io.get_executor());
    std::shared_ptr<ACPBackend> backend;
    fs::path adapter, folder, repo, home;
};

TEST_F(ACPClaudeAdapter, ATextTurnAndACommandAllowedThenRefused) {
    // The agent's SDK also asks a small model about the files changed around the turn; those
    // side requests take the main script, each conversation its own.
    for (int i = 0; i < 6; ++i)
        standIn.script(StandInTurn::text("No changes."));
    standIn.scriptFor("say hello", StandInTurn::text("Hello from the stand-in."));
    const DrainedAgentRun hello = run(turn("say hello"));
    ASSERT_FALSE(hello.error);
    EXPECT_NE(hello.said().find("Hello from the stand-in."), std::string::npos) << hello.said();
    EXPECT_EQ(hello.outcome(), RunFinished::Outcome::completed);

    // Both passes share one workspace, so each uses its own file name; otherwise the file made by
    // the allowed command would still be there when the refused one is checked.
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "allowed" : "refused");
        const std::string made = allowed ? "allowed.txt" : "refused.txt";
        standIn.scriptFor(
            "make " + made,
            StandInTurn::toolUse("", StandInToolUse{"toolu_" + std::string(allowed ? "a" : "r"), "Bash",
                                                    JSONValue::object({{"command", "touch " + made},
                                                                       {"description", "Make a file"}})}));
        // This second reply under the same words serves the request the agent makes after the tool
        // call has been allowed or refused, so it has to be queued after the tool use.
        standIn.scriptFor("make " + made, StandInTurn::text("Done."));
        const DrainedAgentRun command =
            run(turn("make " + made), allowed ? Decision::allow() : Decision::deny("not that"));
        ASSERT_FALSE(command.error);
        const auto asked = command.asked();
        // An assertion rather than an expectation, because calling front() on an empty list is
        // undefined.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked.front()->toolName, "Bash");
        EXPECT_NE(asked.front()->title.find("touch " + made), std::string::npos) << asked.front()->title;
        // The file on disk shows whether the command really ran: allowed.txt must exist and
        // refused.txt must not.
        EXPECT_EQ(fs::exists(repo / made), allowed);
        // Refusing one command does not interrupt the turn; the agent still gives its final reply
        // and the run completes.
        EXPECT_EQ(command.outcome(), RunFinished::Outcome::completed);
    }
}

} // namespace
} // namespace morvane
