// `/bin/echo hi` in an agent container, from the request to its output: as the agent asks for it
// (tools/call of linux_container exec on the run's approval server, one keep-alive loopback
// connection) against the container manager's exec of the same command with its output drained.
// Goal: the tool within 1.5x (`ratio`); `ratio_same_argv` sets it against the manager's exec of
// the agent shell's argument vector that the tool runs. Needs root, runc and the default agent image
// (`tools/dev image`).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "EnvironmentBenchSupport.h"
#include "MCPBenchClient.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Containers/LinuxContainerEngine.h"
#include "MorvaneCore/Containers/LinuxContainerManager.h"
#include "MorvaneCore/Containers/OCILayoutImageStore.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "ProcessBenchSupport.h"

using namespace morvane;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A folder under /tmp that lives exactly as long as the object. Each use is a local declared
// before the thread pool, so on every return the pool is destroyed, and its threads joined, before
// the folders go.
struct Scratch {
    fs::path path;
    explicit Scratch(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        // mkdtemp replaces the six X characters inside the string's own buffer, so afterwards the
        // pattern is the real path; "mvb" becomes /tmp/mvb- and six characters.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
        path = pattern;
        // mkdtemp creates the folder with mode 0700. This makes it 0711: other users can pass
        // through to a path they know, but cannot list the folder.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    ~Scratch() {
        std::error_code ec;
        // The overload with an error code does not report failures by throwing, which in a
        // destructor would end the program; a folder that cannot be removed stays behind.
        fs::remove_all(path, ec);
    }
};

// Runs the coroutine on the pool and blocks the calling thread for its result. An exception thrown
// in the coroutine comes out of get(). The timeout only stops the waiting: the coroutine is not
// cancelled and may still be running. Call it from outside the pool, as a pool thread would be
// blocked here.
template <class T> T await(asio::thread_pool& pool, asio::awaitable<T> work) {
    auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        throw std::runtime_error("the operation did not complete within two minutes");
    return future.get();
}

// Takes ownership of the stream, so it lives in the coroutine's frame until the loop ends on an
// empty event or an exception.
asio::awaitable<void> readEvents(std::unique_ptr<AgentEventStream> stream) {
    try {
        for (;;) {
            std::optional<AgentEvent> event = co_await stream->next();
            if (!event) break;
        }
    } catch (...) {
        // The run's own end is what the benchmark waits for; how its stream ended is not timed.
    }
}

// All parameters are values: the frame then owns what it uses, even when await has given up and
// its caller has moved on.
asio::awaitable<int> echoThroughManager(std::shared_ptr<LinuxContainerManager> manager, std::string name,
                                        std::vector<std::string> argv) {
    std::map<std::string, std::string> env;
    std::string workdir = "/";
    auto p = co_await manager->exec(std::move(name), std::move(workdir), std::move(env), std::move(argv),
                                    std::nullopt, std::nullopt);
    co_return co_await bench::drainAndWait(p);
}

// The arguments are pasted in as JSON text, neither quoted nor escaped, so they must be one
// complete object. An id of 3 gives "id":3, a number.
std::string toolsCall(std::int64_t id, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"linux_container","arguments":)" + arguments + "}}";
}

