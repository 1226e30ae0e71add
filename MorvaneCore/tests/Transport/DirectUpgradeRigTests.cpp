// The direct-path upgrade between two machines in homes behind real NAT: a connection relayed
// through the public network moves onto a punched UDP path and back, under packet loss, while
// frames flow both ways; behind symmetric NAT on both sides the upgrade is declined and the
// connection stays on the relay. Candidates are gathered for real (interfaces of each home and
// STUN against the rig's coturn), so every punch stays inside the rig's namespaces.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "MorvaneProtocol/FDFrameChannel.h"
#include "Support/DirectUpgradeEnds.h"
#include "Support/NetnsRig.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr unsigned short upgradeRigRelayPort = 7000;

// The stand-in for the relay: a TCP service in the public network that joins the first two
// connections it accepts byte for byte, as the relay joins a host's and a client's sockets.
boost::asio::awaitable<void> upgradeRigPipe(std::shared_ptr<boost::asio::ip::tcp::socket> from,
                                            std::shared_ptr<boost::asio::ip::tcp::socket> to) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        boost::system::error_code error;
        const auto n = co_await from->async_read_some(
            boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error) break;
        co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error) break;
    }
    boost::system::error_code ignored;
    to->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

boost::asio::awaitable<void> upgradeRigRelay(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor) {
    auto a = std::make_shared<boost::asio::ip::tcp::socket>(
        co_await acceptor->async_accept(boost::asio::use_awaitable));
    auto b = std::make_shared<boost::asio::ip::tcp::socket>(
        co_await acceptor->async_accept(boost::asio::use_awaitable));
    a->set_option(boost::asio::ip::tcp::no_delay(true));
    b->set_option(boost::asio::ip::tcp::no_delay(true));
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, upgradeRigPipe(a, b), boost::asio::detached);
    boost::asio::co_spawn(executor, upgradeRigPipe(b, a), boost::asio::detached);
}

