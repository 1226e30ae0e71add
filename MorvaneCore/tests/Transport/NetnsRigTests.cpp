// The namespace rig itself: the other transport tests trust it to put sockets where it says, to
// translate addresses like the NAT it claims to be, and to drop what it is told to drop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Support/NetnsRig.h"

namespace morvane::testing {
namespace {

#define RIG_TEST_REQUIRE_NAMESPACES()                                                                        \
    do {                                                                                                     \
        if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;                            \
    } while (0)

// A UDP socket on the calling thread's namespace; what the echo thread saw as the sender.
struct RigTestUDP {
    int fd = -1;
    explicit RigTestUDP(const std::string& address = "0.0.0.0", unsigned short port = 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind";
    }
    ~RigTestUDP() { ::close(fd); }
    void sendTo(const std::string& address, unsigned short port, const std::string& text) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The text and "ip:port" of the sender, or empty after `waitMs`.
    std::pair<std::string, std::string> receive(int waitMs = 2000) const {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, waitMs) != 1) return {};
        char buffer[512];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto got =
            ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        char ip[16] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        return {std::string(buffer, got > 0 ? got : 0),
                std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))};
    }
};

TEST(NetnsRig, MachinesAreSeparateNetworks) {
    RIG_TEST_REQUIRE_NAMESPACES();
    NetnsRig rig;
    auto& a = rig.addMachine("a");
    auto& b = rig.addMachine("b");
    rig.link(a, "eth0", "192.168.7.1/24", b, "eth0", "192.168.7.2/24");

    // Commands see their machine's interfaces, not the test's nor the other machine's.
    EXPECT_NE(a.run({"ip", "-4", "addr", "show", "dev", "eth0"}).find("192.168.7.1/24"), std::string::npos);
    EXPECT_NE(b.run({"ip", "-4", "addr", "show", "dev", "eth0"}).find("192.168.7.2/24"), std::string::npos);
    EXPECT_NE(a.tryRun({"ip", "link", "show", "dev", "nosuchif"}).exitCode, 0);
    EXPECT_THROW(a.run({"false"}), std::runtime_error);

    // A socket made on b's thread is reachable at b's address from a's thread, and the sender
    // it sees is a's address.
    auto echo = b.call([] { return std::make_unique<RigTestUDP>("192.168.7.2", 4000); });
    a.call([&] {
        RigTestUDP client;
        client.sendTo("192.168.7.2", 4000, "hello");
        const auto [text, sender] = b.call([&] { return echo->receive(); });
        EXPECT_EQ(text, "hello");
        EXPECT_EQ(sender.substr(0, sender.find(':')), "192.168.7.1");
    });
    // The test's own namespace has no such address.
    RigTestUDP outsider;
    outsider.sendTo("192.168.7.2", 4000, "lost");
    EXPECT_EQ(b.call([&] { return echo->receive(200).first; }), "");
    b.call([&] { echo.reset(); });
}

