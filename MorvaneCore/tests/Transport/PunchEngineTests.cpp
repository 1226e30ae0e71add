// The punch engine against a peer the test plays on loopback, and two engines against each
// other: the cadence, the budget, the once-each updates, and every way an attempt ends early.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Transport/PunchEngine.h"
#include "Support/PunchRUDPTestSupport.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::punchRudpCollect;
using testing::punchRudpReceive;

// Drains an engine's updates until the stream ends; the reader owns the stream, so dropping the
// reader's hold (`release`) is the consumer letting it go.
class PunchTestUpdates {
public:
    // The reader coroutine holds the shared state rather than this object, so it may outlive the
    // PunchTestUpdates that started it. The stream is moved into the state, which leaves the
    // reader as its sole holder on the test's side as long as the caller passes a temporary, as
    // the tests here do.
    PunchTestUpdates(asio::any_io_executor executor, std::shared_ptr<PunchEngine::UpdateStream> stream)
        : state_(std::make_shared<State>()) {
        state_->stream = std::move(stream);
        asio::co_spawn(
            executor,
            [state = state_]() -> asio::awaitable<void> {
                for (;;) {
                    // This copy is taken under the lock, but the await below runs without it. A
                    // mutex held across the suspension would block the test thread's waits and
                    // could be unlocked on a different pool thread. The copy also keeps the stream
                    // alive while next() is pending.
                    std::shared_ptr<PunchEngine::UpdateStream> stream;
                    {
                        std::lock_guard guard(state->mutex);
                        stream = state->stream;
                    }
                    // A released stream ends the reader here without setting `ended`, so
                    // waitForEnd() times out after releaseAfterFirstUpdate() has taken effect.
                    if (!stream) co_return;
                    auto update = co_await stream->next();
                    std::lock_guard guard(state->mutex);
                    if (!update) {
                        state->ended = true;
                        // The time is taken on the reader's side when the stream ends, so a test
                        // that spends longer collecting datagrams still measures the true end.
                        state->endedAt = std::chrono::steady_clock::now();
                        state->changed.notify_all();
                        co_return;
                    }
                    state->updates.push_back(std::move(*update));
                    // The local copy still holds the stream here; the reader's last hold goes when
                    // this iteration's scope closes, after the mutex is unlocked.
                    if (state->releaseAfterFirst) state->stream.reset();
                    state->changed.notify_all();
                }
            },
            asio::detached);
    }

    // Must be called before the update that should trigger the release can arrive. The flag is
    // read after an update is stored, so setting it late lets go one update later.
    void releaseAfterFirstUpdate() {
        std::lock_guard guard(state_->mutex);
        state_->releaseAfterFirst = true;
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds wait) {
        std::unique_lock lock(state_->mutex);
        // The predicate is checked before sleeping and its value is what comes back, so updates
        // that came in before the call count and a timeout gives false.
        return state_->changed.wait_for(lock, wait, [&] { return state_->updates.size() >= count; });
    }
    bool waitForEnd(std::chrono::milliseconds wait) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, wait, [&] { return state_->ended; });
    }
    std::vector<PunchEngine::Update> updates() {
        std::lock_guard guard(state_->mutex);
        return state_->updates;
    }
    // Meaningful after waitForEnd() returned true; until then it is the clock's default time
    // point.
    std::chrono::steady_clock::time_point endedAt() {
        std::lock_guard guard(state_->mutex);
        return state_->endedAt;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::shared_ptr<PunchEngine::UpdateStream> stream;
        std::vector<PunchEngine::Update> updates;
        bool releaseAfterFirst = false;
        bool ended = false;
        std::chrono::steady_clock::time_point endedAt;
    };
    std::shared_ptr<State> state_;
};

DirectCandidate punchEngineTestCandidate(const std::string& ip, std::uint16_t port) {
    DirectCandidate candidate;
    candidate.ip = ip;
    candidate.port = port;
    return candidate;
}

// The tests bind to port 0 and let the system choose, so the port has to be read back from the
// socket.
UDPEndpoint punchEngineTestLoopback(const UDPSocket& socket) {
    return UDPEndpoint::v4("127.0.0.1", socket.localPort());
}

std::vector<std::uint8_t> punchEngineTestDatagram(PunchWire::Kind kind, const PunchToken& token) {
    const auto bytes = PunchWire::encode(kind, token);
    return {bytes.begin(), bytes.end()};
}

