// The peer client's links against a real sync host: what a link that comes up changes, how the
// loop comes back after a link that was up, which links a network change or a wake drops, and
// the promotion of a relay link to the local network. The dialer hands out socketpairs whose
// other end the host serves.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "SyncSupport/HostHarness.h"
#include "SyncSupport/PeerHarness.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::HostHarness;
using testing::PeerHarness;
using MeshPeerLivePresences = std::vector<MeshPeerClient::PeerPresence>;

// One host the peer knows, served by a HostHarness; the peer is seeded on it as a control Mac.
// Made before the peer's harness, so that the peer (and every link it holds) goes first.
struct MeshPeerLiveHost {
    explicit MeshPeerLiveHost(const DeviceIdentity& peerIdentity, WireCapabilities caps = {}) {
        host.bridge->update([&](testing::RecordingBridge& bridge) { bridge.caps = caps; });
        host.seed(peerIdentity, PeerKind::mac(), DeviceScope::control, "Peer Mac");
    }
    std::string id() const { return host.hostIdentity.hostID(); }
    PairedDevice record(std::optional<PeerAddresses> addresses,
                        std::optional<std::string> token = std::nullopt) {
        return PeerHarness::hostRecord(id(), "Old label", host.hostIdentity.staticPublicKey(),
                                       std::move(addresses), std::move(token));
    }
    // A fresh connection to the host, its client end on the peer's threads; remembered so that
    // the test can cut it.
    std::shared_ptr<FrameChannel> connect(const PeerEndpoint& endpoint,
                                          boost::asio::any_io_executor peerSide) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
        auto hostEnd =
            std::make_shared<FDFrameChannel>(host.io.get_executor(), fds[0], "peer", endpoint.transport());
        auto clientEnd =
            std::make_shared<FDFrameChannel>(peerSide, fds[1], endpoint.description(), endpoint.transport());
        if (!host.listener->yield(hostEnd)) hostEnd->close();
        std::lock_guard guard(mutex);
        channels.push_back(clientEnd);
        return clientEnd;
    }
    void cutLatest() {
        std::lock_guard guard(mutex);
        if (auto latest = channels.back().lock()) latest->close();
    }

    HostHarness host;
    std::mutex mutex;
    // Weak: the client ends live on the peer's threads and must go with the peer.
    std::vector<std::weak_ptr<FrameChannel>> channels;
};

PeerAddresses meshPeerLiveAddresses(std::optional<std::string> lanHint, std::optional<std::string> tailnet) {
    PeerAddresses addresses;
    addresses.lanHint = std::move(lanHint);
    addresses.tailnet = std::move(tailnet);
    return addresses;
}

std::function<bool(const MeshPeerLivePresences&)>
meshPeerLiveShows(std::string deviceID, bool connected,
                  std::optional<SyncTransportHint> transport = std::nullopt) {
    return [=](const MeshPeerLivePresences& list) {
        for (const auto& presence : list)
            if (presence.deviceID == deviceID)
                return presence.connected == connected && (!transport || presence.transport == transport);
        return false;
    };
}

std::size_t meshPeerLiveDialsOf(const PeerHarness& peer, const PeerEndpoint& endpoint) {
    std::size_t count = 0;
    for (const auto& asked : peer.dialer->endpoints())
        count += asked == endpoint;
    return count;
}

// Polls the test thread's condition; false when `bound` passes first.
bool meshPeerLiveEventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

