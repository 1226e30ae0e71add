// A direct path for real: two homes behind cone NATs (nftables masquerade) punch a hole to each
// other with the punch engine, then carry frames over reliable UDP on the punched sockets while
// one router drops 5% of everything that crosses it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Transport/PunchEngine.h"
#include "MorvaneCore/Transport/RUDPFrameChannel.h"
#include "Support/NetnsRig.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::NetnsMachine;
using testing::NetnsNAT;
using testing::NetnsNATTopology;
using testing::NetnsRig;

#define RUDP_NAT_TEST_REQUIRE_NAMESPACES()                                                                   \
    do {                                                                                                     \
        if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;                            \
    } while (0)

// One home's half of the attempt: a socket made inside the home, its token and the candidates
// the peer would be told of (its own address and the router's, the port kept by a cone NAT).
struct RUDPNATTestSide {
    NetnsMachine& home;
    std::shared_ptr<UDPSocket> socket;
    PunchToken token = PunchWire::makeToken();
    std::vector<DirectCandidate> candidates;

    RUDPNATTestSide(NetnsMachine& machine, const std::string& local, const std::string& routerPublic)
        : home(machine), socket(machine.call([] { return std::make_shared<UDPSocket>(0, false); })) {
        for (const auto& [kind, ip] : {std::pair{DirectCandidate::Kind::local, local},
                                       std::pair{DirectCandidate::Kind::reflexive, routerPublic}}) {
            DirectCandidate candidate;
            candidate.kind = kind;
            candidate.ip = ip;
            candidate.port = socket->localPort();
            candidates.push_back(candidate);
        }
    }
};

// A home router drops what nobody inside asked for, as real ones do. Without it a punch that
// reaches the far router before that side's own first punch leaves is taken by conntrack as a
// flow to the router itself, and the far side's mapping then moves to another port: neither
// side's punches ever get through.
void rudpNATTestGuardRouter(NetnsMachine& router) {
    router.shell(
        "nft add table ip rudpnatguard && "
        "nft 'add chain ip rudpnatguard in { type filter hook input priority 0; policy accept; }' && "
        "nft add rule ip rudpnatguard in iifname wan0 ct state new drop");
}

NetnsNATTopology& rudpNATTestGuarded(NetnsNATTopology& topology) {
    rudpNATTestGuardRouter(topology.routerA);
    rudpNATTestGuardRouter(topology.routerB);
    return topology;
}

// What one side's attempt proved of the other: an endpoint that acked its punch, and the first
// endpoint the other's punches came from.
struct RUDPNATTestProof {
    std::optional<UDPEndpoint> roundTrip;
    std::optional<UDPEndpoint> inbound;
    // Where this side's channel sends: the round-trip proof, else where the other's punches came
    // from (the channel latches onto the real source of the first packet anyway).
    std::optional<UDPEndpoint> remote() const { return roundTrip ? roundTrip : inbound; }
};

// Runs one side's engine until it has a round-trip proof (or the attempt ends), then stops it:
// a running engine would read the socket that the reliable channel goes on to use.
RUDPNATTestProof rudpNATTestPunch(RUDPNATTestSide& self, const RUDPNATTestSide& peer,
                                  std::chrono::seconds budget) {
    auto engine = PunchEngine::make(self.home.executor(), {self.socket, nullptr}, self.token, peer.token,
                                    peer.candidates);
    auto stream = asio::co_spawn(self.home.executor(), engine->run(100ms, budget), asio::use_future).get();
    auto proof = asio::co_spawn(
                     self.home.executor(),
                     [stream]() -> asio::awaitable<RUDPNATTestProof> {
                         RUDPNATTestProof proof;
                         while (auto update = co_await stream->next()) {
                             if (update->roundTrip) {
                                 proof.roundTrip = update->endpoint;
                                 break;
                             }
                             if (!proof.inbound) proof.inbound = update->endpoint;
                         }
                         co_return proof;
                     },
                     asio::use_future)
                     .get();
    // The peer may still need our acks to prove its own direction: keep answering a little.
    std::this_thread::sleep_for(600ms);
    asio::co_spawn(self.home.executor(), engine->stop(), asio::use_future).get();
    asio::co_spawn(
        self.home.executor(),
        [stream]() -> asio::awaitable<void> {
            while (co_await stream->next()) {
            }
        },
        asio::use_future)
        .get();
    return proof;
}

