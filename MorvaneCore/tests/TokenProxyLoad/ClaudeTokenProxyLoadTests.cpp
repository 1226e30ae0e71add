// The token proxy under load, in a program built with AddressSanitizer and UBSan: thousands of
// connections on both listeners, requests cut in two, and a stop among them. A frame resumed
// after it was freed, or a connection left running after the stop, ends the program here.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Credentials/TokenProxyTestSupport.h"
#include "Support/TempDir.h"

// Every report ends the program, and with the leak check at its exit a connection whose
// coroutine never ended shows too.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=1:abort_on_error=1";
}
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::testing::proxy;

// The engine's pool runs the proxy on two threads; more make the strands' hand-overs more varied.
constexpr int ioThreads = 4;

// Connections by the thousand, opened at once on both listeners and ending in every way a client
// can: a whole request, a close at once, a wrong secret with a body to come, silence. The proxy
// outlives them all and serves on.
TEST(ClaudeTokenProxyLoadTest, AThousandConnectionsAtOnceLeaveItServing) {
    TempDir temp;
    const std::string path = (temp.path / "s" / "s.sock").string();
    ProxyHarness harness(false, {}, ioThreads);
    harness.thread.await(harness.proxy->startUnixSocket(path));
    harness.startTCP();
    const std::string s = harness.proxy->secretPrefix();
    std::string wrong = s;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    constexpr int threads = 4;
    constexpr int perThread = 250;
    std::atomic<int> relayed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&, t] {
            std::vector<RawClient> opened;
            for (int i = 0; i < perThread; ++i) {
                opened.push_back(t == 0 ? RawClient::tcp(harness.port) : RawClient::unix(path));
                RawClient& client = opened.back();
                switch (i % 4) {
                case 0:
                    client.send("GET " + s + "/a HTTP/1.1\r\n\r\n");
                    break;
                case 1:
                    client.closeNow();
                    break;
                case 2:
                    client.send("POST " + wrong + "/a HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
                    break;
                default:
                    break;
                }
            }
            for (int i = 0; i < perThread; i += 4)
                if (replyBody(opened[i].readToEnd()) == "relayed") ++relayed;
        });
    for (auto& client : clients)
        client.join();
    EXPECT_GT(relayed, 0);
    EXPECT_EQ(replyBody(roundTrip(harness.port, "GET " + s + "/a HTTP/1.1\r\n\r\n")), "relayed");
}

// Requests without the secret, each head sent in two pieces, by the thousand and more than the
// cap holds at once: each is refused or given up to make room, and the proxy serves on.
TEST(ClaudeTokenProxyLoadTest, SplitRequestsWithoutTheSecretAreRefusedOrGivenUp) {
    ProxyHarness harness(false, {}, ioThreads);
    harness.startTCP();
    constexpr int threads = 4;
    constexpr int batches = 5;
    constexpr int perBatch = 100;
    std::atomic<int> refused{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&] {
            for (int b = 0; b < batches; ++b) {
                std::vector<RawClient> opened;
                for (int i = 0; i < perBatch; ++i) {
                    opened.push_back(RawClient::tcp(harness.port));
                    opened.back().send("GET /v1/mod");
                }
                for (auto& client : opened)
                    client.send("els HTTP/1.1\r\nHost: x\r\n\r\n");
                for (auto& client : opened) {
                    // One given up while its refusal was on its way has part of it, or none.
                    const std::string reply = client.readToEnd();
                    if (reply == forbiddenReply)
                        ++refused;
                    else if (!forbiddenReply.starts_with(reply))
                        ++unexpected;
                }
            }
        });
    for (auto& client : clients)
        client.join();
    EXPECT_GT(refused, 0);
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(harness.tokenAsks, 0);
    EXPECT_EQ(
        replyBody(roundTrip(harness.port, "GET " + harness.proxy->secretPrefix() + "/a HTTP/1.1\r\n\r\n")),
        "relayed");
}

// A stop while requests without the secret, each head in two pieces, arrive from four threads,
// silent connections are held open, and one request with the secret is being relayed: the
// listener closes, every connection that never showed the secret is closed, the stop returns
// only once the relay has finished, and after it nothing of the proxy's is left to run.
TEST(ClaudeTokenProxyStopTest, AStopUnderLoadReturnsOnceEveryConnectionHasEnded) {
    ClaudeTokenProxy::Limits limits;
    // Only the stop ends the silent connections here.
    limits.requestTimeout = std::chrono::hours(1);
    ProxyHarness harness(false, limits, ioThreads);
    harness.startTCP();
    std::shared_ptr<FedBody::Channel> feed;
    std::promise<void> opened;
    harness.setResponder([&](auto&) {
        auto body = std::make_unique<FedBody>(harness.thread.io.get_executor());
        feed = body->feed();
        opened.set_value();
        ClaudeTokenProxy::UpstreamResponse response;
        response.status = 200;
        response.body = std::move(body);
        return response;
    });
    auto relayed = RawClient::tcp(harness.port);
    ASSERT_TRUE(relayed.send("GET " + harness.proxy->secretPrefix() + "/a HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(opened.get_future().wait_for(proxyTestBound), std::future_status::ready);
    // Fewer than the cap, so that none of them is given up to make room before the stop.
    std::vector<RawClient> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(RawClient::tcp(harness.port));
        if (i % 2) silent.back().send("GET /v1/mod");
    }

    constexpr int threads = 4;
    std::atomic<int> answered{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&] {
            // Until the listener has closed: a connection it took last may be reset unanswered.
            for (;;) {
                auto client = RawClient::tcp(harness.port);
                if (!client.connected) return;
                client.send("GET /v1/mod");
                client.send("els HTTP/1.1\r\nHost: x\r\n\r\n");
                const std::string reply = client.readToEnd();
                if (!forbiddenReply.starts_with(reply)) ++unexpected;
                ++answered;
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + proxyTestBound;
    while (answered < 400 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(answered, 400);
    auto stopped = asio::co_spawn(harness.thread.io, harness.proxy->stop(), asio::use_future);
    for (auto& client : clients)
        client.join();
    for (auto& client : silent)
        EXPECT_TRUE(client.peerClosed());
    EXPECT_EQ(unexpected, 0);
    // The relay still holds the stop.
    EXPECT_NE(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    push(*feed, "the rest\n");
    finish(*feed);
    EXPECT_EQ(replyBody(relayed.readToEnd()), "the rest\n");
    ASSERT_EQ(stopped.wait_for(proxyTestBound), std::future_status::ready);
    stopped.get();
    EXPECT_EQ(harness.tokenAsks, 1);
    EXPECT_TRUE(harness.thread.finish());
}

} // namespace
} // namespace morvane
