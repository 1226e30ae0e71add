// The peer client's managed links seen from outside: which hosts get a link, in which order their
// endpoints are dialled, how long the loop waits between passes, and what stop leaves behind.
// The dialer is scripted; every dial here fails unless a test hands it a channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "SyncSupport/PeerHarness.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::PeerHarness;
using MeshPeerLinkPresences = std::vector<MeshPeerClient::PeerPresence>;

// Both leading arguments have the same type, so swapping them compiles silently: the LAN hint
// comes first and carries its own port, the tailnet host comes second without one. An absent value
// stays distinct from an empty string, and the tables below use both.
PeerAddresses meshPeerLinkAddresses(std::optional<std::string> lanHint, std::optional<std::string> tailnet,
                                    std::optional<std::string> relayRoom = std::nullopt) {
    PeerAddresses addresses;
    addresses.lanHint = std::move(lanHint);
    addresses.tailnet = std::move(tailnet);
    addresses.relayRoomID = std::move(relayRoom);
    return addresses;
}

TEST(MeshPeerClientEndpoints, HostPortHints) {
    struct Case {
        std::string text;
        // No value means the text must be refused as a whole, not partly read.
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    };
    using HostPort = std::pair<std::string, std::uint16_t>;
    // The port must be digits only and fit 16 bits, so 65535 passes and 65536 does not. The
    // twenty-digit port is too big even for a 64-bit integer, so a parser that wraps on overflow
    // would be caught. Brackets are stripped from the host, and a host that is empty, with or
    // without them, is refused.
    const std::vector<Case> cases = {
        {"10.0.0.2:43752", HostPort{"10.0.0.2", 43752}},
        {"studio.local:1", HostPort{"studio.local", 1}},
        {"[fe80::1%en0]:443", HostPort{"fe80::1%en0", 443}},
        {"fe80::1:80", HostPort{"fe80::1", 80}}, // the last colon splits
        {"host:65535", HostPort{"host", 65535}},
        {"host:65536", std::nullopt},
        {"host:99999999999999999999", std::nullopt},
        {"host:", std::nullopt},
        {"host", std::nullopt},
        {":80", std::nullopt},
        {"[]:80", std::nullopt},
        {"host:8o", std::nullopt},
        {"host:+80", std::nullopt},
        {"host:-1", std::nullopt},
        {"host: 80", std::nullopt},
        {"", std::nullopt},
    };
    // The quotes in the failure message make the empty text and the one with a space readable.
    for (const Case& c : cases)
        EXPECT_EQ(MeshPeerClient::parseHostPort(c.text), c.expected) << '"' << c.text << '"';
}

TEST(MeshPeerClientEndpoints, FromAddresses) {
    struct Case {
        const char* name;
        std::optional<PeerAddresses> addresses;
        std::vector<PeerEndpoint> expected;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, {}},
        {"hint and tailnet",
         meshPeerLinkAddresses("10.0.0.2:4000", "studio.tail.net"),
         {PeerEndpoint::lan("10.0.0.2", 4000), PeerEndpoint::tailnet("studio.tail.net", 43753)}},
        {"bad hint",
         meshPeerLinkAddresses("10.0.0.2", "100.64.0.9"),
         {PeerEndpoint::tailnet("100.64.0.9", 43753)}},
        {"empty tailnet", meshPeerLinkAddresses("[::1]:9", ""), {PeerEndpoint::lan("::1", 9)}},
        {"room only", meshPeerLinkAddresses(std::nullopt, std::nullopt, "room-1"), {}},
    };
    // Comparing whole vectors checks the order too: LAN before tailnet.
    for (const Case& c : cases)
        EXPECT_EQ(MeshPeerClient::endpoints(c.addresses), c.expected) << c.name;
}