void BM_AgentContainerExecAgainstManagerExec(benchmark::State& state) {
    const fs::path layout = bench::defaultImageLayout();
    if (::geteuid() != 0 || layout.empty()) {
        state.SkipWithError("needs root and the default agent image (tools/dev image)");
        return;
    }
    Scratch storage("morvane-bench-act");
    Scratch stateDir("mvb");
    Scratch work("morvane-bench-acw");
    Scratch runtimeDir("mvr");
    // Set before the pool starts its threads, so none of them can read the environment while it
    // changes.
    const bench::ScopedEnvironment runtimeEnvironment{{"XDG_RUNTIME_DIR", runtimeDir.path.string()}};
    asio::thread_pool pool{4};
    InMemorySettingsStore settings;
    settings.set(ContainerServiceSettings::autoCheckImageUpdatesKey, false);
    auto runtime = std::make_shared<RuncContainerRuntime>(
        RuncContainerRuntime::Options{.stateDirectory = stateDir.path});
    auto images = std::make_shared<OCILayoutImageStore>(
        OCILayoutImageStore::Options{.root = (storage.path / "imagestore").string(),
                                     .sourceLayouts = {layout.string()},
                                     .http = HTTPSClient::create(pool.get_executor()),
                                     .blocking = pool.get_executor()});
    auto engine = LinuxContainerEngine::create(
        pool.get_executor(),
        {.storageRoot = storage.path / "containers", .environment = std::map<std::string, std::string>{}},
        runtime, images, settings);
    auto manager = LinuxContainerManager::create(pool.get_executor(), engine, settings);

    // A chat on the host whose CLI keeps its tool configuration and waits.
    fs::create_directories(work.path / "wt");
    const fs::path kept = work.path / "mcp.json";
    const fs::path script = work.path / "cli.sh";
    // The script walks its arguments one at a time. At --mcp-config it copies the file named by
    // the next argument to mcp.json.part and then renames it. The rename is atomic, so the loop
    // below, which polls for mcp.json, never sees a half-written file. The final exec turns the
    // shell into a sleep, which keeps the run alive while the calls are timed.
    std::ofstream(script)
        << "#!/bin/sh\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = --mcp-config ]; then cp \"$2\" '"
        << kept.string() << ".part' && mv '" << kept.string() << ".part' '" << kept.string()
        << "'; fi\n  shift\ndone\nexec sleep 600\n";
    fs::permissions(script, fs::perms::owner_all);
    ProcessHost host(pool.get_executor(), settings);
    auto server = MCPApprovalServer::create(pool.get_executor(), std::chrono::seconds(15));
    auto approvals = std::make_shared<ApprovalCoordinator>(pool.get_executor());
    auto configuration = ClaudeCodeConfiguration::application();
    configuration.executable = script.string();
    configuration.captureDirectory = work.path / "capture";
    auto backend = ClaudeCodeBackend::create(pool.get_executor(), configuration, host, server, approvals,
                                             manager, nullptr, nullptr, nullptr, nullptr, settings);
    RunToolAccess tools{};
    tools.allowAgentContainers = true;
    // Adding the process id to 100000000000 always gives the twelve digits a UUID's last group
    // needs: process 4321 gives 100000004321. The first group, beac0000, appears again in the
    // container's name below.
    RunSpec run{.sessionID =
                    SessionID("beac0000-0000-4000-8000-" + std::to_string(100000000000 + ::getpid())),
                .worktree = (work.path / "wt").string(),
                .prompt = AgentInput::ofText("bench"),
                .model = std::nullopt,
                .effort = std::nullopt,
                .autoApprove = false,
                .approvalPolicy = ApprovalPolicy::interactive(),
                .sandbox = std::nullopt,
                .container = std::nullopt,
                .tools = tools,
                .mcpConfigPath = std::nullopt,
                .appendSystemPrompt = std::nullopt,
                .extraEnv = {},
                .extraArgs = {}};
    // The run is started on this thread, then its events are drained on the pool. Nothing waits
    // for the reader, as the spawn is detached.
    asio::co_spawn(pool, readEvents(backend->start(std::move(run))), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(kept)) {
        if (std::chrono::steady_clock::now() > deadline) {
            state.SkipWithError("the chat's CLI never started");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(kept);
    const JSONValue config = JSONValue::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    // These pointers lead into config, which must outlive them. Each lookup is dereferenced
    // directly, so the configuration has to hold mcpServers, morvane, its url and its
    // Authorization header.
    const JSONValue* morvane = (*config["mcpServers"])["morvane"];
    const std::string url = *(*morvane)["url"]->stringValue();
    const std::vector<std::string> headers{"Accept: application/json",
                                           "Authorization: " +
                                               *(*(*morvane)["headers"])["Authorization"]->stringValue()};
    // The port is what follows the last colon. For a URL ending in :41234/mcp, stoi gets
    // "41234/mcp" and stops at the slash.
    bench::LoopbackHTTPClient client(std::uint16_t(std::stoi(url.substr(url.rfind(':') + 1))));

    std::int64_t id = 0;
    const JSONValue created = JSONValue::parse(
        client.post("/mcp", headers, toolsCall(++id, R"({"op":"create","name":"bench"})")).body);
    // Has to match the container that the create call above makes: it repeats the first eight
    // characters of the session id and the requested name, bench. Change either and this must
    // follow, since both the tool and the manager address the container by it.
    const std::string name = "morvane-scr-beac0000-bench-canary";
    const std::string exec = R"({"op":"exec","name":")" + name + R"(","command":"/bin/echo hi"})";
    // The first of each warms the caches.
    client.post("/mcp", headers, toolsCall(++id, exec));
    const std::vector<std::string> bare{"/bin/echo", "hi"};
    const std::vector<std::string> shell = CommandInterceptor::agentShellArgv("/bin/echo hi", settings);
    await(pool, echoThroughManager(manager, name, bare));
    await(pool, echoThroughManager(manager, name, shell));

    double tool = 0, direct = 0, throughShell = 0;
    std::int64_t n = 0;
    bool answered = true;
    // Each pass times the three ways one after another, so a slow spell of the machine touches all
    // of them.
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const bench::HTTPReply reply = client.post("/mcp", headers, toolsCall(++id, exec));
        tool += bench::millisSince(t0);
        // The tool's result is JSON text inside a JSON string, so in the raw body its quotes carry
        // a backslash and its newline shows as two backslashes and an n. One reply without the
        // expected output leaves the flag false for good. The search runs after the clock is read.
        answered = answered && reply.body.find(R"(\"stdout\":\"hi\\n\")") != std::string::npos;
        t0 = std::chrono::steady_clock::now();
        // Includes the hand-over to the pool and the wake-up of this thread, as well as the exec
        // and its drain.
        benchmark::DoNotOptimize(await(pool, echoThroughManager(manager, name, bare)));
        direct += bench::millisSince(t0);
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(await(pool, echoThroughManager(manager, name, shell)));
        throughShell += bench::millisSince(t0);
        ++n;
    }
    if (!answered) state.SkipWithError("the tool did not answer the command's output");
    state.counters["tool_exec_ms"] = tool / double(n);
    state.counters["manager_exec_ms"] = direct / double(n);
    // A ratio of the sums, not a mean of ratios: 4500 ms against 3000 ms over 100 passes gives 45
    // ms, 30 ms and 1.5.
    state.counters["ratio"] = direct > 0 ? tool / direct : 0;
    // The tool runs every command through the agent's login shell, as the agent's own sandbox
    // does: the same exec of that shell's argument vector tells the tool's own share.
    state.counters["manager_shell_exec_ms"] = throughShell / double(n);
    state.counters["ratio_same_argv"] = throughShell > 0 ? tool / throughShell : 0;

    // Removal goes through the approval server, so it has to come before the shutdowns. Those run
    // one at a time: the backend with its run, then the server the run was configured for, then
    // the engine.
    client.post("/mcp", headers, toolsCall(++id, R"({"op":"remove","name":")" + name + R"("})"));
    benchmark::DoNotOptimize(created);
    await(pool, backend->shutdown());
    await(pool, server->stop());
    await(pool, engine->shutdown());
}
// Wall time is used because the work happens on pool threads and in other processes, which this
// thread's CPU time would miss. The time reported per iteration covers all three execs; the
// comparison is in the counters.
BENCHMARK(BM_AgentContainerExecAgainstManagerExec)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
