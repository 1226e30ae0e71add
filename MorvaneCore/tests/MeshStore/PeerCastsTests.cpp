// Rosters that hosts push to this computer, over the whole store: a roster folded into the paired
// devices only from a paired computer, with the scope it was granted (the casts they push are
// tested with the peer casts alone).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreLiveChatFixture.h"
#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Mesh/MeshRosterMerge.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/MeshMessage.h"

namespace morvane {
namespace {

using testing::AppStoreLiveChatTest;

// Pushes one roster with a single new member into the store once per row of a table of senders,
// and reads from an in-memory list of paired devices whether that member was added. Each row swaps
// its own list, seeded with the sender or left empty, into the one store the fixture made, so rows
// share the store but no pairings. The list and this computer's host id must be set before the
// merge runs, and both are taken out at the end.
class PeerCastsTest : public AppStoreLiveChatTest {
protected:
    void SetUp() override {
        AppStoreLiveChatTest::SetUp();
        makeStore();
        load();
    }
};

// --- Rosters ---------------------------------------------------------------------------------

PairedDevice peerCastsDevice(const DeviceIdentity& identity, PeerKind kind, DeviceScope scope) {
    PairedDevice device;
    // Id and key come from the same identity, so a seeded record matches the host id the test
    // later names as the sender.
    device.deviceID = identity.hostID();
    device.label = "Device " + device.deviceID.substr(0, 4);
    const auto key = identity.staticKey().publicKey();
    device.staticPublicKey.assign(key.begin(), key.end());
    device.scope = scope;
    device.kind = std::move(kind);
    device.capabilities = PeerCapabilities::hostAndAgents();
    device.pairedAt = Date::fromUnixSeconds(1'700'000'000);
    return device;
}

TEST_F(PeerCastsTest, RosterMergesOnlyFromAPairedComputerByItsScope) {
    const DeviceIdentity self = DeviceIdentity::generate();
    const DeviceIdentity newcomer = DeviceIdentity::generate();
    MeshRosterPush push;
    push.members = {
        MeshRosterMerge::pinnedMember(peerCastsDevice(newcomer, PeerKind::mac(), DeviceScope::view))};

    struct Case {
        std::string name;
        bool remoteAccessOn;
        std::optional<PeerKind> senderKind; // none: not paired here
        DeviceScope senderScope;
        bool merged;
    };
    // Each row that must not merge breaks one condition and keeps the others: remote access,
    // pairing, the kind of device, or the control scope. With no kind nothing is seeded, so that
    // row's scope is never used.
    const std::vector<Case> cases = {
        {"remote access off", false, PeerKind::mac(), DeviceScope::control, false},
        {"unknown sender", true, std::nullopt, DeviceScope::control, false},
        {"a phone with control", true, PeerKind::iphone(), DeviceScope::control, false},
        {"a computer with view", true, PeerKind::mac(), DeviceScope::view, false},
        {"a computer with control", true, PeerKind::mac(), DeviceScope::control, true},
        {"a cloud runner with control", true, PeerKind::cloud(), DeviceScope::control, true},
    };
    for (const Case& c : cases) {
        const DeviceIdentity sender = DeviceIdentity::generate();
        std::vector<PairedDevice> seed;
        if (c.senderKind) seed.push_back(peerCastsDevice(sender, *c.senderKind, c.senderScope));
        auto paired = std::make_shared<InMemoryPairedDeviceStore>(seed, std::vector<MeshTombstone>{});
        onMain([&] {
            // Remote access off means the store has no paired list at all. The local `paired`
            // still exists, so the check below can show that it stayed unchanged.
            AppStorePeerWiringTestAccess::setPairedStore(*store, c.remoteAccessOn ? paired : nullptr);
            AppStorePeerWiringTestAccess::setSyncHostID(*store, self.hostID());
        });
        run(store->remoteAccess().mergeMeshRoster(push, sender.hostID()));
        EXPECT_EQ(paired->device(newcomer.hostID()).has_value(), c.merged) << c.name;
    }
    onMain([&] {
        AppStorePeerWiringTestAccess::setPairedStore(*store, nullptr);
        AppStorePeerWiringTestAccess::setSyncHostID(*store, std::nullopt);
    });
}

} // namespace
} // namespace morvane
