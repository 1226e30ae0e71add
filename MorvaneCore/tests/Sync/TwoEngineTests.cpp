// Two machines of the mesh, each an engine in a network namespace of its own with its own data
// folder and avahi-daemon, joined by one switched network that also holds the relay stand-in:
// pairing from a code over the local network and over the relay, reconnects by the known-host
// handshake after either side restarts, a link that goes down and comes back, a relayed link
// that moves to the local network once that is reachable, and a local link that falls back to
// the relay membership the host handed over.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "Support/LANAvahiHost.h"
#include "Support/NetnsRig.h"
#include "Support/RelayStandIn.h"
#include "Support/TempDir.h"
#include "SyncSupport/EngineInstance.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* twoEngineAddressA = "10.9.0.1";
constexpr const char* twoEngineAddressB = "10.9.0.2";
constexpr const char* twoEngineRelayAddress = "10.9.0.10";

// The machines, their DNS-SD hosts and the relay, made once for the whole suite.
struct TwoEngineNetwork {
    NetnsRig rig;
    NetnsMachine& a = rig.addMachine("mesh-a");
    NetnsMachine& b = rig.addMachine("mesh-b");
    NetnsMachine& relayMachine = rig.addMachine("mesh-relay");
    bool wired = [this] {
        rig.addBridge(relayMachine, "br0", std::string(twoEngineRelayAddress) + "/24");
        rig.linkToBridge(a, "eth0", std::string(twoEngineAddressA) + "/24", relayMachine, "br0");
        rig.linkToBridge(b, "eth0", std::string(twoEngineAddressB) + "/24", relayMachine, "br0");
        return true;
    }();
    LANAvahiHost avahiA{rig, a, "mesh-a", "eth0"};
    LANAvahiHost avahiB{rig, b, "mesh-b", "eth0"};
    // Started on the relay machine's thread, so that it runs in that namespace; TLS because the
    // engine speaks plain http only to loopback.
    std::unique_ptr<RelayStandIn> relay =
        relayMachine.call([] { return RelayStandIn::start({.tls = true, .host = twoEngineRelayAddress}); });
    std::optional<std::string> earlierTrust = [] {
        const char* value = std::getenv("SSL_CERT_FILE");
        return value ? std::optional<std::string>(value) : std::nullopt;
    }();
    bool trusted = [this] {
        ::setenv("SSL_CERT_FILE", relay->trustFile().c_str(), 1);
        return true;
    }();

    ~TwoEngineNetwork() {
        if (earlierTrust)
            ::setenv("SSL_CERT_FILE", earlierTrust->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }
};

class TwoEngines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (NetnsRig::unavailableReason()) return;
        network_ = new TwoEngineNetwork();
    }
    static void TearDownTestSuite() {
        delete network_;
        network_ = nullptr;
    }

    void SetUp() override {
        if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
        ASSERT_NE(network_, nullptr);
    }
    void TearDown() override {
        engineB.reset();
        engineA.reset();
    }

    // A fresh pair of engines for each case, on ports of their own, so no case inherits the
    // pairings of another. They are below the ephemeral range, so that no outgoing socket of an
    // engine (its relay room's) holds one first, which a block of the port would then cut.
    void makeEngines(bool withRelay) {
        static std::uint16_t nextPort = 27100;
        const std::uint16_t port = nextPort++;
        EngineInstance::Options a{.label = "Studio Mac", .address = twoEngineAddressA, .lanPort = port};
        EngineInstance::Options b{.label = "Laptop", .address = twoEngineAddressB, .lanPort = port};
        if (withRelay) {
            a.relayURL = network_->relay->baseURL();
            b.relayURL = network_->relay->baseURL();
        }
        engineA = std::make_unique<EngineInstance>(network_->a, folder.path / "a", a);
        engineB = std::make_unique<EngineInstance>(network_->b, folder.path / "b", b);
        engineA->start();
        engineB->start();
    }

    // Both families' routes of B's shared network: DNS-SD hands out the link-local IPv6 address
    // as well as the IPv4 one, and either may be the one dialled.
    static std::vector<std::vector<std::string>> routesOfB(const std::string& verb) {
        return {{"ip", "route", verb, "10.9.0.0/24", "dev", "eth0"},
                {"ip", "-6", "route", verb, "fe80::/64", "dev", "eth0"}};
    }

    static NetnsMachine& machineA() { return network_->a; }
    static NetnsMachine& machineB() { return network_->b; }

    // Drops TCP to `port` arriving at machine A, so its local-network listener is unreachable
    // while the relay still carries; nothing is rejected, so a dial waits for its time-out.
    // Lifted when it goes: the network is the suite's, and a case that fails midway still gives it
    // back whole.
    struct LANBlock {
        LANBlock() = default;
        LANBlock(const LANBlock&) = delete;
        LANBlock& operator=(const LANBlock&) = delete;
        ~LANBlock() {
            try {
                unblockLAN();
            } catch (...) {
                logDroppedError(LogCategory::platform, "Could not lift the LAN block");
            }
        }
    };
    [[nodiscard]] static LANBlock blockLAN(std::uint16_t port) {
        machineA().run({"nft", "add", "table", "inet", "meshblock"});
        machineA().run(
            {"nft", "add", "chain", "inet", "meshblock", "in", "{ type filter hook input priority 0 ; }"});
        machineA().run(
            {"nft", "add", "rule", "inet", "meshblock", "in", "tcp", "dport", std::to_string(port), "drop"});
        return {};
    }
    static void unblockLAN() { machineA().run({"nft", "delete", "table", "inet", "meshblock"}); }

    TempDir folder{"morvane-two-engines"};
    std::unique_ptr<EngineInstance> engineA;
    std::unique_ptr<EngineInstance> engineB;

    static inline TwoEngineNetwork* network_ = nullptr;
};