// A connected TCP socket made on the calling thread, so inside its machine's namespace.
int upgradeRigConnect(const char* address, unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot reach the relay stand-in");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

DirectAttemptGathering upgradeRigGathering() {
    return [] {
        return DirectAttemptState::gather(std::vector<std::string>{"203.0.113.10:3478", "203.0.113.11:3478"});
    };
}

// Sends numbered data frames, four every 2 ms, until told to stop, counting them.
struct UpgradeRigSender {
    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> sent = 0;
};

boost::asio::awaitable<void> upgradeRigSend(std::shared_ptr<MultipathFrameChannel> mux,
                                            std::shared_ptr<UpgradeRigSender> sender, std::uint64_t seed) {
    BootTimer timer(co_await boost::asio::this_coro::executor);
    std::uint64_t state = seed;
    while (!sender->stop) {
        for (int burst = 0; burst < 4; ++burst) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // Mostly small frames (empty ones too), now and then one of up to 256 KiB.
            std::size_t size = (state >> 33) % 32 == 0 ? (state >> 20) % (256 * 1024) : (state >> 24) % 2048;
            // Now and then one large frame, cut into thousands of datagrams on the direct path.
            if (sender->sent % 2800 == 2799) size = 4 * 1024 * 1024;
            mux->send(DirectFrameCheck::frame(sender->sent, size));
            ++sender->sent;
        }
        timer.expires_after(2ms);
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
}

bool upgradeRigEventually(const std::function<bool()>& condition, BootClock::duration within) {
    const auto end = BootClock::now() + within;
    while (!condition()) {
        if (BootClock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Both homes, the relay stand-in between them, and each end's multipath channel.
struct UpgradeRig {
    NetnsRig rig;
    NetnsNATTopology topology;
    std::unique_ptr<DirectTestHostEnd> host;     // in home A
    std::unique_ptr<DirectTestClientEnd> client; // in home B

    explicit UpgradeRig(NetnsNAT nat) : topology(rig, nat, nat) {
        // Masquerade alone filters by the far end: the host's first punch, arriving before the
        // client's own has opened the mapping, leaves an entry at the client's router that makes
        // the client's punches leave from another port. A cone NAT's filtering does not depend on
        // the far end, so a new datagram on the public side reaches the home.
        if (nat == NetnsNAT::cone)
            for (auto [router, home] : {std::pair{&topology.routerA, NetnsNATTopology::homeAAddress},
                                        std::pair{&topology.routerB, NetnsNATTopology::homeBAddress}})
                router->run(
                    {"nft", std::string("add chain ip nat in { type nat hook prerouting priority -100; }; "
                                        "add rule ip nat in iifname \"wan0\" udp dport 1024-65535 dnat to ") +
                                home});
        auto& relayMachine = topology.publicNet;
        relayMachine.call([&relayMachine] {
            auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(
                relayMachine.context(),
                boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(NetnsNATTopology::stunAddress1),
                                               upgradeRigRelayPort));
            boost::asio::co_spawn(relayMachine.context(), upgradeRigRelay(acceptor), boost::asio::detached);
        });
        const int hostFD = topology.homeA.call(
            [] { return upgradeRigConnect(NetnsNATTopology::stunAddress1, upgradeRigRelayPort); });
        const int clientFD = topology.homeB.call(
            [] { return upgradeRigConnect(NetnsNATTopology::stunAddress1, upgradeRigRelayPort); });
        host = std::make_unique<DirectTestHostEnd>(
            topology.homeA.executor(),
            std::make_shared<FDFrameChannel>(topology.homeA.executor(), hostFD, "relay"),
            upgradeRigGathering());
        client = std::make_unique<DirectTestClientEnd>(
            topology.homeB.executor(),
            std::make_shared<FDFrameChannel>(topology.homeB.executor(), clientFD, "relay"));
    }

    ~UpgradeRig() {
        // The ends' channels go before the machines whose contexts run them.
        client.reset();
        host.reset();
        std::this_thread::sleep_for(100ms);
    }

    bool upgrade(int attempts = 1) {
        auto run = DirectUpgradeDriver::run(topology.homeB.executor(), client->mux, attempts, 200ms, 20s,
                                            client->box, client->send(), upgradeRigGathering());
        auto result =
            boost::asio::co_spawn(topology.homeB.context(), std::move(run), boost::asio::use_future);
        if (result.wait_for(50s) != std::future_status::ready)
            throw std::runtime_error("the upgrade did not end");
        return result.get();
    }
};

} // namespace

TEST(DirectUpgradeRig, ConeHomesMoveTheRelayedConnectionDirectAndBackUnderLoss) {
    if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    UpgradeRig rig(NetnsNAT::cone);
    rig.topology.setLoss(rig.topology.routerA, 5);
    rig.topology.setLoss(rig.topology.routerB, 5);

    auto fromClient = std::make_shared<UpgradeRigSender>();
    auto fromHost = std::make_shared<UpgradeRigSender>();
    boost::asio::co_spawn(rig.topology.homeB.context(), upgradeRigSend(rig.client->mux, fromClient, 1),
                          boost::asio::detached);
    boost::asio::co_spawn(rig.topology.homeA.context(), upgradeRigSend(rig.host->mux, fromHost, 2),
                          boost::asio::detached);

    const bool upgraded = rig.upgrade();
    ASSERT_TRUE(upgraded);
    ASSERT_TRUE(
        upgradeRigEventually([&] { return rig.host->mux->activePath() == SyncTransportHint::direct; }, 10s));
    EXPECT_EQ(rig.client->mux->activePath(), SyncTransportHint::direct);
    EXPECT_EQ(rig.host->replies->sent(), (std::vector<std::string>{"answer", "go"}));
    // The host punched its way to the client's mapped address on the public side.
    const auto answer = rig.host->replies->lastAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->natClass, NATClass::cone);
    EXPECT_TRUE(
        std::any_of(answer->candidates.begin(), answer->candidates.end(), [](const DirectCandidate& c) {
            return c.kind == DirectCandidate::Kind::reflexive &&
                   c.ip == NetnsNATTopology::routerAPublicAddress;
        }));

    // A while on the direct path, then both ends fall back to the relay.
    std::this_thread::sleep_for(2s);
    EXPECT_GT(rig.client->mux->counters().nextDirectSeq, 200u);
    EXPECT_GT(rig.host->mux->counters().nextDirectSeq, 200u);
    rig.client->mux->failbackToRelay();
    rig.host->mux->failbackToRelay();
    ASSERT_TRUE(upgradeRigEventually(
        [&] {
            return rig.client->mux->activePath() != SyncTransportHint::direct &&
                   rig.host->mux->activePath() != SyncTransportHint::direct;
        },
        20s));
    // The traffic goes on until a 4 MiB frame has crossed and more followed it, however slowly
    // a loaded machine sends.
    EXPECT_TRUE(upgradeRigEventually([&] { return fromClient->sent.load() > 4000u; }, 60s));
    std::this_thread::sleep_for(1s);

    fromClient->stop = true;
    fromHost->stop = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rig.host->data->waitFor(fromClient->sent, 30000))
        << rig.host->data->received() << " of " << fromClient->sent;
    EXPECT_TRUE(rig.client->data->waitFor(fromHost->sent, 30000))
        << rig.client->data->received() << " of " << fromHost->sent;
    EXPECT_EQ(rig.host->data->fault(), "");
    EXPECT_EQ(rig.client->data->fault(), "");
    RecordProperty("framesEachWay", std::to_string(fromClient->sent) + "/" + std::to_string(fromHost->sent));
}

