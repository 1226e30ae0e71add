// Moving a live relay link to a better path: probing the host's local-network endpoints and
// giving the relay up for the first that answers, the direct-path attempt over the multipath
// channel, and path changes reaching the host's presence.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MorvaneCore/Transport/PunchWire.h"
#include "MorvaneCore/Transport/UDPSocket.h"
#include "SyncSupport/ConsumeTestRig.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

using UpgradeTestAccess = MeshPeerClientConsumeTestAccess;
using UpgradeTestLink = ConsumeRig::Link;

// The address is the same for every endpoint, so the port alone tells them apart. That is why the
// tables below can name endpoints by small numbers such as 1 and 2.
PeerEndpoint upgradeTestLAN(std::uint16_t port) {
    return PeerEndpoint{PeerEndpoint::LAN{"192.168.7.2", port}};
}

// What an injected gathering made: how often it ran, and its sockets, held weakly so that a
// test sees the attempt let go of them.
struct UpgradeTestGathered {
    // Atomic because the gathering runs as a coroutine of the link while the test thread reads the
    // count.
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<std::weak_ptr<UDPSocket>> sockets;

    // Also true when no socket was recorded, so a caller must first know that a gathering took
    // place, for instance by having seen the offer.
    bool allReleased() {
        std::lock_guard guard(mutex);
        for (const auto& socket : sockets)
            if (!socket.expired()) return false;
        return true;
    }
};

// Candidates on loopback only: no punch leaves the test's namespace.
DirectAttemptGathering upgradeTestGathering(std::shared_ptr<UpgradeTestGathered> gathered) {
    // The closure shares ownership of the record. A coroutine lambda reaches its captures through
    // the closure object, so whoever stores this callable must keep it alive until the coroutine
    // it started has finished.
    return [gathered]() -> boost::asio::awaitable<std::optional<DirectAttemptState>> {
        ++gathered->calls;
        // Port 0 lets the system choose, and the candidate below carries the port that was really
        // bound.
        auto socket = std::make_shared<UDPSocket>(0, false);
        {
            // The inner scope drops the lock as soon as the socket is recorded, so it is not held
            // while the state is built and returned.
            std::lock_guard guard(gathered->mutex);
            gathered->sockets.push_back(socket);
        }
        // Once the coroutine is done, the strong references are with the attempt's state, as the
        // record holds only a weak one. The sockets therefore expire when the attempt lets go.
        // Each gathering makes a new token.
        DirectAttemptState state{{socket, nullptr},
                                 {{DirectCandidate::Kind::local, "127.0.0.1", socket->localPort()}},
                                 NATClass::cone,
                                 PunchWire::makeToken()};
        co_return state;
    };
}

WireCapabilities upgradeTestDirectHost() {
    WireCapabilities capabilities;
    capabilities.canDirectConnect = true;
    return capabilities;
}

} // namespace

