// tools/call of a trivial tool, one request after the other on one keep-alive loopback
// connection: against the MCP SDK's own Streamable-HTTP server (its "echo" tool, plain JSON
// replies) and against our approval server (the monitor tool, Accept "application/json" so the
// reply is not streamed). The per-call cost is the server's: parsing, dispatch and the reply.
// Our run reports "vs_sdk", its rate over the SDK server's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "MCPBenchClient.h"

#if __has_include("MorvaneCore/Approval/MCPApprovalServer.h")
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneProtocol/Identifier.h"
#define MORVANE_BENCH_HAS_APPROVAL_SERVER 1
#endif

using namespace morvane::bench;

namespace {

using CallClock = std::chrono::steady_clock;

// Calls per second of the SDK server's run, for the ratio of ours; 0 until it has run.
double sdkCallsPerSecond = 0;

std::string namedToolsCall(std::int64_t id, const std::string& name, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
           name + R"(","arguments":)" + arguments + "}}";
}

// Runs the benchmark loop and returns the calls per second; 0, with the benchmark skipped, when a
// reply is not a tools/call result.
template <class Call> double measureCalls(benchmark::State& state, Call call) {
    std::int64_t calls = 0;
    const auto started = CallClock::now();
    for (auto _ : state) {
        const auto reply = call(calls + 100);
        if (reply.status != 200 || reply.body.find(R"("result")") == std::string::npos) {
            state.SkipWithError(
                ("tools/call failed: " + std::to_string(reply.status) + " " + reply.body).c_str());
            return 0;
        }
        ++calls;
    }
    const double seconds = std::chrono::duration<double>(CallClock::now() - started).count();
    state.SetItemsProcessed(calls);
    return seconds > 0 ? static_cast<double>(calls) / seconds : 0;
}

void BM_ToolsCall_SDKServer(benchmark::State& state) {
    try {
        SDKServerPeer peer;
        LoopbackHTTPClient client(peer.port());
        const std::vector<std::string> accept{"Accept: application/json, text/event-stream"};
        const auto initialized = client.post(
            "/mcp", accept,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"bench","version":"0.1.0"}}})");
        const auto session = initialized.headers.find("mcp-session-id");
        if (initialized.status != 200 || session == initialized.headers.end()) {
            state.SkipWithError(("initialize failed: " + initialized.body).c_str());
            return;
        }
        const std::vector<std::string> headers{accept[0], "mcp-session-id: " + session->second,
                                               "mcp-protocol-version: 2025-06-18"};
        client.post("/mcp", headers, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        sdkCallsPerSecond = measureCalls(state, [&](std::int64_t id) {
            return client.post("/mcp", headers, namedToolsCall(id, "echo", R"({"text":"x"})"));
        });
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_ToolsCall_SDKServer)->UseRealTime()->MinTime(2.0);

#ifdef MORVANE_BENCH_HAS_APPROVAL_SERVER

boost::asio::awaitable<std::uint16_t> startApprovalServer(std::shared_ptr<morvane::MCPApprovalServer> server,
                                                          std::string token) {
    co_await server->registerMonitor(
        token, [](morvane::MCPToolRecords::MonitorCall call) -> boost::asio::awaitable<std::string> {
            co_return call.command;
        });
    // A monitor handler alone does not make a token known to the server (its calls get 401), so
    // the session also has one of the tools that does.
    co_await server->registerOrchestraSupervise(
        token, []() -> boost::asio::awaitable<morvane::OrchestraSuperviseResult> {
            co_return morvane::OrchestraSuperviseResult{};
        });
    const std::uint16_t port = co_await server->start("127.0.0.1");
    co_return port;
}

boost::asio::awaitable<void> stopApprovalServer(std::shared_ptr<morvane::MCPApprovalServer> server) {
    co_await server->stop();
}

void BM_ToolsCall_MorvaneServer(benchmark::State& state) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto server = morvane::MCPApprovalServer::create(io.get_executor(), std::chrono::seconds(20));
    try {
        // A fresh token per run, drawn as the backend draws its own.
        const std::string token = morvane::makeUUIDString();
        auto started = boost::asio::co_spawn(io, startApprovalServer(server, token), boost::asio::use_future);
        LoopbackHTTPClient client(started.get());
        const std::vector<std::string> headers{"Accept: application/json", "Authorization: Bearer " + token};
        const double rate = measureCalls(state, [&](std::int64_t id) {
            return client.post("/mcp", headers, namedToolsCall(id, "morvane_monitor", R"({"command":"x"})"));
        });
        if (sdkCallsPerSecond > 0 && rate > 0) state.counters["vs_sdk"] = rate / sdkCallsPerSecond;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    boost::asio::co_spawn(io, stopApprovalServer(server), boost::asio::use_future).get();
    work.reset();
    io.stop();
    runner.join();
}
BENCHMARK(BM_ToolsCall_MorvaneServer)->UseRealTime()->MinTime(2.0);

#endif

} // namespace