TEST(RUDPAcrossNAT, PunchesThroughTwoConeNATs) {
    RUDP_NAT_TEST_REQUIRE_NAMESPACES();
    NetnsRig rig;
    NetnsNATTopology topology(rig, NetnsNAT::cone, NetnsNAT::cone, false);
    rudpNATTestGuarded(topology);
    RUDPNATTestSide a(topology.homeA, NetnsNATTopology::homeAAddress, NetnsNATTopology::routerAPublicAddress);
    RUDPNATTestSide b(topology.homeB, NetnsNATTopology::homeBAddress, NetnsNATTopology::routerBPublicAddress);
    auto atA = std::async(std::launch::async, [&] { return rudpNATTestPunch(a, b, 4s); });
    auto atB = std::async(std::launch::async, [&] { return rudpNATTestPunch(b, a, 4s); });
    const auto provenByA = atA.get(), provenByB = atB.get();
    for (const auto& [proof, far] :
         {std::pair{provenByA,
                    UDPEndpoint::v4(NetnsNATTopology::routerBPublicAddress, b.socket->localPort())},
          std::pair{provenByB,
                    UDPEndpoint::v4(NetnsNATTopology::routerAPublicAddress, a.socket->localPort())}}) {
        // The other side is reached only through its router, at the port its cone NAT kept, never
        // at the address it has at home; and its punches came from the same place.
        EXPECT_EQ(proof.roundTrip, far);
        if (proof.inbound) {
            EXPECT_EQ(proof.inbound, far);
        }
    }
}

// Frames that say who they are: a sequence number, a hash of the body and the body.
std::uint64_t rudpNATTestHash(const std::uint8_t* data, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 0x100000001b3ULL;
    return hash;
}

std::vector<std::uint8_t> rudpNATTestFrame(std::uint64_t seq, std::size_t bodySize, std::mt19937_64& random) {
    std::vector<std::uint8_t> frame(16 + bodySize);
    for (std::size_t i = 16; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(random());
    const std::uint64_t hash = rudpNATTestHash(frame.data() + 16, bodySize);
    for (int i = 0; i < 8; ++i) {
        frame[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
        frame[8 + i] = static_cast<std::uint8_t>(hash >> (56 - 8 * i));
    }
    return frame;
}

// Checks every frame as it arrives: the next sequence number, and a body that matches its hash.
class RUDPNATTestChecker {
public:
    RUDPNATTestChecker(asio::any_io_executor executor, std::shared_ptr<FrameStream> stream)
        : state_(std::make_shared<State>()) {
        asio::co_spawn(
            executor,
            [stream, state = state_]() -> asio::awaitable<void> {
                while (auto frame = co_await stream->next()) {
                    std::lock_guard guard(state->mutex);
                    if (state->fault.empty()) state->check(*frame);
                    state->changed.notify_all();
                }
                std::lock_guard guard(state->mutex);
                state->ended = true;
                state->changed.notify_all();
            },
            asio::detached);
    }
    std::uint64_t received() {
        std::lock_guard guard(state_->mutex);
        return state_->received;
    }
    // Waits until at least `count` frames are in, the stream ended, or `wait` passed.
    bool waitFor(std::uint64_t count, std::chrono::milliseconds wait) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, wait, [&] {
            return state_->received >= count || state_->ended;
        }) && state_->received >= count;
    }
    std::string fault() {
        std::lock_guard guard(state_->mutex);
        return state_->ended ? "the stream ended after " + std::to_string(state_->received) + " frames"
                             : state_->fault;
    }
    std::string faultOnly() {
        std::lock_guard guard(state_->mutex);
        return state_->fault;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t received = 0;
        std::string fault;
        bool ended = false;

        void check(const std::vector<std::uint8_t>& frame) {
            if (frame.size() < 16) {
                fault = "a frame of " + std::to_string(frame.size()) + " bytes";
                return;
            }
            std::uint64_t seq = 0, hash = 0;
            for (int i = 0; i < 8; ++i) {
                seq = (seq << 8) | frame[i];
                hash = (hash << 8) | frame[8 + i];
            }
            if (seq != received)
                fault = "frame " + std::to_string(seq) + " where " + std::to_string(received) + " was due";
            else if (rudpNATTestHash(frame.data() + 16, frame.size() - 16) != hash)
                fault = "frame " + std::to_string(seq) + " arrived damaged";
            else
                ++received;
        }
    };
    std::shared_ptr<State> state_;
};

