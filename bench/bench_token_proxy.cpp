// The Claude token proxy against talking to the vendor directly, each run measuring both and
// reporting their ratio:
// - a request of 1 KiB answered with 4 KiB, through the proxy on a fresh loopback connection
//   (the token at hand, as when it is not due for a refresh) against the same request sent
//   directly over a kept-alive TLS connection;
// - event-stream lines the vendor sends 1 ms apart: the median delay from the vendor's write to
//   the reader, through the proxy against direct;
// - 256 MB relayed to a client that reads at a tenth of a fast client's rate: the peak heap of
//   the process against that of the relay to the fast client (a counting allocator).
// The vendor is a loopback HTTPS server of the tests' own CA.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "CountingAllocator.h"
#include "MorvaneCore/Credentials/ClaudeTokenProxy.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "Net/TestTLS.h"

using namespace morvane;
using namespace morvane::testing;

namespace {

namespace asio = boost::asio;
using ProxyClock = std::chrono::steady_clock;

constexpr std::size_t requestBytes = 1024;
constexpr std::size_t replyBytes = 4096;
constexpr int eventLines = 200;
constexpr std::size_t bigBytes = 256u << 20;
constexpr std::size_t bigPiece = 64u << 10;

std::int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(ProxyClock::now().time_since_epoch()).count();
}

void vendorAnswer(TestHTTPExchange& exchange) {
    const std::string& target = exchange.request().target;
    if (target == "/v1/messages") {
        // One write, as a vendor's server sends a small answer: the test server's head and body
        // in two writes would wait out the reader's delayed acknowledgement (its socket keeps
        // Nagle's algorithm), which no real vendor costs.
        static const std::string answer =
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: " +
            std::to_string(replyBytes) + "\r\n\r\n" + std::string(replyBytes, 'r');
        exchange.writeRaw(answer);
    } else if (target == "/v1/events") {
        exchange.startChunks(200, {{"content-type", "text/event-stream"}});
        for (int i = 0; i < eventLines; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            exchange.writeChunk("data: " + std::to_string(nowNanos()) + "\n");
        }
        exchange.endChunks();
    } else if (target == "/v1/big") {
        static const std::string piece(bigPiece, 'b');
        exchange.startChunks(200, {{"content-type", "application/octet-stream"}});
        for (std::size_t sent = 0; sent < bigBytes; sent += piece.size())
            exchange.writeChunk(piece);
        exchange.endChunks();
    } else {
        exchange.respond(404);
    }
}

// The vendor, a direct client and the proxy with its own client, on two I/O threads.
struct Environment {
    TestCA ca;
    ScopedTrustedCA trust{ca.certificateFile()};
    TestHTTPServer vendor{vendorAnswer, serverTLSContext(ca.issue())};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::shared_ptr<HTTPSClient> direct = HTTPSClient::create(io.get_executor());
    std::shared_ptr<ClaudeTokenProxy> proxy = ClaudeTokenProxy::create(
        io.get_executor(), &currentToken,
        ClaudeTokenProxy::liveUpstream(HTTPSClient::create(io.get_executor()), vendor.url("")));
    std::uint16_t port = 0;

    Environment() {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
        port = asio::co_spawn(io, proxy->start("127.0.0.1"), asio::use_future).get();
    }
    ~Environment() {
        asio::co_spawn(io, proxy->stop(), asio::use_future).get();
        work.reset();
        io.stop();
        for (auto& thread : threads)
            thread.join();
    }
    static asio::awaitable<std::optional<std::string>> currentToken() {
        co_return std::string("sk-ant-oat01-bench");
    }

    static Environment& get() {
        static Environment environment;
        return environment;
    }
};

int connectToProxy(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect to the proxy failed");
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send to the proxy failed");
        sent += static_cast<std::size_t>(n);
    }
}