// One engine on a loopback socket, and the peer the test plays on another.
class PunchEngineTest : public ::testing::Test {
public:
    // Declared first and so destroyed last: the sockets and tokens go before the pool joins its
    // threads. The blocking get() calls in the helpers run on the test thread, which leaves both
    // pool threads free to finish the work being waited for.
    asio::thread_pool pool{2};
    // Datagrams to the engine must carry `mine` to be accepted, and those it sends carry `theirs`.
    // Swapping the two in a test turns a valid datagram into a foreign one.
    const PunchToken mine = PunchWire::makeToken();
    const PunchToken theirs = PunchWire::makeToken();
    std::shared_ptr<UDPSocket> socket = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    UDPSocket peer{0, false, "127.0.0.1"};

    // The played peer is the first candidate and `extra` follows it. The engine gets whatever
    // `socket` points to at the moment of the call, and a null second socket, which leaves it no
    // way to send over IPv6.
    std::shared_ptr<PunchEngine> engine(std::vector<DirectCandidate> extra = {}) {
        std::vector<DirectCandidate> candidates{punchEngineTestCandidate("127.0.0.1", peer.localPort())};
        candidates.insert(candidates.end(), extra.begin(), extra.end());
        return PunchEngine::make(pool.get_executor(), {socket, nullptr}, mine, theirs, candidates);
    }
    // Blocks until the engine hands over the stream, not until the attempt ends, so a test can act
    // on the attempt while it runs.
    std::shared_ptr<PunchEngine::UpdateStream> run(PunchEngine& engine, BootClock::duration cadence,
                                                   BootClock::duration budget) {
        return asio::co_spawn(pool, engine.run(cadence, budget), asio::use_future).get();
    }
    void stop(PunchEngine& engine) { asio::co_spawn(pool, engine.stop(), asio::use_future).get(); }
    void peerSends(PunchWire::Kind kind, const PunchToken& token) {
        peer.send(punchEngineTestDatagram(kind, token), punchEngineTestLoopback(*socket));
    }
    // A datagram that does not decode compares unequal to any Decoded value and is left out, so
    // comparing a count with arrivals.size() also exposes stray or malformed traffic.
    static std::size_t count(const std::vector<testing::PunchRudpArrival>& arrivals, PunchWire::Kind kind,
                             const PunchToken& token) {
        std::size_t n = 0;
        for (const auto& arrival : arrivals)
            if (PunchWire::decode(arrival.datagram.bytes) == PunchWire::Decoded{kind, token}) ++n;
        return n;
    }
};

TEST_F(PunchEngineTest, PunchesAtTheCadenceUntilTheBudgetAndSkipsIPv6WithoutASocket) {
    auto punchEngine = engine({punchEngineTestCandidate("::1", peer.localPort())});
    const auto started = std::chrono::steady_clock::now();
    // Sets are due at 0, 100, 200, 300, 400 and 500 ms. A budget of 550 ms falls midway between
    // the sixth and a seventh, so modest delays do not change the count.
    PunchTestUpdates updates(pool.get_executor(), run(*punchEngine, 100ms, 550ms));
    // Listening goes on 350 ms past the budget. An engine that missed its end would add sets at
    // 600, 700 and 800 ms, making 9 and breaking the upper bound.
    const auto arrivals = punchRudpCollect(peer, 900ms);
    ASSERT_TRUE(updates.waitForEnd(1s));
    // At once, then every 100 ms while the budget lasts: 6 sets, give or take one for scheduling.
    const auto punches = count(arrivals, PunchWire::Kind::punch, theirs);
    EXPECT_GE(punches, 5u);
    EXPECT_LE(punches, 7u);
    EXPECT_EQ(punches, arrivals.size()) << "only punches carrying the peer's token";
    ASSERT_FALSE(arrivals.empty());
    EXPECT_LT(arrivals.front().at - started, 80ms) << "the first punches leave at once";
    EXPECT_GE(updates.endedAt() - started, 500ms);
    EXPECT_LT(updates.endedAt() - started, 800ms);
    EXPECT_TRUE(updates.updates().empty()) << "an attempt that proves nothing ends without updates";
}

