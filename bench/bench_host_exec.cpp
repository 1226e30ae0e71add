// A host_exec tools/call on our approval server, approved at once, against the process host
// alone running the same `/bin/zsh -lc` command to its exit with its output read. The call adds
// the policy, the approval round, the stall watch, the capture and the reply; the goal is at
// most 1.25 times the bare run ("ratio").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "MCPBenchClient.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostExec.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/Identifier.h"

using namespace morvane;
using namespace morvane::bench;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Both benchmarks run this same string, so their times differ only by what surrounds the process.
// It is pasted unescaped into the JSON body of the tools/call, so a quote or backslash in it would
// break the request, and the reply is checked for the text it echoes.
const std::string command = "echo host-bench";
// Seconds per run of the bare process host, for the ratio; 0 until it has run.
double bareSeconds = 0;

// Reads and discards lines until the stream yields no value, which marks its end.
asio::awaitable<void> drain(LineStream& lines) {
    for (;;) {
        std::optional<std::string> line = co_await lines.next();
        if (!line) break;
    }
}

// Reads stdout to its end, then stderr, and only then takes the exit status, so a run's time
// covers its output as well. It uses /tmp, the same folder the tool call passes.
asio::awaitable<int> runBare(ProcessHost& host) {
    ProcessSpec spec;
    spec.executable = "/bin/zsh";
    spec.args = {"-lc", command};
    spec.cwd = "/tmp";
    std::shared_ptr<ProcessHandle> handle = co_await host.launch(std::move(spec));
    co_await drain(handle->stdoutLines());
    co_await drain(handle->stderrLines());
    co_return co_await handle->wait();
}

// A shared io_context on its own thread, as the engine runs it.
struct Loop {
    asio::io_context io;
    // Keeps run() from returning while nothing is queued, as between two iterations.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // The thread starts while the members are being initialized, so it must stay declared after io
    // and work, which it uses at once.
    std::thread runner{[this] { io.run(); }};
    // The join has to come before the members go: destroying a joinable std::thread ends the
    // program. stop() makes run() return even if handlers are still pending.
    ~Loop() {
        work.reset();
        io.stop();
        runner.join();
    }
};

void BM_HostCommand_ProcessHost(benchmark::State& state) {
    Loop loop;
    InMemorySettingsStore settings;
    ProcessHost host(loop.io.get_executor(), settings);
    asio::co_spawn(loop.io, runBare(host), asio::use_future).get(); // the login-shell PATH, once
    const auto started = Clock::now();
    std::int64_t runs = 0;
    for (auto _ : state) {
        // The benchmark thread blocks in get() while the coroutine runs on the loop's thread. A
        // non-zero exit returns before bareSeconds is set, so the other benchmark then reports no
        // ratio.
        if (asio::co_spawn(loop.io, runBare(host), asio::use_future).get() != 0) {
            state.SkipWithError("the command failed");
            return;
        }
        ++runs;
    }
    // A mean over the runs, the warm-up excluded: 60 runs in 3 s give 0.05 s, shown as 50 ms.
    bareSeconds = std::chrono::duration<double>(Clock::now() - started).count() / static_cast<double>(runs);
    state.counters["ms_per_run"] = bareSeconds * 1000;
}
// Wall time, because the work happens on the loop's thread and in a child process while this
// thread waits. Registered ahead of the tools/call benchmark, which reads bareSeconds.
BENCHMARK(BM_HostCommand_ProcessHost)->UseRealTime()->Iterations(60);

