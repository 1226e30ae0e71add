// `/bin/echo hi` from the request to its end, output read: started by the exec agent (run here
// on the host, as it runs inside a container) against `ProcessHost` starting it directly.
// Goal: the agent at most 3x the direct launch.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "CodingBenchSupport.h"
#include "MorvaneCore/Containers/ExecAgentClient.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ProcessBenchSupport.h"

using namespace morvane;
namespace asio = boost::asio;

namespace {

// Launches the same command by two roads in turn, with this thread as the only one driving the
// io_context. `run` starts a coroutine and handles one event at a time until its future is ready,
// since blocking on the future at once would leave nobody to finish the work. The restart comes
// first because a context that ran out of work stays stopped and would run nothing more. Handlers
// still pending when the result arrives wait for the next `run`, and an exception in the coroutine
// comes out of get().
template <class T> T run(asio::io_context& io, asio::awaitable<T> work) {
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_one();
    return future.get();
}

// Takes the path by value, so the coroutine's frame owns it across suspensions. It ends in the
// same drainAndWait as the direct road, so both timings run to the same point.
asio::awaitable<int> throughAgent(std::string socket) {
    auto ex = co_await asio::this_coro::executor;
    RuntimeProcessConfig config{.argv = {"/bin/echo", "hi"}, .env = {"PATH=/usr/bin:/bin"}};
    auto p = co_await ExecAgentClient::spawn(ex, socket, config, {});
    co_return co_await bench::drainAndWait(p);
}

asio::awaitable<int> throughProcessHost(ProcessHost& host) {
    ProcessSpec spec{.executable = "/bin/echo", .args = {"hi"}, .cwd = "/"};
    auto p = co_await host.launch(std::move(spec));
    co_return co_await bench::drainAndWait(p);
}

void BM_ExecAgentVersusProcessHost(benchmark::State& state) {
    asio::io_context io;
    InMemorySettingsStore settings;
    // mkdtemp overwrites the X's in this string, so the socket path can be built only after it
    // succeeds.
    std::string folder = (std::filesystem::temp_directory_path() / "morvane-bench-agent-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string socket = folder + "/agent.sock";
    auto agent = ChildProcess::launch(
        {.executable = ExecAgentClient::binaryPath(),
         .args = {"--socket", socket, "--", "/bin/sh", "-c", "echo ready; exec sleep 1000"},
         .cwd = "/"},
        io.get_executor(), settings);
    // Holds the launches back until the shell given to the agent has printed its line. Output that
    // ends early yields no value, which differs from "ready" and skips the benchmark too.
    if (run(io, agent->stdoutLines().next()) != std::optional<std::string>("ready")) {
        state.SkipWithError("the agent did not start");
        return;
    }
    ProcessHost host(io.get_executor(), settings);
    // The first launch learns the login shell's PATH; not part of the measurement.
    run(io, throughProcessHost(host));
    // One untimed pass by this road as well, keeping its first-use costs out of the averages.
    run(io, throughAgent(socket));

    double viaAgent = 0, direct = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto directStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run(io, throughProcessHost(host)));
        direct += bench::secondsSince(directStart);

        const auto agentStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run(io, throughAgent(socket)));
        viaAgent += bench::secondsSince(agentStart);
        ++n;
    }
    state.counters["agent_us"] = viaAgent / n * 1e6;
    state.counters["process_host_us"] = direct / n * 1e6;
    state.counters["agent_over_host"] = viaAgent / direct;

    // The order matters: signal, wait on the loop for the agent's end, then delete the folder
    // holding its socket.
    agent->sendSignal(SIGTERM);
    run(io, agent->termination());
    std::filesystem::remove_all(folder);
}
// Wall time is used because much of the work happens in child processes, whose CPU time this
// process's own figure leaves out. The millisecond unit applies to the library's columns, not to
// the counters in microseconds.
BENCHMARK(BM_ExecAgentVersusProcessHost)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