TEST(MeshPeerClientLiveLinks, LinkUpRefreshesTheRecordAndComesBackOneStepAfterADrop) {
    auto options = PeerHarness::quickOptions();
    options.timing.backoffStep = 300ms;
    options.config.maxReconnectDelay = 5s;
    MeshPeerLiveHost live(options.identity);
    PeerHarness peer(options);
    const PeerEndpoint lan = PeerEndpoint::lan("127.0.0.1", 4000);
    PairedDevice record = live.record(meshPeerLiveAddresses("127.0.0.1:4000", std::nullopt));
    record.lastSeenAt.reset();
    peer.store->upsert(record);
    // The host announces only its tailnet address: the known hint must stay beside it.
    live.host.bridge->update([](testing::RecordingBridge& bridge) {
        bridge.addresses = std::optional<PeerAddresses>(meshPeerLiveAddresses(std::nullopt, "host.tail.net"));
    });
    // Two failed passes first, so that the attempt counter stands at two when the link comes up.
    std::atomic<int> dials{0};
    peer.dialer->answer = [&](const PeerEndpoint& endpoint) -> std::shared_ptr<FrameChannel> {
        if (++dials <= 2) return nullptr;
        return live.connect(endpoint, peer.pool.executor());
    };
    peer.start();
    ASSERT_TRUE(peer.waitForPresence(meshPeerLiveShows(live.id(), true, SyncTransportHint::lan)));

    // The welcome renamed the host and stamped it as seen.
    std::optional<PairedDevice> refreshed = peer.store->device(live.id());
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->label, "Test Host");
    EXPECT_TRUE(refreshed->lastSeenAt);
    ASSERT_TRUE(refreshed->addresses);
    EXPECT_EQ(refreshed->addresses->lanHint, "127.0.0.1:4000");
    EXPECT_EQ(refreshed->addresses->tailnet, "host.tail.net");
    auto links = peer.pool.run(peer.client->liveClients());
    EXPECT_TRUE(links.contains(live.id()));

    // After a link that was up, the next pass waits one step, not the three that two failed
    // passes and a third would have earned.
    live.cutLatest();
    const auto cut = BootClock::now();
    ASSERT_TRUE(peer.waitForPresence(meshPeerLiveShows(live.id(), false)));
    ASSERT_TRUE(peer.dialer->waitForDials(4, 5s));
    const auto gap = peer.dialer->dials()[3].at - cut;
    EXPECT_GE(gap, 290ms);
    EXPECT_LT(gap, 850ms);
    EXPECT_TRUE(peer.waitForPresence(meshPeerLiveShows(live.id(), true, SyncTransportHint::lan)));
    EXPECT_EQ(meshPeerLiveDialsOf(peer, lan), 4u);
}