// The host_exec body with an approver that answers every request at once.
struct HostExecTool {
    HostExecTool(asio::io_context& io, ProcessHost& host, const SettingsStore& settings)
        : strand(asio::make_strand(io.get_executor())),
          approvals(std::make_shared<ApprovalCoordinator>(io.get_executor())),
          commands(std::make_shared<ClaudeHostCommands>(strand)) {
        context.approvals = approvals;
        context.processHost = &host;
        context.settings = &settings;
        context.sessionID = [] { return std::optional<SessionID>(SessionID("bench")); };
        // The callback is no coroutine and cannot await the decision, so it spawns it on io. It
        // captures this, so the object must stay where it was built.
        context.emit = [this, &io](AgentEvent::Kind kind, std::optional<std::string>) {
            if (const auto* request = kind.payloadIf<kind::ApprovalRequested>())
                asio::co_spawn(io, approvals->resolve(request->id, Decision::allow(), "bench"),
                               asio::detached);
        };
    }
    // Through an optional: a spawned coroutine's result needs a default value, which a reply has not.
    static asio::awaitable<std::optional<MCPToolRecords::HostExecReply>>
    onStrand(std::shared_ptr<ClaudeHostCommands> commands, ClaudeHostExecContext context,
             MCPToolRecords::HostExecCall call) {
        // The parameters are taken by value, so the coroutine's frame holds them for as long as
        // the call is suspended.
        co_return co_await commands->handleHostExecCall(std::move(context), std::move(call), "/tmp");
    }
    static asio::awaitable<MCPToolRecords::HostExecReply> call(HostExecTool* tool,
                                                               MCPToolRecords::HostExecCall call) {
        // Runs the call on the tool's strand and resumes here with its result. An exception is
        // rethrown at this co_await, so the optional holds a reply whenever the next line is
        // reached.
        std::optional<MCPToolRecords::HostExecReply> reply = co_await asio::co_spawn(
            tool->strand, onStrand(tool->commands, tool->context, std::move(call)), asio::use_awaitable);
        co_return std::move(*reply);
    }

    // Declared first because commands is built from it.
    asio::any_io_executor strand;
    std::shared_ptr<ApprovalCoordinator> approvals;
    std::shared_ptr<ClaudeHostCommands> commands;
    ClaudeHostExecContext context;
};

// Registers both tools under the token before the server starts, and returns the port the client
// connects to. The handler keeps the bare tool pointer, so the tool must outlive the server's use
// of it.
asio::awaitable<std::uint16_t> startServer(std::shared_ptr<MCPApprovalServer> server, std::string token,
                                           HostExecTool* tool) {
    co_await server->registerHostExec(token, [tool](MCPToolRecords::HostExecCall call) {
        return HostExecTool::call(tool, std::move(call));
    });
    co_await server->registerOrchestraSupervise(
        token, []() -> asio::awaitable<OrchestraSuperviseResult> { co_return OrchestraSuperviseResult{}; });
    co_return co_await server->start("127.0.0.1");
}

asio::awaitable<void> stopServer(std::shared_ptr<MCPApprovalServer> server) {
    co_await server->stop();
}

void BM_HostCommand_HostExecToolsCall(benchmark::State& state) {
    Loop loop;
    InMemorySettingsStore settings;
    ProcessHost host(loop.io.get_executor(), settings);
    HostExecTool tool(loop.io, host, settings);
    auto server = MCPApprovalServer::create(loop.io.get_executor(), std::chrono::seconds(20));
    try {
        const std::string token = makeUUIDString();
        LoopbackHTTPClient client(
            asio::co_spawn(loop.io, startServer(server, token, &tool), asio::use_future).get());
        const std::vector<std::string> headers{"Accept: application/json", "Authorization: Bearer " + token};
        const std::string body =
            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"host_exec","arguments":)"
            R"({"command":")" +
            command + R"(","reason":"measures the host command tool against the bare host"}}})";
        client.post("/mcp", headers, body); // the login-shell PATH, once
        const auto started = Clock::now();
        std::int64_t calls = 0;
        for (auto _ : state) {
            const HTTPReply reply = client.post("/mcp", headers, body);
            // The echoed text is required too, since a JSON-RPC error can arrive with status 200.
            // The loop is left by break, not return, so that the server is still stopped below.
            if (reply.status != 200 || reply.body.find("host-bench") == std::string::npos) {
                state.SkipWithError(("tools/call failed: " + reply.body).c_str());
                break;
            }
            ++calls;
        }
        // No call is counted if the first one fails, and the division would then be by zero.
        if (calls > 0) {
            const double seconds =
                std::chrono::duration<double>(Clock::now() - started).count() / static_cast<double>(calls);
            state.counters["ms_per_call"] = seconds * 1000;
            // With 0.06 s per call and 0.05 s per bare run the ratio is 1.2. It is left out when
            // the bare benchmark was filtered out or failed.
            if (bareSeconds > 0) state.counters["ratio"] = seconds / bareSeconds;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    // Reached after an exception as well, with the client already destroyed at the end of the try
    // block and the loop still running to carry out the stop.
    asio::co_spawn(loop.io, stopServer(server), asio::use_future).get();
}
BENCHMARK(BM_HostCommand_HostExecToolsCall)->UseRealTime()->Iterations(60);

} // namespace
