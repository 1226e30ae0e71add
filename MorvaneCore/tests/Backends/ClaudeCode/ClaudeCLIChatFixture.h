#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "ClaudeCLITestSupport.h"
#include "MessagesAPIStandIn.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Support/SourceTree.h"

namespace morvane::testing {

// The CLI's variables for the stand-in, in the engine's own environment for the test's length:
// the runs the controller builds carry no variables of their own. The API key, which children
// never inherit, comes from the CLI's settings instead.
class StandInEnvironment {
public:
    StandInEnvironment(const MessagesAPIStandIn& standIn, const std::filesystem::path& home) {
        std::filesystem::create_directories(home / ".claude");
        std::ofstream(home / ".claude" / "settings.json")
            << R"({"apiKeyHelper": "echo )" << MessagesAPIStandIn::dummyAPIKey << R"("})";
        auto variables = standIn.cliEnvironment(home);
        variables.erase("ANTHROPIC_API_KEY");
        for (const auto& [name, value] : variables)
            environment_.set(name, value);
    }

private:
    gittest::ScopedEnvironment environment_;
};

// What a test of whole chats on the real Claude Code CLI needs around it: the pinned CLI, a
// workspace with its own HOME and repository, the stand-in API with the CLI pointed at it, an
// approval server and coordinator, and a metadata store on disk. Derived fixtures stop what
// they started, then call this TearDown.
class ClaudeCLIChatFixture : public ::testing::Test {
protected:
    explicit ClaudeCLIChatFixture(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        cli = pinnedClaudeCLI();
        ASSERT_TRUE(std::filesystem::exists(cli))
            << cli << " is missing: run `npm ci` in " << nodeTestDirectory().string();
        const CLIWorkspace workspace = makeCLIWorkspace(prefix_);
        folder = workspace.folder;
        home = workspace.home;
        repo = workspace.repo;
        environment = std::make_unique<StandInEnvironment>(standIn, home);
        server = MCPApprovalServer::create(io.get_executor(), std::chrono::seconds(15));
        approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
        database = SQLiteMetadataStore::open((folder / "metadata.sqlite").string());
    }

    void TearDown() override {
        // SetUp may have stopped before the server existed (the pinned CLI missing, say).
        if (server) runBounded(io, server->stop(), std::chrono::seconds(10));
        environment.reset();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    boost::asio::io_context io;
    boost::asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    ProcessHost host{io.get_executor(), settings};
    // A conversational chat's controller on the pinned CLI, with this fixture's process host,
    // approval server and coordinator, settings and metadata store; no worktree manager.
    std::shared_ptr<SessionController> makeCLIController(Session session,
                                                         std::shared_ptr<TranscriptWriter> writer,
                                                         std::vector<AgentEvent> history = {}) {
        auto configuration = ClaudeCodeConfiguration::application();
        configuration.executable = cli.string();
        auto backend = ClaudeCodeBackend::create(io.get_executor(), configuration, host, server, approvals,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, settings);
        SessionController::Arguments arguments{.session = std::move(session),
                                               .backend = backend,
                                               .transcript = std::move(writer),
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
                                               .initialHistory = std::move(history),
                                               .now = [] { return Date::now(); }};
        return SessionController::create(io.get_executor(), blocking.get_executor(), settings,
                                         std::move(arguments));
    }

    MessagesAPIStandIn standIn;
    std::unique_ptr<StandInEnvironment> environment;
    std::shared_ptr<MCPApprovalServer> server;
    std::shared_ptr<ApprovalCoordinator> approvals;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::filesystem::path cli, folder, home, repo;

private:
    std::string prefix_;
};

} // namespace morvane::testing