TEST_F(PunchEngineTest, ReportsEachProofOnceAndKeepsAnsweringPunches) {
    auto punchEngine = engine();
    // With a cadence longer than the budget, one set of punches leaves at the start and the later
    // arrivals are answers.
    PunchTestUpdates updates(pool.get_executor(), run(*punchEngine, 1s, 700ms));
    peerSends(PunchWire::Kind::punch, mine);
    peerSends(PunchWire::Kind::ack, mine);
    peerSends(PunchWire::Kind::ack, mine);
    peerSends(PunchWire::Kind::punch, mine);
    peerSends(PunchWire::Kind::punch, theirs); // a reflected punch of our own: not ours to answer
    const auto arrivals = punchRudpCollect(peer, 400ms);
    EXPECT_EQ(count(arrivals, PunchWire::Kind::ack, theirs), 2u) << "every valid punch is acked";
    ASSERT_TRUE(updates.waitForEnd(1s));
    const auto endpoint = punchEngineTestLoopback(peer);
    // The punch came first and gives the one-way proof (false), then the ack gives the round trip
    // (true). The second ack and the second punch add nothing.
    EXPECT_EQ(updates.updates(), (std::vector<PunchEngine::Update>{{endpoint, false}, {endpoint, true}}));
    EXPECT_EQ(asio::co_spawn(pool, punchEngine->validated(), asio::use_future).get(),
              (std::vector<UDPEndpoint>{endpoint}))
        << "kept after the run";
    // Once the attempt is over nothing answers for it.
    peerSends(PunchWire::Kind::punch, mine);
    // The earlier collect emptied the peer's queue, so anything received here would be a reply
    // sent after the end.
    EXPECT_EQ(punchRudpReceive(peer, 200ms), std::nullopt);
}

TEST_F(PunchEngineTest, AZeroBudgetOnlyAnswersWhatIsAlreadyQueued) {
    auto punchEngine = engine();
    peerSends(PunchWire::Kind::punch, mine);
    // Gives the punch time to reach the engine's socket queue before the run; with no budget there
    // is no later chance to read it.
    std::this_thread::sleep_for(20ms);
    const auto started = std::chrono::steady_clock::now();
    PunchTestUpdates updates(pool.get_executor(), run(*punchEngine, 100ms, 0ms));
    ASSERT_TRUE(updates.waitForEnd(500ms));
    EXPECT_LT(updates.endedAt() - started, 200ms);
    const auto arrivals = punchRudpCollect(peer, 200ms);
    EXPECT_EQ(count(arrivals, PunchWire::Kind::ack, theirs), 1u);
    EXPECT_EQ(arrivals.size(), 1u) << "no punch is sent";
    // A punch from the peer proves the inbound direction alone, hence a single update with false.
    EXPECT_EQ(updates.updates(), (std::vector<PunchEngine::Update>{{punchEngineTestLoopback(peer), false}}));
}

