// The token proxy of a sandboxed chat whose CLI asks while a sign-in holds the broker's gate:
// its requests wait behind the sign-in for their token, the chat's Stop closes some of them and
// stops the proxy, and the sign-in ends, in an order drawn at random each round.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "CancellationRaceSupport.h"
#include "Credentials/TokenProxyTestSupport.h"
#include "GatedBroker.h"
#include "MorvaneCore/Credentials/ClaudeTokenProxy.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace morvane::testing::races;
using proxy::IOThread;
using proxy::ListedBody;

// The upstream's answer: what token the request carried, so that each reply says it had one.
asio::awaitable<ClaudeTokenProxy::UpstreamResponse>
answerWithToken(ClaudeTokenProxy::UpstreamRequest request) {
    ClaudeTokenProxy::UpstreamResponse ok;
    ok.status = 200;
    ok.headers = {{"Content-Type", "text/plain"}};
    ok.body = std::make_unique<ListedBody>(
        std::vector<std::string>{proxy::headerValue(request.headers, "Authorization")});
    co_return ok;
}

enum class Step { signInEnds, chatStopped, proxyStopped };

// Each round: a sign-in holds the gate, a CLI's sixteen requests wait behind it for their token,
// and then, in an order drawn at random, the sign-in ends, the chat's Stop closes a random few of
// the CLI's connections, and the proxy is stopped. The stop returns only once the sign-in has
// ended and every relay with it; each connection left open is answered with the token, and the
// gate ends free.
TEST(MORVANE_RACE_SUITE(TokenProxyBehindASignIn), StopAndTheSignInsEndInAnyOrder) {
    RaceDraws draws;
    SCOPED_TRACE(draws.trace());
    MachineLoad load;
    IOThread io(4);
    const asio::any_io_executor engine = io.io.get_executor();
    const GatedBroker::Ptr broker = GatedBroker::create(engine);
    constexpr int rounds = 6;
    constexpr int requests = 16;
    for (int round = 0; round < rounds; ++round) {
        auto asks = std::make_shared<RoundEnds>();
        auto tokenProxy = ClaudeTokenProxy::create(
            engine,
            [broker, asks] {
                asks->ended();
                return broker->freshToken({});
            },
            [](ClaudeTokenProxy::UpstreamRequest request) { return answerWithToken(std::move(request)); });
        const std::uint16_t port = io.await(tokenProxy->start("127.0.0.1"));
        auto signIn = asio::co_spawn(engine, broker->signIn(), asio::use_future);

        std::vector<RawClient> clients;
        for (int i = 0; i < requests; ++i) {
            clients.push_back(RawClient::tcp(port));
            ASSERT_TRUE(
                clients.back().send("GET " + tokenProxy->secretPrefix() + "/v1/messages HTTP/1.1\r\n\r\n"));
        }
        // Every request waits behind the sign-in now.
        ASSERT_TRUE(asks->waitFor(requests));

        std::vector<bool> closedByStop(requests, false);
        for (int i = 0; i < requests; ++i)
            closedByStop[i] = draws.between(0, 3) == 0;
        std::vector<std::string> replies(requests);
        std::vector<std::thread> readers;
        for (int i = 0; i < requests; ++i)
            if (!closedByStop[i])
                readers.emplace_back([&replies, &clients, i] {
                    replies[i] = clients[i].readToEnd();
                    // Gone at once, as the CLI goes: the proxy lingers for a client that stays.
                    clients[i].closeNow();
                });

        std::vector<Step> order{Step::signInEnds, Step::chatStopped, Step::proxyStopped};
        for (int i = int(order.size()) - 1; i > 0; --i)
            std::swap(order[i], order[draws.between(0, i)]);
        std::optional<std::future<void>> stopped;
        bool signInEnded = false;
        for (const Step step : order) {
            switch (step) {
            case Step::signInEnds:
                broker->finishSignIn();
                signInEnded = true;
                break;
            case Step::chatStopped:
                for (int i = 0; i < requests; ++i)
                    if (closedByStop[i]) clients[i].closeNow();
                break;
            case Step::proxyStopped:
                stopped = asio::co_spawn(engine, tokenProxy->stop(), asio::use_future);
                // Its relays still wait for their token behind the sign-in.
                if (!signInEnded) {
                    EXPECT_NE(stopped->wait_for(std::chrono::seconds(0)), std::future_status::ready);
                }
                break;
            }
        }
        ASSERT_EQ(signIn.wait_for(raceBound), std::future_status::ready);
        ASSERT_EQ(stopped->wait_for(raceBound), std::future_status::ready) << "the stop did not return";
        stopped->get();
        for (auto& reader : readers)
            reader.join();
        for (int i = 0; i < requests; ++i)
            if (!closedByStop[i]) {
                EXPECT_EQ(proxy::replyBody(replies[i]), "Bearer T1") << "request " << i;
            }
        EXPECT_TRUE(io.await(broker->idle()));
    }
}

} // namespace
} // namespace morvane