// Endpoints are probed in the order given, and the first answer ends the search. With only 2
// answering, 1 is tried and fails, 2 is tried and answers, so the probes are {1, 2} and the
// promoted port is 2.
TEST(PeerPathUpgrade, ARelayLinkIsGivenUpForTheFirstLANEndpointThatAnswers) {
    struct Case {
        const char* name;
        SyncTransportHint transport;
        bool skipMarked;
        std::vector<std::uint16_t> answering;
        std::vector<std::uint16_t> probed;
        std::optional<std::uint16_t> promoted;
    };
    const Case cases[] = {
        {"only the second answers", SyncTransportHint::relay, false, {2}, {1, 2}, 2},
        {"the first answers: the second is never probed", SyncTransportHint::relay, false, {1, 2}, {1}, 1},
        {"none answers: the relay link stays", SyncTransportHint::relay, false, {}, {1, 2}, std::nullopt},
        {"marked to skip: nothing probed, the mark used up",
         SyncTransportHint::relay,
         true,
         {1, 2},
         {},
         std::nullopt},
        {"a local-network link probes nothing", SyncTransportHint::lan, false, {1, 2}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumeRig rig;
        for (std::uint16_t port : c.answering)
            rig.dialer->answering.push_back(upgradeTestLAN(port));
        ConsumeRig::LinkOptions options;
        options.transport = c.transport;
        // Both endpoints are offered in every row, so an empty probe list comes from the mark or
        // the transport and not from a lack of endpoints.
        options.lanEndpoints = {upgradeTestLAN(1), upgradeTestLAN(2)};
        // The set-up reads the mark at the welcome, so it is set before the link starts.
        if (c.skipMarked)
            options.beforeRun = [&](const std::string& id) { UpgradeTestAccess::markSkipLAN(rig.peer, id); };
        UpgradeTestLink link;
        // The helper's own fatal assertions would only return from the helper. This wrapper stops
        // the test as well, before it uses a link that was not set up.
        ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}, options));
        if (c.promoted) {
            EXPECT_EQ(link.ended(), std::optional<bool>(true)) << "the promotion ends the relay link";
        } else {
            // That nothing happens can only be shown by waiting, and 300 ms keeps the rows without
            // a promotion short.
            EXPECT_FALSE(link.ended(300ms).has_value());
        }
        std::vector<std::uint16_t> probed;
        for (const PeerEndpoint& e : rig.dialer->probed())
            probed.push_back(std::get<PeerEndpoint::LAN>(e.value).port);
        // Comparing whole lists checks the order and also that no probe follows the first answer.
        EXPECT_EQ(probed, c.probed);
        // Holds in every row, but says most in the marked one: the mark was set before the start
        // and must be gone now, so it holds back a single attempt and not later ones.
        EXPECT_FALSE(UpgradeTestAccess::skipsLAN(rig.peer, link.id()));
        const std::optional<PeerEndpoint> promoted = UpgradeTestAccess::promoted(rig.peer, link.id());
        // Fatal, because the comparison below reads `c.promoted` and that is only valid when both
        // sides have a value.
        ASSERT_EQ(promoted.has_value(), c.promoted.has_value());
        if (promoted) {
            EXPECT_EQ(*promoted, upgradeTestLAN(*c.promoted));
        }
    }
}

// Each refusing row switches off exactly one of the three conditions, so an unexpected offer
// points at the condition that was ignored.
TEST(PeerPathUpgrade, TheDirectPathIsArmedOnlyWhenBothEndsAllowIt) {
    struct Case {
        const char* name;
        bool directEnabled;
        bool hostCanDirect;
        bool withMux;
        bool offers;
    };
    const Case cases[] = {
        {"both allow, multipath channel", true, true, true, true},
        {"this machine has direct paths off", false, true, true, false},
        {"the host cannot direct-connect", true, false, true, false},
        {"no multipath channel", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumeRig rig(consumeRigTiming(), c.directEnabled);
        auto gathered = std::make_shared<UpgradeTestGathered>();
        // Installed before the welcome, since the welcome is what can start the attempt. Set
        // later, it might miss the gathering that it is meant to replace.
        UpgradeTestAccess::setDirectGathering(rig.peer, upgradeTestGathering(gathered));
        UpgradeTestLink link;
        ConsumeRig::LinkOptions options;
        options.transport = SyncTransportHint::relay;
        options.withMux = c.withMux;
        WireCapabilities capabilities;
        capabilities.canDirectConnect = c.hostCanDirect;
        ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, capabilities, options));
        // An expected offer gets up to 5 s for slow machines, while its absence is only watched
        // for 300 ms.
        EXPECT_EQ(link.host->waitForTag("directOffer", c.offers ? 5000ms : 300ms), c.offers);
        // A count of 0 shows that the conditions are checked before any socket is gathered, not
        // just before the offer is sent.
        EXPECT_EQ(gathered->calls.load(), c.offers ? 1 : 0);
    }
}

// Everything the direct path needs is present as well, so only the order of the two upgrades
// decides the outcome.
TEST(PeerPathUpgrade, AnAnsweringLANEndpointWinsOverTheDirectPath) {
    ConsumeRig rig(consumeRigTiming(), true);
    auto gathered = std::make_shared<UpgradeTestGathered>();
    UpgradeTestAccess::setDirectGathering(rig.peer, upgradeTestGathering(gathered));
    rig.dialer->answering = {upgradeTestLAN(1)};
    UpgradeTestLink link;
    ConsumeRig::LinkOptions options;
    options.transport = SyncTransportHint::relay;
    options.withMux = true;
    options.lanEndpoints = {upgradeTestLAN(1)};
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, upgradeTestDirectHost(), options));
    EXPECT_EQ(link.ended(), std::optional<bool>(true));
    EXPECT_EQ(UpgradeTestAccess::promoted(rig.peer, link.id()), std::optional(upgradeTestLAN(1)));
    // Zero means that the direct attempt was not begun at all, which is stronger than its having
    // been started and then dropped.
    EXPECT_EQ(gathered->calls.load(), 0);
    EXPECT_FALSE(link.host->waitForTag("directOffer", 100ms));
}

