// The mesh around sleep with remote access off and on, and the roster of this computer's paired
// devices that gossip and the sync host hand to peers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MeshStoreSupport/RemoteAccessStoreFixture.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/MeshRoster.h"

namespace morvane {
namespace {

class RemoteAccessWakeTest : public testing::RemoteAccessStoreTest {
protected:
    void SetUp() override {
        RemoteAccessStoreTest::SetUp();
        makeRemoteStore();
        load();
    }
};

TEST_F(RemoteAccessWakeTest, WithRemoteAccessOffNothingIsAskedOrRecorded) {
    run(store->remoteAccess().reconcileMeshAfterWake());
    run(store->remoteAccess().reconcileMeshDuringDarkWake());
    EXPECT_TRUE(diagnostics().empty());
    const MeshRosterPush roster = run(store->remoteAccess().meshRoster());
    EXPECT_TRUE(roster.members.empty());
    EXPECT_TRUE(roster.tombstones.empty());
}

TEST_F(RemoteAccessWakeTest, AFullWakeIsRecordedEachTimeADarkWakeNever) {
    run(store->remoteAccess().startSyncServer());
    onMain([&] { ASSERT_TRUE(store->peerClient()); });
    run(store->remoteAccess().reconcileMeshDuringDarkWake());
    EXPECT_EQ(countEvents("mesh reconciliation requested after wake"), 0u);
    run(store->remoteAccess().reconcileMeshAfterWake());
    run(store->remoteAccess().reconcileMeshAfterWake());
    const auto events = diagnostics();
    std::size_t wakes = 0;
    for (const auto& event : events)
        if (event.message == "mesh reconciliation requested after wake") {
            ++wakes;
            EXPECT_EQ(event.category, MeshDiagnosticsCategory::peer);
            EXPECT_EQ(event.level, MeshDiagnosticsLevel::info);
            EXPECT_FALSE(event.detail);
        }
    EXPECT_EQ(wakes, 2u);

    // With remote access off again a wake does nothing.
    run(store->remoteAccess().stopSyncServer());
    run(store->remoteAccess().reconcileMeshAfterWake());
    EXPECT_EQ(countEvents("mesh reconciliation requested after wake"), 2u);
}

TEST_F(RemoteAccessWakeTest, TheRosterCarriesEveryPairedDeviceAndTombstoneWhileRemoteAccessRuns) {
    PairedDevice phone;
    phone.deviceID = "phone-1";
    phone.label = "Phone";
    phone.staticPublicKey = DeviceIdentity::generate().staticPublicKey();
    phone.scope = DeviceScope::control;
    phone.pairedAt = Date::fromUnixSeconds(1'700'000'100);
    phone.lastSeenAt = Date::fromUnixSeconds(1'700'000'900);
    {
        FilePairedDeviceStore seeded(FilePairedDeviceStore::defaultURL(transcripts));
        seeded.upsert(phone);
        seeded.tombstone(MeshTombstone{"old-laptop", Date::fromUnixSeconds(1'700'000'500)});
    }
    run(store->remoteAccess().startSyncServer());
    const MeshRosterPush roster = run(store->remoteAccess().meshRoster());
    ASSERT_EQ(roster.members.size(), 1u);
    const MeshMember& member = roster.members.front();
    EXPECT_EQ(member.deviceID, phone.deviceID);
    EXPECT_EQ(member.label, phone.label);
    EXPECT_EQ(member.staticPublicKey, phone.staticPublicKey);
    EXPECT_EQ(member.pairedAt, phone.pairedAt);
    EXPECT_EQ(member.lastSeenAt, phone.lastSeenAt);
    ASSERT_EQ(roster.tombstones.size(), 1u);
    EXPECT_EQ(roster.tombstones.front().deviceID, "old-laptop");

    run(store->remoteAccess().stopSyncServer());
    EXPECT_TRUE(run(store->remoteAccess().meshRoster()).members.empty());
}

} // namespace
} // namespace morvane
