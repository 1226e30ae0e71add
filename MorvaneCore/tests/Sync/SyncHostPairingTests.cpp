// The host's pairing window: the payload of a code, one code for one device, the window's
// closing (cancel, stop, a locked session, expiry) and the scope it grants, against a real host
// and real clients pairing over socketpairs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SyncSupport/HostEdgesRig.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;
using PairingMode = SyncClientConnection::Mode;
using HostPairingSecret = std::vector<std::uint8_t>;

struct HostPairingRig : HostEdgesRig {
    HostPairingRig() : HostEdgesRig(options()) {}

    static Options options() {
        Options options;
        options.durations.pairingWindowLifetime = 400ms;
        return options;
    }
    PairingPayload open(DeviceScope scope = DeviceScope::approve) {
        return run(host->beginPairing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, scope));
    }
    std::optional<HostPairingSecret> secret() { return run(host->activePairingSecret()); }
    // A new device pairing with the code's secret; its outcome, and whether the host stored it.
    std::pair<std::string, bool> pairNew(const HostPairingSecret& secret,
                                         DeviceIdentity device = DeviceIdentity::generate()) {
        auto link = connect(device, PairingMode::pair(secret), SyncTransportHint::lan);
        return {link->outcome, store->device(device.hostID()).has_value()};
    }
};

TEST(SyncHostPairing, PayloadCarriesTheHostAndTheCallersAddresses) {
    HostPairingRig rig;
    const WireRelayMembership relay{"room-1", "membership-token", "https://relay.example", 1.8e9};
    const PairingPayload full =
        rig.run(rig.host->beginPairing("192.168.1.20", std::uint16_t{52100}, SyncTransportHint::tailnet,
                                       "studio.tail.example", std::uint16_t{43753}, relay));
    EXPECT_EQ(full.protocolVersion, 1);
    EXPECT_EQ(full.hostName, "Test Host");
    EXPECT_EQ(full.hostStaticKey, rig.identity.staticPublicKey());
    EXPECT_EQ(full.pairingSecret.size(), 32u);
    EXPECT_EQ(rig.secret(), full.pairingSecret);
    EXPECT_EQ(full.lanHost, "192.168.1.20");
    EXPECT_EQ(full.lanPort, 52100);
    EXPECT_EQ(full.transport, "tailnet");
    EXPECT_EQ(full.tailnetHost, "studio.tail.example");
    EXPECT_EQ(full.tailnetPort, 43753);
    EXPECT_EQ(full.relayRoomID, "room-1");
    EXPECT_EQ(full.relayMembershipToken, "membership-token");
    EXPECT_EQ(full.relayURL, "https://relay.example");
    // The code's text form carries the same payload.
    EXPECT_EQ(PairingPayload::fromQRString(full.qrString()).relayRoomID, "room-1");

    const PairingPayload bare = rig.open();
    EXPECT_NE(bare.pairingSecret, full.pairingSecret);
    EXPECT_FALSE(bare.transport.has_value());
    EXPECT_FALSE(bare.relayRoomID.has_value());
    EXPECT_FALSE(bare.relayMembershipToken.has_value());
    EXPECT_FALSE(bare.relayURL.has_value());
    EXPECT_FALSE(bare.lanHost.has_value());
}

TEST(SyncHostPairing, OnlyTheLatestCodePairsAndOnlyOneDevice) {
    HostPairingRig rig;
    const PairingPayload first = rig.open();
    const PairingPayload second = rig.open();

    const auto stale = rig.pairNew(first.pairingSecret);
    EXPECT_NE(stale.first, "ready");
    EXPECT_FALSE(stale.second);
    // A failed attempt with a stale code leaves the window open.
    EXPECT_EQ(rig.secret(), second.pairingSecret);

    const auto paired = rig.pairNew(second.pairingSecret);
    EXPECT_EQ(paired.first, "ready");
    EXPECT_TRUE(paired.second);
    EXPECT_FALSE(rig.secret().has_value());

    // The same code again: the window is closed.
    const auto replay = rig.pairNew(second.pairingSecret);
    EXPECT_NE(replay.first, "ready");
    EXPECT_FALSE(replay.second);
    EXPECT_EQ(rig.run(rig.host->pairedDevices()).size(), 1u);
}