TEST_F(PunchEngineTest, AttemptsEndEarly) {
    struct Case {
        const char* how;
        std::function<void(PunchEngineTest&, PunchEngine&, PunchTestUpdates&)> end;
    };
    const std::vector<Case> cases{
        {"stop, twice",
         [](PunchEngineTest& t, PunchEngine& e, PunchTestUpdates&) {
             t.stop(e);
             // The second stop meets an attempt that is already over and must still complete, or
             // the blocking get() would hang the test.
             t.stop(e);
         }},
        {"the only socket closed",
         [](PunchEngineTest& t, PunchEngine&, PunchTestUpdates&) { t.socket->closeSocket(); }},
        {"the consumer lets the stream go after the first update",
         [](PunchEngineTest& t, PunchEngine&, PunchTestUpdates& updates) {
             // Set before the ack is sent, otherwise the reader could store the update before it
             // sees the flag and keep the stream.
             updates.releaseAfterFirstUpdate();
             t.peerSends(PunchWire::Kind::ack, t.mine);
             // A failed ASSERT leaves this lambda only; the checks in the loop below still run for
             // the case.
             ASSERT_TRUE(updates.waitForCount(1, 1s));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // One case closes its socket, so each gets a new one. It must be in place before engine()
        // and peerSends(), which both use the fixture's current socket.
        socket = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
        auto punchEngine = engine();
        stop(*punchEngine); // before the run: no effect
        PunchTestUpdates updates(pool.get_executor(), run(*punchEngine, 50ms, 10s));
        ASSERT_TRUE(punchRudpReceive(peer, 500ms)) << "the attempt runs";
        c.end(*this, *punchEngine, updates);
        // The branch depends on the label's wording, so renaming that case sends it down the wrong
        // path. It needs its own check because a reader that released the stream does not report
        // an end.
        if (std::string(c.how).starts_with("the consumer")) {
            // Three cadences for the engine to notice, then the queue is emptied of punches sent
            // before that. The 300 ms that follow would hold about six more sets if the attempt
            // were still running.
            std::this_thread::sleep_for(150ms);
            while (peer.tryReceive()) {
            }
            const auto late = punchRudpCollect(peer, 300ms);
            EXPECT_TRUE(late.empty()) << late.size() << " datagrams after the consumer let go";
        } else {
            EXPECT_TRUE(updates.waitForEnd(500ms)) << "ended long before the 10 s budget";
        }
        // Leftover punches would satisfy the next case's "the attempt runs" check before its own
        // engine had sent anything.
        while (peer.tryReceive()) {
        }
    }
}

TEST_F(PunchEngineTest, OperationsResumeTheCallerOnItsOwnStrand) {
    // An upgrader is an actor too: after awaiting the engine it must still be on its own strand.
    auto punchEngine = engine();
    auto caller = asio::make_strand(pool.get_executor());
    const bool onCallerStrand = asio::co_spawn(
                                    caller,
                                    [punchEngine, caller]() -> asio::awaitable<bool> {
                                        auto stream = co_await punchEngine->run(50ms, 200ms);
                                        // Checked after each await and accumulated, so one
                                        // resumption off the strand fails the test even if a later
                                        // one returns to it.
                                        bool same = caller.running_in_this_thread();
                                        co_await punchEngine->validated();
                                        same = same && caller.running_in_this_thread();
                                        co_await punchEngine->stop();
                                        co_return same&& caller.running_in_this_thread();
                                    },
                                    asio::use_future)
                                    .get();
    EXPECT_TRUE(onCallerStrand);
}

TEST(PunchEngines, TwoEnginesProveThePathBothWays) {
    asio::thread_pool pool(2);
    auto socketA = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    auto socketB = std::make_shared<UDPSocket>(0, false, "127.0.0.1");
    const PunchToken tokenA = PunchWire::makeToken(), tokenB = PunchWire::makeToken();
    const UDPEndpoint a = punchEngineTestLoopback(*socketA), b = punchEngineTestLoopback(*socketB);
    // Bound but not read, so the port stays taken for the whole test and punches to it get no
    // answer. A's dead candidate comes first and must neither yield an update nor hold back the
    // working one.
    UDPSocket nobody(0, false, "127.0.0.1");
    const auto deadCandidate = punchEngineTestCandidate("127.0.0.1", nobody.localPort());
    // The tokens are crossed: each engine takes its own first and the other's second.
    auto engineA = PunchEngine::make(pool.get_executor(), {socketA, nullptr}, tokenA, tokenB,
                                     {deadCandidate, punchEngineTestCandidate("127.0.0.1", b.port())});
    auto engineB = PunchEngine::make(pool.get_executor(), {socketB, nullptr}, tokenB, tokenA,
                                     {punchEngineTestCandidate("127.0.0.1", a.port())});
    PunchTestUpdates updatesA(pool.get_executor(),
                              asio::co_spawn(pool, engineA->run(50ms, 600ms), asio::use_future).get());
    PunchTestUpdates updatesB(pool.get_executor(),
                              asio::co_spawn(pool, engineB->run(50ms, 600ms), asio::use_future).get());
    ASSERT_TRUE(updatesA.waitForEnd(2s));
    ASSERT_TRUE(updatesB.waitForEnd(2s));
    for (const auto& [updates, far] : {std::pair{updatesA.updates(), b}, std::pair{updatesB.updates(), a}}) {
        // Exactly one update per direction, counted rather than compared in sequence, because
        // whether the other side's punch or its ack arrives first depends on timing.
        ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(std::count(updates.begin(), updates.end(), PunchEngine::Update{far, true}), 1);
        EXPECT_EQ(std::count(updates.begin(), updates.end(), PunchEngine::Update{far, false}), 1);
    }
    EXPECT_EQ(asio::co_spawn(pool, engineA->validated(), asio::use_future).get(),
              std::vector<UDPEndpoint>{b});
}

} // namespace
} // namespace morvane