TEST(DirectUpgradeRig, SymmetricHomesAreDeclinedAndStayOnTheRelay) {
    if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    UpgradeRig rig(NetnsNAT::symmetric);

    auto fromClient = std::make_shared<UpgradeRigSender>();
    boost::asio::co_spawn(rig.topology.homeB.context(), upgradeRigSend(rig.client->mux, fromClient, 3),
                          boost::asio::detached);

    EXPECT_FALSE(rig.upgrade());
    EXPECT_EQ(rig.host->replies->sent(), std::vector<std::string>{"decline: both ends behind symmetric NAT"});
    EXPECT_NE(rig.client->mux->activePath(), SyncTransportHint::direct);
    EXPECT_NE(rig.host->mux->activePath(), SyncTransportHint::direct);
    EXPECT_TRUE(rig.client->mux->canAttachDirect());

    fromClient->stop = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rig.host->data->waitFor(fromClient->sent, 20000)) << rig.host->data->received();
    EXPECT_EQ(rig.host->data->fault(), "");
}

TEST(DirectUpgradeRig, GatheringListsIPv6ThenTheMappingThenTheInterfaceAddresses) {
    if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    NetnsRig rig;
    NetnsNATTopology topology(rig, NetnsNAT::cone, NetnsNAT::cone);
    // Home A has a global IPv6 address besides its link-local ones; home B only link-local ones.
    topology.homeA.run({"ip", "-6", "addr", "add", "2001:db8::5/64", "dev", "eth0", "nodad"});
    const auto gatherIn = [](NetnsMachine& machine, std::vector<std::string> servers) {
        auto work = DirectAttemptState::gather(std::move(servers));
        return boost::asio::co_spawn(machine.context(), std::move(work), boost::asio::use_future).get();
    };
    const std::vector<std::string> servers{"203.0.113.10:3478", "203.0.113.11:3478"};

    const auto a = gatherIn(topology.homeA, servers);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->sockets.v6);
    EXPECT_EQ(a->natClass, NATClass::cone);
    const std::vector<DirectCandidate> expectedA{
        {DirectCandidate::Kind::ipv6, "2001:db8::5", a->sockets.v6->localPort()},
        // Cone: the router keeps the socket's port.
        {DirectCandidate::Kind::reflexive, NetnsNATTopology::routerAPublicAddress,
         a->sockets.v4->localPort()},
        {DirectCandidate::Kind::local, NetnsNATTopology::homeAAddress, a->sockets.v4->localPort()},
    };
    EXPECT_EQ(a->candidates, expectedA);
    EXPECT_EQ(a->offer().token.size(), 16u);

    const auto b = gatherIn(topology.homeB, servers);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->sockets.v6);
    ASSERT_EQ(b->candidates.size(), 2u);
    EXPECT_EQ(b->candidates[0].kind, DirectCandidate::Kind::reflexive);
    EXPECT_EQ(b->candidates[1], (DirectCandidate{DirectCandidate::Kind::local, NetnsNATTopology::homeBAddress,
                                                 b->sockets.v4->localPort()}));
    EXPECT_NE(a->localToken, b->localToken);

    // Only loopback and no answer from the one server: no attempt.
    auto& alone = rig.addMachine("alone");
    EXPECT_FALSE(gatherIn(alone, {"203.0.113.10:3478"}));
}