TEST(SyncHostPairing, AKnownDeviceReconnectingLeavesTheWindowOpen) {
    HostPairingRig rig;
    const DeviceIdentity phone = rig.seedPhone();
    const PairingPayload code = rig.open();
    auto link = rig.connect(phone, PairingMode::reconnect(), SyncTransportHint::lan);
    ASSERT_EQ(link->outcome, "ready");
    EXPECT_EQ(rig.secret(), code.pairingSecret);
    EXPECT_EQ(rig.pairNew(code.pairingSecret).first, "ready");
}

TEST(SyncHostPairing, ConsumingIsCompareAndClear) {
    HostPairingRig rig;
    const HostPairingSecret first = rig.open().pairingSecret;
    const HostPairingSecret second = rig.open().pairingSecret;
    // A handshake that read the replaced code cannot close the window of the new one.
    EXPECT_FALSE(rig.run(rig.host->didPair(first)));
    EXPECT_EQ(rig.secret(), second);
    // Of two handshakes with one code, only the first to finish its hello pairs.
    EXPECT_TRUE(rig.run(rig.host->didPair(second)));
    EXPECT_FALSE(rig.run(rig.host->didPair(second)));
    EXPECT_FALSE(rig.secret().has_value());
}

TEST(SyncHostPairing, WindowCloses) {
    struct Row {
        const char* name;
        std::function<void(HostPairingRig&)> close;
    };
    const std::vector<Row> rows{
        {"cancelled", [](HostPairingRig& rig) { rig.run(rig.host->cancelPairing()); }},
        {"host stopped", [](HostPairingRig& rig) { rig.run(rig.host->stop()); }},
        {"session locked", [](HostPairingRig& rig) { rig.run(rig.host->sessionLocked()); }},
        {"expired", [](HostPairingRig&) { std::this_thread::sleep_for(500ms); }},
    };
    for (const Row& row : rows) {
        HostPairingRig rig;
        const HostPairingSecret secret = rig.open().pairingSecret;
        row.close(rig);
        EXPECT_FALSE(rig.secret().has_value()) << row.name;
        EXPECT_FALSE(rig.run(rig.host->didPair(secret))) << row.name;
        EXPECT_FALSE(rig.run(rig.host->pairingWindowScope(secret)).has_value()) << row.name;
    }

    // An expired code no longer pairs.
    HostPairingRig rig;
    const HostPairingSecret secret = rig.open().pairingSecret;
    std::this_thread::sleep_for(500ms);
    const auto late = rig.pairNew(secret);
    EXPECT_NE(late.first, "ready");
    EXPECT_FALSE(late.second);
}

TEST(SyncHostPairing, TheWindowsScopeBoundsTheNewDevice) {
    HostPairingRig rig;
    const HostPairingSecret viewOnly = rig.open(DeviceScope::view).pairingSecret;
    EXPECT_EQ(rig.run(rig.host->pairingWindowScope(viewOnly)), DeviceScope::view);
    EXPECT_FALSE(rig.run(rig.host->pairingWindowScope(HostPairingSecret(32, 7))).has_value());

    const DeviceIdentity device = DeviceIdentity::generate();
    SyncClientConnection::Settings settings = HostEdgesRig::phoneSettings(device);
    settings.scopeClaim = DeviceScope::control;
    auto link = rig.connect(device, PairingMode::pair(viewOnly), SyncTransportHint::lan, settings);
    ASSERT_EQ(link->outcome, "ready");
    EXPECT_EQ(link->welcome->grantedScope, DeviceScope::view);
    EXPECT_EQ(rig.store->device(device.hostID())->scope, DeviceScope::view);

    // Without a choice the window grants at most approve; a lower claim lowers it.
    const HostPairingSecret standard = rig.open().pairingSecret;
    EXPECT_EQ(rig.run(rig.host->pairingWindowScope(standard)), DeviceScope::approve);
}

} // namespace
} // namespace morvane::testing