TEST(MeshPeerClientLinks, CandidateOrder) {
    // The stored record and the advertised fingerprint both come from this one key, which is what
    // lets the browsed service be matched to H1.
    const auto hostKey = DeviceIdentity::generate().staticPublicKey();
    const PeerEndpoint browsed = PeerEndpoint::bonjour("Studio", "local");
    struct Case {
        const char* name;
        std::optional<PeerAddresses> addresses;
        std::optional<std::string> token;
        std::optional<std::string> relayURL;
        bool advertised;
        std::vector<PeerEndpoint> expected;
    };
    // The full order is relay, browsed service, LAN hint, tailnet. The second row shows that a
    // token alone is enough for a relay candidate; its URL is then simply absent.
    const std::vector<Case> cases = {
        {"everything",
         meshPeerLinkAddresses("10.0.0.2:4000", "studio.tail.net"),
         "member-token",
         "https://relay.example",
         true,
         {PeerEndpoint::relay("https://relay.example", "member-token"), browsed,
          PeerEndpoint::lan("10.0.0.2", 4000), PeerEndpoint::tailnet("studio.tail.net", 43753)}},
        {"token only",
         std::nullopt,
         "member-token",
         std::nullopt,
         false,
         {PeerEndpoint::relay(std::nullopt, "member-token")}},
        {"tailnet only",
         meshPeerLinkAddresses(std::nullopt, "100.64.0.9"),
         std::nullopt,
         std::nullopt,
         false,
         {PeerEndpoint::tailnet("100.64.0.9", 43753)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = PeerHarness::quickOptions();
        options.browsing = true;
        options.config.maxReconnectDelay = 5s; // one pass only within the test
        // Step and cap must both be long. The wait is cut to the cap, so a long step under a short
        // cap would still let a second pass add its dials to the list.
        options.timing.backoffStep = 5s;
        // A fresh harness for each case keeps the store and the dial record from carrying over.
        PeerHarness peer(options);
        peer.store->upsert(
            PeerHarness::hostRecord("H1", "Studio", hostKey, c.addresses, c.token, c.relayURL));
        // Advertised before the start, so the first pass can already include the service; with a 5
        // s back-off, a later one would come too late for the check.
        if (c.advertised) peer.browser->advertise(DeviceIdentity::fingerprint(hostKey), browsed);
        peer.start();
        ASSERT_TRUE(peer.dialer->waitForDials(c.expected.size()));
        std::this_thread::sleep_for(100ms); // a surplus candidate would show up here
        EXPECT_EQ(peer.dialer->endpoints(), c.expected);
    }
}

TEST(MeshPeerClientLinks, OnlyHostsThatCanHostGetALink) {
    auto options = PeerHarness::quickOptions();
    PeerHarness peer(options);
    const auto addresses = meshPeerLinkAddresses(std::nullopt, "100.64.0.1");
    // A new key on each call, so that no two records share an identity.
    auto key = [] { return DeviceIdentity::generate().staticPublicKey(); };

    struct Case {
        std::string deviceID;
        PeerKind kind;
        bool canHost;
        bool wanted;
    };
    // Each refused row breaks one condition while the others hold: the phone and the unknown kind
    // claim they can host, the fourth row is a Mac that cannot, and the fifth fails only because
    // its ID is this machine's own.
    const std::vector<Case> cases = {
        {"mac", PeerKind::mac(), true, true},
        {"cloud", PeerKind::cloud(), true, true},
        {"phone", PeerKind::iphone(), true, false},
        {"mac-no-host", PeerKind::mac(), false, false},
        {options.config.deviceID, PeerKind::mac(), true, false}, // this machine's own record
        {"toaster", PeerKind("toaster"), true, false},
    };
    for (const Case& c : cases) {
        PairedDevice device = PeerHarness::hostRecord(c.deviceID, "label " + c.deviceID, key(), addresses);
        device.kind = c.kind;
        device.capabilities.canHost = c.canHost;
        peer.store->upsert(device);
    }
    peer.start();
    // The wait ends at the first list that is not empty, so the check below also requires both
    // wanted hosts to be in that same list.
    auto listed = peer.waitForPresence([](const MeshPeerLinkPresences& list) { return !list.empty(); });
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& presence : *listed)
        ids.push_back(presence.deviceID);
    // Sorted because the order of the presence list is not what is tested here.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"cloud", "mac"}));
    for (const auto& presence : *listed) {
        EXPECT_FALSE(presence.connected);
        EXPECT_EQ(presence.label, "label " + presence.deviceID);
    }
    // Only the two wanted hosts are ever dialled.
    ASSERT_TRUE(peer.dialer->waitForDials(4));
    for (const auto& endpoint : peer.dialer->endpoints())
        EXPECT_EQ(endpoint, PeerEndpoint::tailnet("100.64.0.1", 43753));
}

// The waits between failed passes grow by one step each and stop at the cap.
TEST(MeshPeerClientLinks, LinearBackOffUpToTheCap) {
    // Wait n is n steps or the cap, whichever is less: 200 ms, 400 ms, then 600 ms cut to 500 ms.
    auto options = PeerHarness::quickOptions();
    options.timing.backoffStep = 200ms;
    options.config.maxReconnectDelay = 500ms;
    PeerHarness peer(options);
    peer.store->upsert(PeerHarness::hostRecord("H1", "Studio", DeviceIdentity::generate().staticPublicKey(),
                                               meshPeerLinkAddresses(std::nullopt, "100.64.0.1")));
    peer.start();
    // Six dials give five gaps. The host has a single address, so each dial stands for one whole
    // pass.
    ASSERT_TRUE(peer.dialer->waitForDials(6, 10s));
    const auto dials = peer.dialer->dials();
    // Uncapped, the fourth and fifth waits would be 800 ms and 1 s.
    const std::vector<std::chrono::milliseconds> expected = {200ms, 400ms, 500ms, 500ms, 500ms};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(dials[i + 1].at - dials[i].at);
        SCOPED_TRACE("wait " + std::to_string(i + 1) + ": " + std::to_string(gap.count()) + " ms");
        // The cast drops fractions, so a gap of 199.9 ms reads as 199; the 5 ms of slack absorbs
        // that.
        EXPECT_GE(gap, expected[i] - 5ms);
        // The margin stays under 300 ms so that the cap shows: the fourth gap must be below 790
        // ms, and an uncapped fourth wait would take 800 ms. The third cannot tell, since 600 ms
        // would also fit its range.
        EXPECT_LT(gap, expected[i] + 290ms);
    }
}

