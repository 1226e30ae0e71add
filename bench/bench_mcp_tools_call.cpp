// tools/call of a trivial tool, one request after the other on one keep-alive loopback
// connection: against the MCP SDK's own Streamable-HTTP server (its "echo" tool, plain JSON
// replies), against a bare loopback HTTP peer that answers every request with a fixed reply (the
// floor: the client, the kernel and two wake-ups), and against our approval server (the monitor
// tool, Accept "application/json" so the reply is not streamed). The per-call cost is the
// server's: parsing, dispatch and the reply. Our run reports "vs_sdk", its rate over the SDK
// server's, and "vs_raw_http", its time per call over the bare peer's. The bare peer's floor
// drifts by a quarter between runs on a busy machine, so that ratio is not taken from the two
// separate runs: ours alternates short rounds with a bare peer of its own and reports the median
// of the rounds' ratios, each round's two halves having run under the same load.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "MCPBenchClient.h"

#if __has_include("MorvaneCore/Approval/MCPApprovalServer.h")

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

// The median, over rounds that alternate which goes first, of the time of a round's calls to
// `ours` over the same number to `floor`.
template <class Ours, class Floor> double pairedRatio(Ours ours, Floor floor) {
    constexpr int rounds = 31;
    constexpr int callsPerRound = 400;
    std::int64_t id = 1000;
    const auto timed = [&](auto& call) {
        const auto start = CallClock::now();
        for (int i = 0; i < callsPerRound; ++i)
            call(id++);
        return std::chrono::duration<double>(CallClock::now() - start).count();
    };
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        double oursSeconds = 0, floorSeconds = 0;
        if (r % 2 == 0) {
            oursSeconds = timed(ours);
            floorSeconds = timed(floor);
        } else {
            floorSeconds = timed(floor);
            oursSeconds = timed(ours);
        }
        if (floorSeconds > 0) ratios.push_back(oursSeconds / floorSeconds);
    }
    if (ratios.empty()) return 0;
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    return ratios[ratios.size() / 2];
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

// One connection's worth of HTTP/1.1 on loopback, answered from a thread of its own with blocking
// calls: each complete request (a head and its Content-Length body) gets the same fixed reply.
class RawLoopbackHTTPPeer {
public:
    RawLoopbackHTTPPeer() {
        sockaddr_in address{};
        listener_ = listenOnLoopback(address);
        if (listener_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        answering_ = std::thread([this] { answer(); });
    }
    ~RawLoopbackHTTPPeer() {
        // Wakes an accept still waiting; a served connection ends when the client closes it.
        ::shutdown(listener_, SHUT_RDWR);
        answering_.join();
        ::close(listener_);
    }
    RawLoopbackHTTPPeer(const RawLoopbackHTTPPeer&) = delete;
    RawLoopbackHTTPPeer& operator=(const RawLoopbackHTTPPeer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    void answer() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string body =
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"x"}],)"
            R"("isError":false}})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
        std::string buffer;
        char chunk[16384];
        for (;;) {
            const auto headEnd = buffer.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                // The client always sends the length, in this spelling.
                const auto field = buffer.find("Content-Length: ");
                const std::size_t bodyLength =
                    field < headEnd ? std::strtoull(buffer.c_str() + field + 16, nullptr, 10) : 0;
                if (buffer.size() >= headEnd + 4 + bodyLength) {
                    buffer.erase(0, headEnd + 4 + bodyLength);
                    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(reply.size()))
                        break;
                    continue;
                }
            }
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread answering_;
};

// The same request as our server's run gets, so that both clients send and parse the same bytes.
void BM_ToolsCall_RawLoopbackHTTP(benchmark::State& state) {
    try {
        RawLoopbackHTTPPeer peer;
        LoopbackHTTPClient client(peer.port());
        const std::vector<std::string> headers{"Accept: application/json",
                                               "Authorization: Bearer 00000000-0000-0000-0000-000000000000"};
        measureCalls(state, [&](std::int64_t id) {
            return client.post("/mcp", headers, namedToolsCall(id, "morvane_monitor", R"({"command":"x"})"));
        });
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_ToolsCall_RawLoopbackHTTP)->UseRealTime()->MinTime(2.0);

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
        if (rate > 0) {
            RawLoopbackHTTPPeer rawPeer;
            LoopbackHTTPClient rawClient(rawPeer.port());
            const std::vector<std::string> rawHeaders{headers[0], "Authorization: Bearer " + token};
            state.counters["vs_raw_http"] = pairedRatio(
                [&](std::int64_t id) {
                    return client.post("/mcp", headers,
                                       namedToolsCall(id, "morvane_monitor", R"({"command":"x"})"));
                },
                [&](std::int64_t id) {
                    return rawClient.post("/mcp", rawHeaders,
                                          namedToolsCall(id, "morvane_monitor", R"({"command":"x"})"));
                });
        }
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