TEST(MeshPeerClientLiveLinks, NetworkChangeDropsLocalLinksAndKeepsTailnetLinks) {
    const auto options = PeerHarness::quickOptions();
    MeshPeerLiveHost overLAN(options.identity);
    MeshPeerLiveHost overTailnet(options.identity);
    PeerHarness peer(options);
    peer.store->upsert(overLAN.record(meshPeerLiveAddresses("127.0.0.1:4000", std::nullopt)));
    peer.store->upsert(overTailnet.record(meshPeerLiveAddresses(std::nullopt, "100.64.0.7")));
    const PeerEndpoint lan = PeerEndpoint::lan("127.0.0.1", 4000);
    const PeerEndpoint tailnet = PeerEndpoint::tailnet("100.64.0.7", 43753);
    peer.dialer->answer = [&](const PeerEndpoint& endpoint) {
        return endpoint == lan ? overLAN.connect(endpoint, peer.pool.executor())
                               : overTailnet.connect(endpoint, peer.pool.executor());
    };
    peer.start();
    ASSERT_TRUE(peer.waitForPresence([&](const MeshPeerLivePresences& list) {
        return meshPeerLiveShows(overLAN.id(), true)(list) && meshPeerLiveShows(overTailnet.id(), true)(list);
    }));

    peer.pool.run(peer.client->networkPathChanged());
    ASSERT_TRUE(meshPeerLiveEventually([&] { return meshPeerLiveDialsOf(peer, lan) == 2; }));
    EXPECT_TRUE(peer.waitForPresence([&](const MeshPeerLivePresences& list) {
        return meshPeerLiveShows(overLAN.id(), true)(list) && meshPeerLiveShows(overTailnet.id(), true)(list);
    }));
    EXPECT_EQ(meshPeerLiveDialsOf(peer, tailnet), 1u);

    // A dark wake keeps every link and asks each host again.
    const auto sessionsAsked = overTailnet.host.bridge->count("sessionSummaries");
    const auto dashboardsAsked = overTailnet.host.bridge->count("dashboardSnapshot");
    const auto dialsBefore = peer.dialer->dials().size();
    peer.pool.run(peer.client->refreshAfterWake(false));
    EXPECT_TRUE(overTailnet.host.bridge->waitForCalls("sessionSummaries", sessionsAsked + 1));
    EXPECT_TRUE(overTailnet.host.bridge->waitForCalls("dashboardSnapshot", dashboardsAsked + 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.dialer->dials().size(), dialsBefore);
}

TEST(MeshPeerClientLiveLinks, WakeAsksForPeersAndCastsOnlyWhereTheHostOffersThem) {
    struct Case {
        const char* name;
        bool canListPeers;
        bool canCast;
    };
    for (const Case& c : {Case{"peers and casts", true, true}, Case{"neither", false, false}}) {
        SCOPED_TRACE(c.name);
        const auto options = PeerHarness::quickOptions();
        WireCapabilities caps{};
        caps.canListPeers = c.canListPeers;
        caps.canCast = c.canCast;
        MeshPeerLiveHost live(options.identity, caps);
        PeerHarness peer(options);
        peer.store->upsert(live.record(meshPeerLiveAddresses(std::nullopt, "100.64.0.7")));
        peer.dialer->answer = [&](const PeerEndpoint& endpoint) {
            return live.connect(endpoint, peer.pool.executor());
        };
        MeshPeerClient::CastCursorProvider cursors = []() -> boost::asio::awaitable<std::vector<CastCursor>> {
            co_return std::vector<CastCursor>{};
        };
        peer.pool.run(peer.client->setCastHandlers(cursors, nullptr));
        peer.start();
        ASSERT_TRUE(peer.waitForPresence(meshPeerLiveShows(live.id(), true)));
        std::this_thread::sleep_for(200ms); // what the link's own start-up asks for
        const auto peersAsked = live.host.bridge->count("peerSummaries");
        const auto tipsAsked = live.host.bridge->count("castTips");
        const auto sessionsAsked = live.host.bridge->count("sessionSummaries");

        peer.pool.run(peer.client->refreshAfterWake(false));
        ASSERT_TRUE(live.host.bridge->waitForCalls("sessionSummaries", sessionsAsked + 1));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(live.host.bridge->count("peerSummaries"), peersAsked + (c.canListPeers ? 1 : 0));
        EXPECT_EQ(live.host.bridge->count("castTips"), tipsAsked + (c.canCast ? 1 : 0));
    }
}

TEST(MeshPeerClientLiveLinks, LocalAddressesGoToHostsThatTakeThem) {
    const auto options = PeerHarness::quickOptions();
    WireCapabilities takes{};
    takes.canUpdateAddresses = true;
    MeshPeerLiveHost taking(options.identity, takes);
    MeshPeerLiveHost ignoring(options.identity);
    PeerHarness peer(options);
    peer.store->upsert(taking.record(meshPeerLiveAddresses("127.0.0.1:4000", std::nullopt)));
    peer.store->upsert(ignoring.record(meshPeerLiveAddresses("127.0.0.1:4001", std::nullopt)));
    peer.dialer->answer = [&](const PeerEndpoint& endpoint) {
        return endpoint == PeerEndpoint::lan("127.0.0.1", 4000)
                   ? taking.connect(endpoint, peer.pool.executor())
                   : ignoring.connect(endpoint, peer.pool.executor());
    };
    peer.start();
    ASSERT_TRUE(peer.waitForPresence([&](const MeshPeerLivePresences& list) {
        return meshPeerLiveShows(taking.id(), true)(list) && meshPeerLiveShows(ignoring.id(), true)(list);
    }));
    auto addressesOnHost = [&](MeshPeerLiveHost& live) {
        std::optional<PairedDevice> seen = live.host.store->device(peer.identity.hostID());
        return seen && seen->addresses ? seen->addresses->tailnet : std::nullopt;
    };

    // Absent addresses are stored as absent and sent nowhere.
    const auto changesBefore = taking.host.bridge->count("meshPeersChanged");
    peer.pool.run(peer.client->setLocalAddresses(std::nullopt));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(taking.host.bridge->count("meshPeersChanged"), changesBefore);

    peer.pool.run(peer.client->setLocalAddresses(meshPeerLiveAddresses("10.0.0.9:43752", "peer.tail.net")));
    EXPECT_TRUE(meshPeerLiveEventually([&] { return addressesOnHost(taking) == "peer.tail.net"; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(addressesOnHost(ignoring), std::nullopt);
}

// A relay link whose host also answers on the local network is dropped once for the local path;
// when the promoted dial fails, the relay link that comes back is not probed again.
TEST(MeshPeerClientLiveLinks, RelayLinkIsPromotedToTheLocalNetworkOnce) {
    const PeerEndpoint relay = PeerEndpoint::relay(std::nullopt, "member-token");
    const PeerEndpoint lan = PeerEndpoint::lan("127.0.0.1", 4000);
    struct Case {
        const char* name;
        bool promotedDialWorks;
        std::vector<PeerEndpoint> expectedDials; // probe, promoted dial, then the next links
        SyncTransportHint settlesOn;
    };
    const std::vector<Case> cases = {
        {"promoted", true, {relay, lan, lan}, SyncTransportHint::lan},
        {"promotion fails", false, {relay, lan, lan, relay}, SyncTransportHint::relay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto options = PeerHarness::quickOptions();
        MeshPeerLiveHost live(options.identity);
        PeerHarness peer(options);
        peer.store->upsert(
            live.record(meshPeerLiveAddresses("127.0.0.1:4000", std::nullopt), "member-token"));
        std::atomic<int> lanDials{0};
        peer.dialer->answer = [&](const PeerEndpoint& endpoint) -> std::shared_ptr<FrameChannel> {
            if (endpoint == lan && ++lanDials == 2 && !c.promotedDialWorks) return nullptr;
            return live.connect(endpoint, peer.pool.executor());
        };
        peer.start();
        ASSERT_TRUE(peer.dialer->waitForDials(c.expectedDials.size()));
        ASSERT_TRUE(peer.waitForPresence(meshPeerLiveShows(live.id(), true, c.settlesOn)));
        std::this_thread::sleep_for(500ms); // a second probe or promotion would show here
        EXPECT_EQ(peer.dialer->endpoints(), c.expectedDials);
        auto now = peer.pool.run(peer.client->presences());
        ASSERT_EQ(now.size(), 1u);
        EXPECT_TRUE(now[0].connected);
        EXPECT_EQ(now[0].transport, c.settlesOn);
    }
}

// The browsed service that was promoted stands once, at the front: when neither it nor the relay
// answers on the next pass, that pass ends after the two of them.
TEST(MeshPeerClientLiveLinks, PromotedServiceThatIsAlsoBrowsedIsDialledOnce) {
    auto options = PeerHarness::quickOptions();
    options.browsing = true;
    options.timing.backoffStep = 3s;
    options.config.maxReconnectDelay = 5s;
    MeshPeerLiveHost live(options.identity);
    PeerHarness peer(options);
    const PeerEndpoint relay = PeerEndpoint::relay(std::nullopt, "member-token");
    const PeerEndpoint browsed = PeerEndpoint::bonjour("Studio", "local");
    peer.store->upsert(live.record(std::nullopt, "member-token"));
    peer.browser->advertise(DeviceIdentity::fingerprint(live.host.hostIdentity.staticPublicKey()), browsed);
    std::atomic<int> relayDials{0}, browsedDials{0};
    peer.dialer->answer = [&](const PeerEndpoint& endpoint) -> std::shared_ptr<FrameChannel> {
        // The relay link comes up and its probe of the service answers; then both fail.
        const int nth = endpoint == relay ? ++relayDials : ++browsedDials;
        if (nth == 2) return nullptr;
        return live.connect(endpoint, peer.pool.executor());
    };
    peer.start();
    ASSERT_TRUE(peer.dialer->waitForDials(4));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(peer.dialer->endpoints(), (std::vector<PeerEndpoint>{relay, browsed, browsed, relay}));
}

} // namespace
} // namespace morvane