// Sizes mostly small, some tens of KiB, a few up to 1 MiB: what a sync session sends; and now
// and then the largest frame a receiver takes.
constexpr std::size_t rudpNATTestLargest = 16 * 1024 * 1024 - 16;
std::size_t rudpNATTestSize(std::uint64_t seq, std::mt19937_64& random) {
    if (seq == 1000) return rudpNATTestLargest;
    const auto pick = random() % 100;
    if (pick < 70) return random() % 2048;
    if (pick < 95) return 2048 + random() % (62 * 1024);
    return 64 * 1024 + random() % (960 * 1024);
}

TEST(RUDPAcrossNAT, ReliableUDPKeepsEveryFrameUnderLoss) {
    RUDP_NAT_TEST_REQUIRE_NAMESPACES();
    NetnsRig rig;
    NetnsNATTopology topology(rig, NetnsNAT::cone, NetnsNAT::cone, false);
    rudpNATTestGuarded(topology);
    RUDPNATTestSide a(topology.homeA, NetnsNATTopology::homeAAddress, NetnsNATTopology::routerAPublicAddress);
    RUDPNATTestSide b(topology.homeB, NetnsNATTopology::homeBAddress, NetnsNATTopology::routerBPublicAddress);
    auto atA = std::async(std::launch::async, [&] { return rudpNATTestPunch(a, b, 4s); });
    auto atB = std::async(std::launch::async, [&] { return rudpNATTestPunch(b, a, 4s); });
    const auto remoteOfA = atA.get().remote(), remoteOfB = atB.get().remote();
    ASSERT_TRUE(remoteOfA && remoteOfB);

    auto channelA = RUDPFrameChannel::make(a.home.executor(), a.socket, *remoteOfA, b.token, a.token);
    auto channelB = RUDPFrameChannel::make(b.home.executor(), b.socket, *remoteOfB, a.token, b.token);
    RUDPNATTestChecker atHomeA(a.home.executor(), channelA->frames());
    RUDPNATTestChecker atHomeB(b.home.executor(), channelB->frames());
    topology.setLoss(topology.routerA, 5);

    // Both directions at once. A sender keeps at most a few frames ahead of its receiver, as the
    // layers above do: the channel cannot hold a sender back, it can only end.
    constexpr std::uint64_t frames = 1500;
    constexpr std::uint64_t ahead = 32;
    auto sendAll = [&](RUDPFrameChannel& channel, RUDPNATTestChecker& receiver, std::uint64_t seed) {
        std::mt19937_64 random(seed);
        for (std::uint64_t i = 0; i < frames; ++i) {
            if (i >= ahead && !receiver.waitFor(i - ahead, 20s)) return;
            channel.send(rudpNATTestFrame(i, rudpNATTestSize(i, random), random));
        }
    };
    const auto started = std::chrono::steady_clock::now();
    std::thread fromA([&] { sendAll(*channelA, atHomeB, 1); });
    std::thread fromB([&] { sendAll(*channelB, atHomeA, 2); });
    fromA.join();
    fromB.join();
    EXPECT_TRUE(atHomeB.waitFor(frames, 20s)) << atHomeB.fault();
    EXPECT_TRUE(atHomeA.waitFor(frames, 20s)) << atHomeA.fault();
    EXPECT_EQ(atHomeB.faultOnly(), "");
    EXPECT_EQ(atHomeA.faultOnly(), "");
    RecordProperty(
        "seconds",
        std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    std::printf("%llu frames each way under 5%% loss in %.1f s\n", static_cast<unsigned long long>(frames),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    channelA->close();
    channelB->close();
}

} // namespace
} // namespace morvane
