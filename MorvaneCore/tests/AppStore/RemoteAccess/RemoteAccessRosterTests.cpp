// Remote access built alone around sleep while it is off, and the roster of this computer's
// paired devices that gossip and the sync host hand to peers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "RemoteAccessRig.h"

namespace morvane {
namespace {

using testing::RemoteAccessAloneTest;

// Nothing here calls startSyncServer, so both wake steps have to come back without adding a
// diagnostics event, and asking for the roster gives an empty push instead of an error.
TEST_F(RemoteAccessAloneTest, WithRemoteAccessOffNothingIsAskedOrRecorded) {
    makeRemoteAccess();
    run(remoteAccess().reconcileMeshAfterWake());
    run(remoteAccess().reconcileMeshDuringDarkWake());
    EXPECT_TRUE(diagnostics().empty());
    const MeshRosterPush roster = run(remoteAccess().meshRoster());
    EXPECT_TRUE(roster.members.empty());
    EXPECT_TRUE(roster.tombstones.empty());
}

TEST_F(RemoteAccessAloneTest, TheRosterCarriesEveryPairedDeviceAndTombstoneWhileRemoteAccessRuns) {
    PairedDevice phone;
    phone.deviceID = "phone-1";
    phone.label = "Phone";
    phone.staticPublicKey = DeviceIdentity::generate().staticPublicKey();
    phone.scope = DeviceScope::control;
    phone.pairedAt = Date::fromUnixSeconds(1'700'000'100);
    phone.lastSeenAt = Date::fromUnixSeconds(1'700'000'900);
    {
        // The seeding store goes out of scope before remote access is built, so the phone and the
        // tombstone can reach the roster only through what was written under
        // defaultURL(transcripts), not through a shared object.
        FilePairedDeviceStore seeded(FilePairedDeviceStore::defaultURL(transcripts));
        seeded.upsert(phone);
        seeded.tombstone(MeshTombstone{"old-laptop", Date::fromUnixSeconds(1'700'000'500)});
    }
    makeRemoteAccess();
    run(remoteAccess().startSyncServer());
    const MeshRosterPush roster = run(remoteAccess().meshRoster());
    // This must be an ASSERT: front() on an empty vector is undefined, so the test has to stop
    // here when no member came back.
    ASSERT_EQ(roster.members.size(), 1u);
    const MeshMember& member = roster.members.front();
    EXPECT_EQ(member.deviceID, phone.deviceID);
    EXPECT_EQ(member.label, phone.label);
    EXPECT_EQ(member.staticPublicKey, phone.staticPublicKey);
    EXPECT_EQ(member.pairedAt, phone.pairedAt);
    EXPECT_EQ(member.lastSeenAt, phone.lastSeenAt);
    ASSERT_EQ(roster.tombstones.size(), 1u);
    EXPECT_EQ(roster.tombstones.front().deviceID, "old-laptop");

    // The phone was listed a moment ago and nothing removes it from the store, so the empty member
    // list comes from the stop itself. A stopped host hands peers no devices.
    run(remoteAccess().stopSyncServer());
    EXPECT_TRUE(run(remoteAccess().meshRoster()).members.empty());
}

} // namespace
} // namespace morvane
