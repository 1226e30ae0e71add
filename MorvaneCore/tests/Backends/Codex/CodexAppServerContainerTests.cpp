// The pinned Codex CLI in app-server mode in a real container (runc, the default agent image):
// it reaches the system's tools through the container's control bridge under the run's token,
// is offered host_exec behind the CLI's tool search, and a host command of its that hangs is
// settled through the Codex backend. The CLI's own question before each call to one of our tools
// is answered by the backend, so the user is asked once, by our gate.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "CodexCLITestSupport.h"
#include "Containers/ContainerStack.h"
#include "Containers/MountingContainerManager.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerBackend.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ResponsesAPIStandIn.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;

// The stand-in listens on the host's loopback, which the container does not share: a relay on
// each side carries the model's connections over a Unix socket in a folder both see. The
// container's end leaves once the CLI that started it is gone.
constexpr std::string_view codexContainerRelay = R"(import fs from 'node:fs';
import net from 'node:net';
const [mode, where, to] = process.argv.slice(2);
const join = (a, b) => { a.pipe(b); b.pipe(a); a.on('error', () => b.destroy()); b.on('error', () => a.destroy()); };
const server = net.createServer((c) => join(c, mode === 'tcp' ? net.connect(to) : net.connect(Number(to), '127.0.0.1')));
const parent = process.ppid;
server.listen(mode === 'tcp' ? { host: '127.0.0.1', port: Number(where) } : where, () => {
  if (mode === 'unix') fs.chmodSync(where, 0o777);
  console.log('ready');
});
if (mode === 'tcp') setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 200);
)";

// The item of the request's "input" with that type and call id, or null.
const JSONValue* codexContainerInputItem(const StandInRequest& request, std::string_view type,
                                         std::string_view callID) {
    // A body that is not JSON, an absent "input" and an "input" that is not an array all end as
    // null here, so callers assert on the pointer before using it.
    const JSONValue* input = request.json ? (*request.json)["input"] : nullptr;
    const JSONArray* items = input ? input->arrayValue() : nullptr;
    if (!items) return nullptr;
    for (const JSONValue& item : *items) {
        // Either member may be missing or not a string, so each pointer is checked before it is
        // read. The result points into the request itself, so the caller must keep the request
        // alive while using it.
        const JSONValue* itemType = item["type"];
        const JSONValue* itemCall = item["call_id"];
        if (itemType && itemType->stringValue() && *itemType->stringValue() == type && itemCall &&
            itemCall->stringValue() && *itemCall->stringValue() == callID)
            return &item;
    }
    return nullptr;
}

class CodexContainerRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path cli = pinnedCodexCLI();
        ASSERT_TRUE(fs::exists(cli)) << cli << " is missing: run `npm ci` in "
                                     << nodeTestDirectory().string();
        // The native binary comes from the platform's own npm package. The whole vendor folder is
        // kept because it is later mounted as one piece under the CLI's folder.
        const fs::path vendor = nodeTestDirectory() / "node_modules" / "@openai" / "codex-linux-x64" /
                                "vendor" / "x86_64-unknown-linux-musl";
        ASSERT_TRUE(fs::exists(vendor / "bin" / "codex"))
            << "run `npm ci` in " << nodeTestDirectory().string();
        ASSERT_FALSE(stack.layout.empty());
        letContainersPass(cliFolder.path);
        letContainersPass(project.path);
        // Left empty on the host. It gives the vendor mount, which lies inside the mount of
        // cliFolder, a directory to land on.
        fs::create_directories(cliFolder.path / "vendor");
        std::ofstream(cliFolder.path / "relay.mjs") << codexContainerRelay;
        const fs::path wires = project.path / "wires";
        fs::create_directories(wires);
        // The container's processes have other user ids on the host than the test has, so the
        // folder holding the socket must be open to everyone, just as the relay opens the socket
        // itself.
        fs::permissions(wires, fs::perms::all);
        apiSocket = (wires / "api.sock").string();
        const fs::path launcher = cliFolder.path / "codex";
        // Starts the container's relay in the background, waits until its ready file has content,
        // then becomes the CLI. Because of exec the CLI keeps the shell's process id, so it stays
        // the relay's parent and the relay notices its end. Sending the relay's output to a file
        // keeps "ready" out of the CLI's own stdout.
        std::ofstream(launcher) << "#!/bin/sh\n"
                                << "/usr/bin/node " << (cliFolder.path / "relay.mjs").string() << " tcp "
                                << standIn.port() << " " << apiSocket << " > \"$HOME/relay.ready\" &\n"
                                << "while [ ! -s \"$HOME/relay.ready\" ]; do sleep 0.05; done\n"
                                << "exec " << (cliFolder.path / "vendor" / "bin" / "codex").string()
                                << " \"$@\"\n";
        // The container's user is not the file's owner on the host, so the execute bits for group
        // and others matter. The relay script needs only read permission, since node takes it as
        // an argument.
        fs::permissions(launcher, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(cliFolder.path / "relay.mjs", fs::perms::owner_all | fs::perms::others_read);

        relay = ChildProcess::launch({.executable = "/usr/bin/node",
                                      .args = {(cliFolder.path / "relay.mjs").string(), "unix", apiSocket,
                                               std::to_string(standIn.port())},
                                      .cwd = project.path.string()},
                                     io.get_executor(), hostSettings);
        // The relay prints this only after it listens and has opened the socket's mode, so no
        // container can start before the socket is there to connect to.
        ASSERT_EQ(runBounded(io, relay->stdoutLines().next()), "ready");

        worktree = project.path / "wt";
        home = project.path / "home";
        fs::create_directories(worktree);
        // Comes before the chown below, which hands home over with whatever it holds by then. The
        // same holds for the repository that git creates in the worktree.
        cliEnvironment = standIn.cliEnvironment(home);
        shellOnHost("git -C " + worktree.string() + " init -q");
        // The container's root is the first id of the containers' range on the host.
        shellOnHost("chown -R 100000:100000 " + worktree.string() + " " + home.string());
        stack.makeEngine();
        // Paths are the same inside and outside except for vendor, which appears under cliFolder.
        // That is where the launcher looks for the real binary, so the launcher finds it in the
        // container though the host's folder is empty.
        manager = std::make_shared<MountingContainerManager>(
            stack.manager,
            std::vector<ContainerSpec::Mount>{{cliFolder.path.string(), cliFolder.path.string(), true},
                                              {vendor.string(), (cliFolder.path / "vendor").string(), true},
                                              {wires.string(), wires.string(), false},
                                              {home.string(), home.string(), false}});
        // The backend is given the launcher instead of the CLI, so starting the CLI also brings up
        // its relay.
        CodexAppServerBackend::Configuration configuration;
        configuration.executable = launcher.string();
        // A silent, idle host command counts as hung within a second.
        configuration.hostCommandStallConfig = {.sampleIntervalNanos = 100'000'000,
                                                .idleThresholdNanos = 300'000'000,
                                                .cpuFractionThreshold = 0.02,
                                                .ioByteThreshold = 65'536,
                                                .lowCPUSustainNanos = 300'000'000};
        backend = CodexAppServerBackend::create(io.get_executor(), configuration, host, approvals,
                                                stack.settings, conflicts, manager, registry);
    }

    // GoogleTest calls this even when an assertion in SetUp failed, hence the checks for null. The
    // backend goes first, while the relay and registry it worked with are still up, and each step
    // runs io to finish.
    void TearDown() override {
        if (backend) runBounded(io, backend->shutdown(), std::chrono::seconds(30));
        backend.reset();
        if (registry) runBounded(io, registry->stopAll(), std::chrono::seconds(10));
        if (relay) {
            // Only the container's end of the relay watches its parent. This one would keep
            // listening, so it is stopped and waited for here.
            relay->interruptThenKill(0);
            runBounded(io, relay->wait(), std::chrono::seconds(10));
        }
    }

    // Builds the run for one prompt. It starts from noTools() and switches on host execution
    // alone, and it leaves autoApprove off with an interactive policy so that the call has to be
    // answered by the test.
    RunSpec turn(std::string words) const {
        RunToolAccess tools = noTools();
        tools.allowHostExec = true;
        return RunSpec{.sessionID = SessionID("chat-codex-box"),
                       .worktree = worktree.string(),
                       .prompt = AgentInput::ofText(std::move(words)),
                       .model = std::string(ResponsesAPIStandIn::model),
                       .effort = std::nullopt,
                       .autoApprove = false,
                       .approvalPolicy = ApprovalPolicy::interactive(),
                       .sandbox = std::nullopt,
                       .container = ContainerStack::spec("morvane-codexbox-canary",
                                                         {{worktree.string(), worktree.string(), false}},
                                                         worktree.string(), 900, stack.controlSocket()),
                       .tools = std::move(tools),
                       .mcpConfigPath = std::nullopt,
                       .appendSystemPrompt = std::nullopt,
                       .extraEnv = cliEnvironment,
                       .extraArgs = {}};
    }

    ResponsesAPIStandIn standIn;
    // Both folders are declared before the stack, so they are removed only after the stack has
    // been destroyed.
    TempDir cliFolder{"morvane-cdxbox-cli"};
    TempDir project{"morvane-cdxbox"};
    ContainerStack stack;
    fs::path worktree, home;
    std::string apiSocket;
    std::map<std::string, std::string> cliEnvironment;
    asio::io_context io;
    InMemorySettingsStore hostSettings;
    ProcessHost host{io.get_executor(), hostSettings};
    std::shared_ptr<ChildProcess> relay;
    std::shared_ptr<ApprovalCoordinator> approvals = std::make_shared<ApprovalCoordinator>(io.get_executor());
    std::shared_ptr<ConflictCoordinator> conflicts = std::make_shared<ConflictCoordinator>(io.get_executor());
    std::shared_ptr<ApprovalServerRegistry> registry =
        std::make_shared<ApprovalServerRegistry>(io.get_executor());
    std::shared_ptr<MountingContainerManager> manager;
    std::shared_ptr<CodexAppServerBackend> backend;
};