std::string proxyRequest(const Environment& env, const std::string& method, const std::string& path,
                         const std::string& body) {
    return method + " " + env.proxy->secretPrefix() + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\nanthropic-version: "
           "2023-06-01\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

HTTPClientRequest directRequest(const Environment& env, const std::string& method, const std::string& path,
                                const std::string& body) {
    HTTPClientRequest request;
    request.method = method;
    request.url = env.vendor.url(path);
    request.headers = {{"content-type", "application/json"},
                       {"anthropic-version", "2023-06-01"},
                       {"Authorization", "Bearer sk-ant-oat01-bench"}};
    request.body = body;
    return request;
}

// One whole exchange through the proxy on a fresh connection; the bytes of the reply.
std::size_t throughProxy(const Environment& env, const std::string& request) {
    const int fd = connectToProxy(env.port);
    sendAll(fd, request);
    std::size_t received = 0;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        received += static_cast<std::size_t>(n);
    ::close(fd);
    return received;
}

void BM_RequestThroughProxyAgainstDirect(benchmark::State& state) {
    const bench::HeapCounting counting;
    auto& env = Environment::get();
    const std::string body(requestBytes, 'q');
    const std::string viaProxy = proxyRequest(env, "POST", "/v1/messages", body);
    // Both clients hold a kept-alive connection to the vendor before timing starts.
    asio::co_spawn(env.io, env.direct->send(directRequest(env, "POST", "/v1/messages", body)),
                   asio::use_future)
        .get();
    throughProxy(env, viaProxy);
    double directSeconds = 0, proxySeconds = 0;
    for (auto _ : state) {
        const auto start = ProxyClock::now();
        auto reply =
            asio::co_spawn(env.io, env.direct->send(directRequest(env, "POST", "/v1/messages", body)),
                           asio::use_future)
                .get();
        const auto between = ProxyClock::now();
        const std::size_t proxied = throughProxy(env, viaProxy);
        const auto end = ProxyClock::now();
        if (reply.body.size() != replyBytes || proxied < replyBytes) state.SkipWithError("short reply");
        directSeconds += std::chrono::duration<double>(between - start).count();
        proxySeconds += std::chrono::duration<double>(end - between).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["direct_us"] = directSeconds / n * 1e6;
    state.counters["proxy_us"] = proxySeconds / n * 1e6;
    state.counters["proxy_over_direct"] = proxySeconds / directSeconds;
}
BENCHMARK(BM_RequestThroughProxyAgainstDirect)->Unit(benchmark::kMicrosecond);

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each line is "data: <vendor's clock>"; its delay is the reader's clock less that.
void collectDelays(std::string& pending, std::vector<double>& delays) {
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        if (line.rfind("data: ", 0) == 0)
            delays.push_back(double(nowNanos() - std::stoll(line.substr(6))) / 1e3);
    }
}

asio::awaitable<std::vector<double>> directDelays(std::shared_ptr<HTTPSClient> client,
                                                  HTTPClientRequest request) {
    auto response = co_await client->open(std::move(request));
    std::vector<double> delays;
    std::string pending;
    for (;;) {
        auto chunk = co_await response.body->next();
        if (!chunk) break;
        pending += *chunk;
        collectDelays(pending, delays);
    }
    co_return delays;
}

std::vector<double> proxyDelays(const Environment& env) {
    const int fd = connectToProxy(env.port);
    sendAll(fd, proxyRequest(env, "GET", "/v1/events", ""));
    std::vector<double> delays;
    std::string pending;
    bool inBody = false;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        pending.append(chunk, static_cast<std::size_t>(n));
        if (!inBody) {
            const auto head = pending.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            pending.erase(0, head + 4);
            inBody = true;
        }
        collectDelays(pending, delays);
    }
    ::close(fd);
    return delays;
}

void BM_EventLineDelayThroughProxyAgainstDirect(benchmark::State& state) {
    const bench::HeapCounting counting;
    auto& env = Environment::get();
    std::vector<double> direct, proxied;
    for (auto _ : state) {
        auto d = asio::co_spawn(env.io, directDelays(env.direct, directRequest(env, "GET", "/v1/events", "")),
                                asio::use_future)
                     .get();
        auto p = proxyDelays(env);
        if (d.size() != eventLines || p.size() != eventLines) state.SkipWithError("lines lost");
        direct.insert(direct.end(), d.begin(), d.end());
        proxied.insert(proxied.end(), p.begin(), p.end());
    }
    const double directMedian = median(direct), proxyMedian = median(proxied);
    state.counters["direct_median_us"] = directMedian;
    state.counters["proxy_median_us"] = proxyMedian;
    state.counters["proxy_over_direct"] = directMedian > 0 ? proxyMedian / directMedian : 0;
}
BENCHMARK(BM_EventLineDelayThroughProxyAgainstDirect)->Iterations(3)->Unit(benchmark::kMillisecond);

struct RelayRun {
    double seconds = 0;
    std::int64_t peakHeap = 0;
    std::size_t bytes = 0;
};

// Reads the big body through the proxy, at most `bytesPerSecond` when not zero.
RelayRun relayBig(const Environment& env, double bytesPerSecond) {
    const int fd = connectToProxy(env.port);
    const std::int64_t baseline = bench::heapNow.load();
    bench::heapPeak = baseline;
    RelayRun run;
    const auto start = ProxyClock::now();
    sendAll(fd, proxyRequest(env, "GET", "/v1/big", ""));
    std::vector<char> chunk(bigPiece);
    for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;) {
        run.bytes += static_cast<std::size_t>(n);
        if (bytesPerSecond > 0) {
            const auto due = start + std::chrono::duration<double>(double(run.bytes) / bytesPerSecond);
            std::this_thread::sleep_until(std::chrono::time_point_cast<ProxyClock::duration>(due));
        }
    }
    run.seconds = std::chrono::duration<double>(ProxyClock::now() - start).count();
    run.peakHeap = bench::heapPeak.load() - baseline;
    ::close(fd);
    return run;
}

void BM_RelayHeapSlowReaderAgainstFast(benchmark::State& state) {
    const bench::HeapCounting counting;
    auto& env = Environment::get();
    RelayRun fast, slow;
    for (auto _ : state) {
        fast = relayBig(env, 0);
        slow = relayBig(env, double(fast.bytes) / fast.seconds / 10);
        if (fast.bytes < bigBytes || slow.bytes < bigBytes) state.SkipWithError("body cut short");
    }
    state.counters["fast_MBps"] = double(fast.bytes) / fast.seconds / 1e6;
    state.counters["slow_MBps"] = double(slow.bytes) / slow.seconds / 1e6;
    state.counters["fast_peak_MB"] = double(fast.peakHeap) / 1e6;
    state.counters["slow_peak_MB"] = double(slow.peakHeap) / 1e6;
    state.counters["slow_over_fast"] = fast.peakHeap > 0 ? double(slow.peakHeap) / double(fast.peakHeap) : 0;
}
BENCHMARK(BM_RelayHeapSlowReaderAgainstFast)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