TEST_F(TwoEngines, PairByCodeOverTheLocalNetworkThenReconnectAfterEitherSideRestarts) {
    makeEngines(false);
    const std::string code = engineA->pairingCode();
    const EngineInstance::Presence paired = engineB->pair(code);
    EXPECT_EQ(paired.deviceID, engineA->deviceID());
    EXPECT_EQ(paired.label, "Studio Mac");

    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::lan);
    engineA->waitForRegistered(engineB->deviceID(), true);
    bool recorded = false;
    for (const PairedDevice& device : engineA->pairedDevices()) {
        if (device.deviceID != engineB->deviceID()) continue;
        recorded = true;
        EXPECT_EQ(device.kind, PeerKind::mac());
        EXPECT_EQ(device.label, "Laptop");
        EXPECT_EQ(device.scope, DeviceScope::control)
            << "a computer that the host's user let in is a member with control";
    }
    EXPECT_TRUE(recorded);

    // The code paired one device: a second use finds the window closed.
    EXPECT_THROW(engineB->pair(code), std::exception);

    // The host restarts: the client sees the link drop and reconnects with the known key.
    engineA->stop();
    engineB->waitForNoLink(engineA->deviceID());
    engineA->start();
    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::lan);
    engineA->waitForRegistered(engineB->deviceID(), true);

    // The client restarts: its new client finds the host from the paired-device file alone.
    engineB->stop();
    engineA->waitForRegistered(engineB->deviceID(), false);
    engineB->start();
    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::lan);
    engineA->waitForRegistered(engineB->deviceID(), true);
}

TEST_F(TwoEngines, ALinkThatGoesDownIsRedialledWhenTheNetworkComesBack) {
    makeEngines(false);
    engineB->pair(engineA->pairingCode());
    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::lan);
    // The network is the suite's: a case that fails midway still gives it back whole.
    struct Restore {
        ~Restore() {
            try {
                machineB().tryRun({"ip", "link", "set", "eth0", "up"});
                for (const auto& add : routesOfB("add"))
                    machineB().tryRun(add);
            } catch (...) {
                logDroppedError(LogCategory::platform, "Could not restore B's link and routes");
            }
        }
    } restoreAtEnd;

    machineB().run({"ip", "link", "set", "eth0", "down"});
    engineB->waitForNoLink(engineA->deviceID(), 40s);
    engineA->waitForRegistered(engineB->deviceID(), false, 40s);
    // Several passes fail meanwhile; the back-off is capped at three seconds here.
    std::this_thread::sleep_for(4s);

    machineB().run({"ip", "link", "set", "eth0", "up"});
    const auto back = std::chrono::steady_clock::now();
    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::lan, 40s);
    const auto took = std::chrono::steady_clock::now() - back;
    // One capped pause, a dial time-out of a pass already under way, and the handshake, with
    // room for a loaded machine.
    EXPECT_LT(took, 20s) << "the back-off grows linearly and stops at its cap";
    engineA->waitForRegistered(engineB->deviceID(), true);

    // The same with the interface up but its routes gone: every dial fails at once meanwhile.
    for (const auto& del : routesOfB("del"))
        machineB().run(del);
    engineB->waitForNoLink(engineA->deviceID(), 40s);
    std::this_thread::sleep_for(4s);
    for (const auto& add : routesOfB("add"))
        machineB().run(add);
    const auto routed = std::chrono::steady_clock::now();
    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::lan, 40s);
    EXPECT_LT(std::chrono::steady_clock::now() - routed, 20s);
}

TEST_F(TwoEngines, PairOverTheRelayThenMoveToTheLocalNetworkOnceItIsReachable) {
    makeEngines(true);
    const LANBlock blocked = blockLAN(engineA->lanPort());

    // A code with the relay room only: the pairing link and the first managed link are relayed,
    // and the probe of the host's local-network address finds it unreachable.
    const EngineInstance::Presence paired = engineB->pair(engineA->pairingCode(false, true));
    EXPECT_EQ(paired.deviceID, engineA->deviceID());
    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::relay, 40s);
    engineA->waitForRegistered(engineB->deviceID(), true);
    // The probe's dial waits out its four seconds; the link stays relayed meanwhile.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(engineB->waitForLink(engineA->deviceID(), std::nullopt).transport, SyncTransportHint::relay);

    // Once the local network carries again, the next relayed link is given up for it.
    unblockLAN();
    engineA->stop();
    engineB->waitForNoLink(engineA->deviceID());
    engineA->start();
    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::lan, 40s);
    engineA->waitForRegistered(engineB->deviceID(), true);
}

// Paired over the local network alone, the host hands the client a relay membership of its
// own once the link is up; when the local network then stops carrying, the link comes back
// over the relay with no new pairing.
TEST_F(TwoEngines, ALocalLinkThatStopsCarryingComesBackOverTheRelayTheHostHandedOver) {
    makeEngines(true);
    engineB->pair(engineA->pairingCode());
    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::lan);
    engineA->waitForRegistered(engineB->deviceID(), true);
    const auto handedOver = [&] {
        for (const PairedDevice& device : engineB->pairedDevices())
            if (device.deviceID == engineA->deviceID()) return device.relayMembershipToken.has_value();
        return false;
    };
    // The host mints the membership after the hello; a bound only a hang reaches.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!handedOver() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(handedOver()) << "B holds no relay membership of A";

    const LANBlock blocked = blockLAN(engineA->lanPort());
    engineB->waitForLink(engineA->deviceID(), SyncTransportHint::relay, 90s);
    engineA->waitForRegistered(engineB->deviceID(), true);
}

} // namespace
} // namespace morvane::testing
