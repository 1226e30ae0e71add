// The scripted ACP agent in a real container (runc, the default agent image): it reaches the
// system's tools through the container's control bridge under the run's token, is offered
// host_exec, and a host command of its that hangs is settled through the ACP backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "../BackendTestSupport.h"
#include "../DrainedAgentRun.h"
#include "Containers/ContainerStack.h"
#include "Containers/MountingContainerManager.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Backends/ACP/ACPBackend.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;

// Fixture for one container run. SetUp lays out the folders and builds the backend, turn()
// describes the run, and TearDown stops what could still be working. The mounts use the same path
// inside the container as on the host, apart from the SDK's, so a path built here can be given to
// the agent unchanged.
class ACPContainerRunTest : public ::testing::Test {
protected:
    // A failed ASSERT returns from here at once, leaving backend null. TearDown still runs after
    // that, which is why it tests the pointer first.
    void SetUp() override {
        const fs::path sdk = nodeTestDirectory() / "node_modules" / "@agentclientprotocol" / "sdk";
        ASSERT_TRUE(fs::exists(sdk)) << "run `npm ci` in " << nodeTestDirectory().string();
        ASSERT_FALSE(stack.layout.empty());
        letContainersPass(agentFolder.path);
        letContainersPass(project.path);
        // Node looks for packages in a node_modules folder beside the script, then in the folders
        // above it. The copy therefore sits next to the folder where the SDK gets mounted, not in
        // the source tree.
        fs::copy_file(nodeTestDirectory() / "acp-agent.mjs", agentFolder.path / "acp-agent.mjs");
        // Stays empty on the host. The second mount below puts the installed packages here, inside
        // the first mount, so the folder has to exist beforehand.
        fs::create_directories(agentFolder.path / "node_modules");
        worktree = project.path / "wt";
        // Must exist before the chown below, which changes the owner of this one folder and would
        // fail on a missing path.
        fs::create_directories(worktree);
        // The container's root is the first id of the containers' range on the host.
        shellOnHost("chown 100000:100000 " + worktree.string());
        stack.makeEngine();
        // Runc makes mount points only in folders the image has, so the scripted agent and the
        // protocol's SDK both go under a temporary folder.
        manager = std::make_shared<MountingContainerManager>(
            stack.manager,
            std::vector<ContainerSpec::Mount>{{agentFolder.path.string(), agentFolder.path.string(), true},
                                              {(nodeTestDirectory() / "node_modules").string(),
                                               (agentFolder.path / "node_modules").string(), true}});
        // The executable is node's path inside the container, while the script's path comes from
        // the host and holds in both places because agentFolder is mounted at its own path.
        ACPBackend::Configuration configuration(
            ACPAgent{.backend = BackendID::grok,
                     .displayName = "Scripted",
                     .executable = "/usr/bin/node",
                     .launchArgs = {(agentFolder.path / "acp-agent.mjs").string()},
                     .sku = "scripted",
                     .containerHomeDirs = {},
                     .authEnvVars = {},
                     .credentialFile = std::nullopt,
                     .authenticationIsManagedByAgent = true,
                     .supportsContainerizedRuns = true});
        // A silent, idle host command counts as hung within a second.
        configuration.hostCommandStallConfig = {.sampleIntervalNanos = 100'000'000,
                                                .idleThresholdNanos = 300'000'000,
                                                .cpuFractionThreshold = 0.02,
                                                .ioByteThreshold = 65'536,
                                                .lowCPUSustainNanos = 300'000'000};
        // Gets the wrapping manager rather than stack.manager, since the agent's script and SDK
        // are added to a container only through the wrapper.
        backend = ACPBackend::create(io.get_executor(), configuration, host, approvals, conflicts, manager,
                                     nullptr, registry, stack.settings);
    }

    // The backend goes first, because it was given the registry and may still use it while
    // shutting down. Both calls are coroutines that progress only while io runs, so runBounded
    // drives them, with a limit that keeps a stuck shutdown from hanging the test.
    void TearDown() override {
        if (backend) runBounded(io, backend->shutdown(), std::chrono::seconds(30));
        backend.reset();
        if (registry) runBounded(io, registry->stopAll(), std::chrono::seconds(10));
    }