// host_exec is among the tools the CLI finds; its call asks the user once, and once the command
// hangs, the hang note reaches the Codex run and the user's kill, given to the Codex backend,
// ends the command, whose reply reaches the model.
TEST_F(CodexContainerRunTest, TheCLIIsOfferedHostExecAndItsHungCommandIsKilledThroughTheBackend) {
    standIn.script(
        ResponsesTurn::toolSearch({.callID = "call_search", .query = "run a command on the host"}));
    standIn.script(ResponsesTurn::functionCall(
        {.callID = "call_exec",
         .name = "host_exec",
         .arguments =
             JSONValue::object({{"command", "sleep 600"}, {"reason", "the board is on the host's USB port"}}),
         .toolNamespace = "mcp__morvane"}));
    standIn.script(ResponsesTurn::text("The command was stopped."));

    // Counts every approval event, not just the first. Each is allowed, so a second question from
    // the CLI would show as a count of 2 rather than leave the run waiting.
    int asked = 0;
    bool resolved = false;
    std::optional<std::string> stallSeen;
    // The hook is a plain function and cannot await the backend, so its answers are spawned on the
    // same io that is running the drained run.
    auto hook = [&](const AgentEvent& event) {
        if (const auto* request = event.kind.payloadIf<kind::ApprovalRequested>()) {
            ++asked;
            asio::co_spawn(io, backend->respond(request->id, Decision::allow(), "tester"), asio::detached);
        }
        // A note without a resolution means the hang is still open. The flag makes sure the kill
        // is sent once, even if more notes about the hang follow.
        if (const auto* note = event.kind.payloadIf<kind::Note>();
            note && note->processStall && !note->processStall->resolution && !resolved) {
            resolved = true;
            stallSeen = note->processStall->id;
            asio::co_spawn(io, backend->resolveProcessStall(note->processStall->id, true), asio::detached);
        }
    };
    // The command sleeps for 600 seconds and the bound is 150, so the run can end in time only if
    // the command is cut short.
    const DrainedAgentRun run = runBounded(io, drainAgentRun(backend->start(turn("Flash the board.")), hook),
                                           std::chrono::seconds(150));
    ASSERT_FALSE(run.error) << run.errorText();

    const auto requests = standIn.responseRequests();
    // The first request carries the prompt, the second the search's output and the third the
    // command's reply. The size is asserted because the lookups below index into the list.
    ASSERT_EQ(requests.size(), 3u);
    const JSONValue* found = codexContainerInputItem(requests[1], "tool_search_output", "call_search");
    ASSERT_NE(found, nullptr) << "the CLI did not answer the tool search";
    // The needle includes the quotes, so a longer name that merely contains host_exec does not
    // match.
    EXPECT_NE(found->canonicalString().find("\"host_exec\""), std::string::npos)
        << "the search did not offer host_exec";
    EXPECT_EQ(asked, 1) << "host_exec asks the user through our gate; the CLI's own question does not";
    ASSERT_TRUE(stallSeen);
    const std::vector<NoteEvent> notes = run.notes();
    // The kill is reported back as a further note. A note whose resolution is still empty compares
    // unequal to "killed" and is passed over.
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const NoteEvent& note) {
        return note.processStall && note.processStall->resolution == "killed";
    }));
    const JSONValue* answer = codexContainerInputItem(requests[2], "function_call_output", "call_exec");
    ASSERT_NE(answer, nullptr) << "the command's reply did not reach the model";
    // A refused call would also produce an output for this id, so its text is checked as well as
    // its presence.
    EXPECT_EQ(answer->canonicalString().find("rejected"), std::string::npos) << answer->canonicalString();
    // Killing the command ends that one call; the model still gets its last turn and the run
    // completes normally.
    EXPECT_EQ(run.outcome(), RunFinished::Outcome::completed);
}

} // namespace
} // namespace morvane