TEST(NetnsRig, SpawnedDaemonStopsWithTheRig) {
    RIG_TEST_REQUIRE_NAMESPACES();
    pid_t pid = 0;
    {
        NetnsRig rig;
        auto& a = rig.addMachine("a");
        auto sleeper = a.spawn({"sleep", "600"});
        pid = sleeper->pid();
        EXPECT_TRUE(sleeper->isRunning());
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(NetnsRig, SpawnBindsFoldersInItsOwnMountNamespace) {
    RIG_TEST_REQUIRE_NAMESPACES();
    NetnsRig rig;
    auto& a = rig.addMachine("a");
    const auto source = rig.folder() / "private-run";
    const auto target = rig.folder() / "run";
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(target);
    auto writer = a.spawn({"sh", "-c", "echo mine > " + (target / "mark").string()},
                          {.bindMounts = {{source, target}}});
    for (int i = 0; i < 200 && writer->isRunning(); ++i)
        ::usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(source / "mark"));
    EXPECT_FALSE(std::filesystem::exists(target / "mark"));
}

struct RigTestNATCase {
    NetnsNAT nat;
    bool samePortForEveryDestination;
};

class NetnsRigNAT : public ::testing::TestWithParam<RigTestNATCase> {};

// A home's socket is seen from the public side at its router's address; a cone router keeps
// one mapped port for both servers, a symmetric one gives each destination a port of its own.
TEST_P(NetnsRigNAT, MasqueradeMapsLikeItsKind) {
    RIG_TEST_REQUIRE_NAMESPACES();
    NetnsRig rig;
    NetnsNATTopology net(rig, GetParam().nat, GetParam().nat, /*withSTUN=*/false);
    auto one =
        net.publicNet.call([] { return std::make_unique<RigTestUDP>(NetnsNATTopology::stunAddress1, 5000); });
    auto two =
        net.publicNet.call([] { return std::make_unique<RigTestUDP>(NetnsNATTopology::stunAddress2, 5000); });
    auto home = net.homeA.call([] { return std::make_unique<RigTestUDP>("0.0.0.0", 40000); });
    net.homeA.call([&] {
        home->sendTo(NetnsNATTopology::stunAddress1, 5000, "x");
        home->sendTo(NetnsNATTopology::stunAddress2, 5000, "y");
    });
    const auto seenByOne = net.publicNet.call([&] { return one->receive().second; });
    const auto seenByTwo = net.publicNet.call([&] { return two->receive().second; });
    ASSERT_FALSE(seenByOne.empty());
    ASSERT_FALSE(seenByTwo.empty());
    EXPECT_EQ(seenByOne.substr(0, seenByOne.find(':')), NetnsNATTopology::routerAPublicAddress);
    EXPECT_EQ(seenByOne == seenByTwo, GetParam().samePortForEveryDestination)
        << seenByOne << " " << seenByTwo;

    // The reply finds its way back through the mapping.
    net.publicNet.call([&] {
        const auto port = static_cast<unsigned short>(std::stoi(seenByOne.substr(seenByOne.find(':') + 1)));
        one->sendTo(NetnsNATTopology::routerAPublicAddress, port, "back");
    });
    EXPECT_EQ(net.homeA.call([&] { return home->receive().first; }), "back");
    net.publicNet.call([&] {
        one.reset();
        two.reset();
    });
    net.homeA.call([&] { home.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetnsRigNAT,
                         ::testing::Values(RigTestNATCase{NetnsNAT::cone, true},
                                           RigTestNATCase{NetnsNAT::symmetric, false}),
                         [](const auto& info) {
                             return info.param.nat == NetnsNAT::cone ? "cone" : "symmetric";
                         });

TEST(NetnsRig, LossDropsAboutThatShareAndCanBeLifted) {
    RIG_TEST_REQUIRE_NAMESPACES();
    NetnsRig rig;
    auto& a = rig.addMachine("a");
    auto& b = rig.addMachine("b");
    rig.link(a, "eth0", "192.168.8.1/24", b, "eth0", "192.168.8.2/24");
    auto sink = b.call([] { return std::make_unique<RigTestUDP>("192.168.8.2", 4001); });
    const auto countArrivals = [&](int sent) {
        a.call([&] {
            RigTestUDP source;
            for (int i = 0; i < sent; ++i)
                source.sendTo("192.168.8.2", 4001, "p");
        });
        return b.call([&] {
            int got = 0;
            while (!sink->receive(300).first.empty())
                ++got;
            return got;
        });
    };
    rig.setLoss(b, 50);
    const int withLoss = countArrivals(200);
    EXPECT_GT(withLoss, 60);
    EXPECT_LT(withLoss, 140);
    rig.setLoss(b, 0);
    EXPECT_EQ(countArrivals(100), 100);
    b.call([&] { sink.reset(); });
}

TEST(NetnsRig, DelayedLinkHoldsEachDirection) {
    RIG_TEST_REQUIRE_NAMESPACES();
    if (auto reason = NetnsRig::delayedLinkUnavailableReason()) GTEST_SKIP() << *reason;
    NetnsRig rig;
    auto& a = rig.addMachine("a");
    auto& b = rig.addMachine("b");
    rig.delayedLink(a, "tap0", "192.168.9.1/24", b, "tap0", "192.168.9.2/24", std::chrono::milliseconds(60));
    auto echo = b.call([] { return std::make_unique<RigTestUDP>("192.168.9.2", 4002); });
    auto client = a.call([] { return std::make_unique<RigTestUDP>("192.168.9.1", 4003); });
    // The first exchange also resolves the neighbours' hardware addresses; time the later ones.
    std::chrono::steady_clock::duration fastest = std::chrono::hours(1);
    for (int i = 0; i < 4; ++i) {
        const auto start = std::chrono::steady_clock::now();
        a.call([&] { client->sendTo("192.168.9.2", 4002, "ping"); });
        ASSERT_EQ(b.call([&] { return echo->receive(3000).first; }), "ping");
        b.call([&] { echo->sendTo("192.168.9.1", 4003, "pong"); });
        ASSERT_EQ(a.call([&] { return client->receive(3000).first; }), "pong");
        if (i > 0) fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    }
    // Both directions' 60 ms, less the fraction of a millisecond the queue's timer may release a
    // packet early by; one direction alone would take half.
    EXPECT_GE(fastest, std::chrono::milliseconds(115));
    EXPECT_LT(fastest, std::chrono::milliseconds(400));
    b.call([&] { echo.reset(); });
    a.call([&] { client.reset(); });
}

TEST(NetnsRig, STUNServerAnswersOnBothAddresses) {
    RIG_TEST_REQUIRE_NAMESPACES();
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
    NetnsRig rig;
    // The constructor waits for an answer on both addresses, or throws with coturn's log.
    NetnsNATTopology net(rig, NetnsNAT::cone, NetnsNAT::symmetric);
    EXPECT_TRUE(net.stunServer()->isRunning());
    EXPECT_EQ(NetnsNATTopology::stunServers(), "203.0.113.10:3478,203.0.113.11:3478");
}

} // namespace
} // namespace morvane::testing