TEST(PeerPathUpgrade, TheLinksEndWakesAWaitingUpgradeAndEndsIt) {
    // The host's replies would be awaited 10 s, the next attempt would start 100 ms after one
    // failed: an upgrade that was not woken shows in its sockets, one not ended in the count.
    ConsumeRig rig(consumeRigTiming(), true);
    auto gathered = std::make_shared<UpgradeTestGathered>();
    UpgradeTestAccess::setDirectGathering(rig.peer, upgradeTestGathering(gathered));
    UpgradeTestLink link;
    ConsumeRig::LinkOptions options;
    options.transport = SyncTransportHint::relay;
    options.withMux = true;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, upgradeTestDirectHost(), options));
    // The offer proves that the sockets exist and that the attempt has moved on to waiting for a
    // reply. Without this step the release check below could pass on an empty record.
    ASSERT_TRUE(link.host->waitForTag("directOffer"));
    link.host->close();
    EXPECT_EQ(link.ended(), std::optional<bool>(true));
    // Woken with no reply, the attempt gives up its sockets long before its 10 s wait is over.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!gathered->allReleased() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gathered->allReleased());
    // Three times the 100 ms retry gap, so an upgrade loop that outlived its link would have
    // gathered again by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gathered->calls.load(), 1) << "no second attempt after the link ended";
}

TEST(PeerPathUpgrade, ADirectReplyWithoutAnUpgradeIsDropped) {
    ConsumeRig rig;
    UpgradeTestLink link;
    ASSERT_NO_FATAL_FAILURE(rig.welcomed(link, WireCapabilities{}));
    // The two direct replies go first and the dashboard last. Once the dashboard shows in the
    // presence, the replies ahead of it have been passed, so no fixed sleep is needed.
    link.host->send(HostMsg::directGo());
    link.host->send(HostMsg::directDecline("busy"));
    link.host->send(HostMsg::sessionList({}));
    link.host->send(HostMsg::dashboard(DashboardSnapshot{}));
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool applied = false;
    while (!applied && std::chrono::steady_clock::now() < until) {
        // The presence may not exist yet on early rounds, so it is tested before its dashboard is
        // read.
        auto presence = UpgradeTestAccess::presence(rig.peer, link.id());
        applied = presence && presence->dashboard.has_value();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(applied) << "the loop goes on past replies nobody waits for";
    // No waiting is needed: the dashboard has been applied by now, so a link that the stray
    // replies had broken would already have ended.
    EXPECT_FALSE(link.ended(0ms).has_value());
}

// A change of path may replace the transport of a connected host, relay to direct, but must not
// give one to a host already marked disconnected, which would then look as if it had a live path.
TEST(PeerPathUpgrade, PathChangesReachOnlyAConnectedPresence) {
    struct Case {
        const char* name;
        bool connected;
        std::optional<SyncTransportHint> before;
        std::optional<SyncTransportHint> after;
    };
    const Case cases[] = {
        {"connected over the relay", true, SyncTransportHint::relay, SyncTransportHint::direct},
        {"already marked disconnected", false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumeRig rig;
        const std::string host = "host-1";
        // No link runs in this test. The managed mark and the presence are set by hand, so the
        // notification is the only thing that can alter the transport.
        UpgradeTestAccess::markManaged(rig.peer, host);
        UpgradeTestAccess::setPresenceConnected(rig.peer, host, c.connected, c.before);
        UpgradeTestAccess::noteDirectPathChanged(rig.peer, host, SyncTransportHint::direct);
        auto presence = UpgradeTestAccess::presence(rig.peer, host);
        // The presence has to survive in both rows. The disconnected host keeps its entry, only
        // without a transport.
        ASSERT_TRUE(presence);
        EXPECT_EQ(presence->transport, c.after);
    }
}