// A host with no way to reach it shows why and is looked at again without counting failures.
TEST(MeshPeerClientLinks, HostWithoutAddressesWaitsIdle) {
    auto options = PeerHarness::quickOptions();
    // The idle delay differs from the back-off step so that the two kinds of wait can be told
    // apart by time.
    options.config.idleRecheckDelay = 150ms;
    options.timing.backoffStep = 300ms;
    options.config.maxReconnectDelay = 5s;
    PeerHarness peer(options);
    PairedDevice host = PeerHarness::hostRecord("H1", "Studio", DeviceIdentity::generate().staticPublicKey());
    peer.store->upsert(host);
    peer.start();
    // The emptiness test must come first, as the predicate reads the first element.
    auto idle = peer.waitForPresence(
        [](const MeshPeerLinkPresences& list) { return !list.empty() && list[0].lastError; });
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle->front().lastError,
              "No known addresses yet — connect it to this computer once, or re-pair.");
    EXPECT_FALSE(idle->front().connected);
    EXPECT_FALSE(idle->front().transport);
    std::this_thread::sleep_for(500ms); // several idle passes
    EXPECT_TRUE(peer.dialer->dials().empty());

    // An address learned meanwhile is dialled at the next re-read; the idle passes did not count
    // as failures, so the first failed pass waits one step.
    host.addresses = meshPeerLinkAddresses(std::nullopt, "100.64.0.1");
    // The same record with the same ID and key, now with an address. Nothing but the store is
    // touched, so the loop has to find the change on its own.
    peer.store->upsert(host);
    ASSERT_TRUE(peer.dialer->waitForDials(2, 5s));
    const auto dials = peer.dialer->dials();
    const auto gap = dials[1].at - dials[0].at;
    EXPECT_GE(gap, 295ms);
    // Had even one idle pass counted as a failure, this wait would be two steps, 600 ms, so the
    // bound sits just below that.
    EXPECT_LT(gap, 590ms) << "the idle passes were counted as failed ones";
}

TEST(MeshPeerClientLinks, ReconcileDropsHostsNoLongerWanted) {
    PeerHarness peer;
    const auto addresses = meshPeerLinkAddresses(std::nullopt, "100.64.0.1");
    peer.store->upsert(
        PeerHarness::hostRecord("H1", "Alpha", DeviceIdentity::generate().staticPublicKey(), addresses));
    // The two hosts have different addresses, so that a dial's endpoint tells which host it was
    // for.
    peer.store->upsert(PeerHarness::hostRecord("H2", "Beta", DeviceIdentity::generate().staticPublicKey(),
                                               meshPeerLinkAddresses(std::nullopt, "100.64.0.2")));
    peer.start();
    ASSERT_TRUE(peer.waitForPresence([](const MeshPeerLinkPresences& list) { return list.size() == 2; }));

    peer.store->remove("H2");
    peer.pool.run(peer.client->reconcile());
    auto after = peer.pool.run(peer.client->presences());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].deviceID, "H1");
    // Counted only after the reconcile has finished, because earlier dials to H2 are legitimate.
    const auto dialsAtRemoval = peer.dialer->dials().size();
    std::this_thread::sleep_for(600ms); // more than a capped back-off
    // The size is read again on each turn, since H1 keeps failing and may be dialled while the
    // loop runs.
    for (std::size_t i = dialsAtRemoval; i < peer.dialer->dials().size(); ++i)
        EXPECT_EQ(peer.dialer->dials()[i].endpoint, PeerEndpoint::tailnet("100.64.0.1", 43753))
            << "the removed host is still dialled";
}

TEST(MeshPeerClientLinks, StopEndsEverything) {
    PeerHarness peer;
    peer.store->upsert(PeerHarness::hostRecord("H1", "Studio", DeviceIdentity::generate().staticPublicKey(),
                                               meshPeerLinkAddresses(std::nullopt, "100.64.0.1")));
    peer.start();
    // A second dial proves that the retry loop is running, so stop has something to end.
    ASSERT_TRUE(peer.dialer->waitForDials(2));
    peer.pool.run(peer.client->stop());
    EXPECT_TRUE(peer.presenceStreamEnded());
    const auto last = peer.published().back();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_FALSE(last[0].connected);
    EXPECT_FALSE(last[0].transport);
    // Taken after stop has returned; from here on a single further dial is a failure.
    const auto dialsAtStop = peer.dialer->dials().size();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(peer.dialer->dials().size(), dialsAtStop);
    // Entries stay after stop; a new start begins afresh and dials again.
    EXPECT_EQ(peer.pool.run(peer.client->presences()).size(), 1u);
    auto again = peer.pool.run(peer.client->start());
    // The dialer's record spans both runs, so the new start is proved by one dial beyond the old
    // count.
    ASSERT_TRUE(peer.dialer->waitForDials(dialsAtStop + 1));
    peer.pool.run(peer.client->stop());
}

} // namespace
} // namespace morvane