    // Host execution is the one permission added to noTools(). With autoApprove false and an
    // interactive policy, the call comes up as an approval event that the test's hook must answer.
    RunSpec turn(std::string words) const {
        AgentInput input;
        input.parts.push_back(AgentInput::Part::text(std::move(words)));
        RunToolAccess tools = noTools();
        tools.allowHostExec = true;
        return RunSpec{.sessionID = SessionID("chat-box"),
                       .worktree = worktree.string(),
                       .prompt = std::move(input),
                       .model = std::nullopt,
                       .effort = std::nullopt,
                       .autoApprove = false,
                       .approvalPolicy = ApprovalPolicy::interactive(),
                       .sandbox = std::nullopt,
                       .container = ContainerStack::spec("morvane-acpbox-canary",
                                                         {{worktree.string(), worktree.string(), false}},
                                                         worktree.string(), 900, stack.controlSocket()),
                       .tools = std::move(tools),
                       .mcpConfigPath = std::nullopt,
                       .appendSystemPrompt = std::nullopt,
                       .extraEnv = {},
                       .extraArgs = {}};
    }

    TempDir agentFolder{"morvane-acpbox-agent"};
    TempDir project{"morvane-acpbox"};
    ContainerStack stack;
    fs::path worktree;
    // Declared before the host, coordinators and registry, whose initialisers take its executor.
    // Members are destroyed in reverse order, so io also outlives them; moving it further down
    // would break both.
    asio::io_context io;
    InMemorySettingsStore hostSettings;
    ProcessHost host{io.get_executor(), hostSettings};
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
    std::shared_ptr<ConflictCoordinator> conflicts = std::make_shared<ConflictCoordinator>(io.get_executor());
    std::shared_ptr<ApprovalServerRegistry> registry =
        std::make_shared<ApprovalServerRegistry>(io.get_executor());
    std::shared_ptr<MountingContainerManager> manager;
    std::shared_ptr<ACPBackend> backend;
};

// host_exec is among the tools the containerised agent sees; its call asks the user, and once
// the command hangs, the hang note reaches the ACP run and the user's kill, given to the ACP
// backend, ends the command, whose reply the agent then gets.
TEST_F(ACPContainerRunTest, TheAgentIsOfferedHostExecAndItsHungCommandIsKilledThroughTheBackend) {
    int asked = 0;
    bool resolved = false;
    std::optional<std::string> stallSeen;
    // Called for the run's events as they are drained. It is a plain function and cannot co_await,
    // so its answers are spawned on io and proceed while the run goes on.
    auto hook = [&](const AgentEvent& event) {
        if (const auto* request = event.kind.payloadIf<kind::ApprovalRequested>()) {
            ++asked;
            asio::co_spawn(io, backend->respond(request->id, Decision::allow(), "tester"), asio::detached);
        }
        // A stall note without a resolution reports a command that still hangs; one with a
        // resolution reports how it ended. The flag limits the test to a single kill even if the
        // open stall is announced again.
        if (const auto* note = event.kind.payloadIf<kind::Note>();
            note && note->processStall && !note->processStall->resolution && !resolved) {
            resolved = true;
            stallSeen = note->processStall->id;
            asio::co_spawn(io, backend->resolveProcessStall(note->processStall->id, true), asio::detached);
        }
    };
    // The command would sleep for 600 seconds but the run may take only 120, so it cannot finish
    // in time by waiting the command out. It has to be ended through the stall.
    const DrainedAgentRun run = runBounded(
        io, drainAgentRun(backend->start(turn("hostexec sleep 600")), hook), std::chrono::seconds(120));
    ASSERT_FALSE(run.error) << run.errorText();
    const std::string said = run.said();
    ASSERT_TRUE(said.starts_with("hostexec yes tools=")) << said;
    // Cuts out the tool list alone, so that host_exec appearing in the reply cannot satisfy the
    // check. For "hostexec yes tools=a,host_exec reply=x", "tools=" is at 13 and " reply=" at 30,
    // so 17 characters are taken: "tools=a,host_exec".
    const std::string names = said.substr(said.find("tools="), said.find(" reply=") - said.find("tools="));
    EXPECT_NE(names.find("host_exec"), std::string::npos) << names;
    EXPECT_EQ(asked, 1) << "host_exec asks the user; our own tool's permission request does not";
    ASSERT_TRUE(stallSeen) << said;
    const std::vector<NoteEvent> notes = run.notes();
    // The kill is confirmed by a later note that carries the resolution, not merely by the request
    // having been sent.
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const NoteEvent& note) {
        return note.processStall && note.processStall->resolution == "killed";
    })) << said;
    // Killing the host command ends only that command. The agent gets its reply and finishes the
    // turn, so the run counts as completed, not interrupted.
    EXPECT_EQ(run.outcome(), RunFinished::Outcome::completed);
}

} // namespace
} // namespace morvane
