// Membership changes on a real store with its sync host and connected devices: identities a
// computer left behind when it re-paired, the roster gossip that follows, the phones' comings
// and goings in the diagnostics, leaving the mesh of computers and starting over under a new
// identity; and the roster signature that decides whether a roster goes out again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MeshStoreSupport/MembershipRig.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Transport/RelayAccess.h"

namespace morvane {
namespace {

using testing::MembershipComputer;
using testing::MembershipDevice;

// Plants paired devices, mirrored transcripts and casts on a real store, triggers a membership
// change, and checks what was retired, what was kept and what connected devices were told. Most
// tests edit the paired-device store directly and then run meshPeersChanged so that the
// remote-access side takes the edit into account. Removal is judged in several places at once: the
// paired entry, its tombstone, the mirror folder and the cast tips. The last test needs no store
// and checks the signature function that lies behind sending a roster only on real news.
class MeshMembershipRosterTest : public testing::MembershipRig {
protected:
    // A device the host knows without it being connected.
    PairedDevice remember(MembershipComputer& computer, const std::string& label, PeerKind kind,
                          std::optional<Date> lastSeenAt) {
        // A new identity is generated for each call, so two devices remembered under the same
        // label still differ in id and key.
        PairedDevice device;
        const DeviceIdentity identity = DeviceIdentity::generate();
        device.deviceID = identity.hostID();
        device.label = label;
        device.staticPublicKey = identity.staticPublicKey();
        device.scope = DeviceScope::approve;
        // Earlier than each sighting the tests here pass in, so no entry was seen before it was
        // paired.
        device.pairedAt = Date::fromUnixSeconds(1'500'000'000);
        device.lastSeenAt = lastSeenAt;
        device.kind = kind;
        // Writes to the host's store without a connection. The caller gets a copy, so a later
        // change to it counts only after another upsert.
        pairedStore(computer)->upsert(device);
        return device;
    }
    // Fetched again on each call, so after a reset the checks look at the store then in use and
    // not at one held from before.
    std::shared_ptr<PairedDeviceStore> pairedStore(MembershipComputer& computer) {
        std::shared_ptr<PairedDeviceStore> store;
        onMain([&] { store = computer.store->remoteAccess().syncPairedStore(); });
        return store;
    }
    bool isPaired(MembershipComputer& computer, const std::string& id) {
        return pairedStore(computer)->device(id).has_value();
    }
    // Being absent and being buried are separate facts: a tombstone records that the id was
    // removed, and isPaired alone would not show it.
    bool isTombstoned(MembershipComputer& computer, const std::string& id) {
        for (const MeshTombstone& tombstone : pairedStore(computer)->tombstones())
            if (tombstone.deviceID == id) return true;
        return false;
    }
    // One mirrored transcript of a chat of `source`, as the mirrors keep them.
    std::filesystem::path mirrorOf(MembershipComputer& computer, const std::string& source) {
        // The layout is the mirrors folder, then the source id, then the chat. The source's folder
        // is returned, so an existence check covers the whole source and not just this chat.
        const std::filesystem::path folder = mirrorsDirectory(computer.transcripts()) / source / "chat-1";
        std::filesystem::create_directories(folder);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything looks for it.
        std::ofstream(folder / "transcript.jsonl") << "{}\n";
        return mirrorsDirectory(computer.transcripts()) / source;
    }
    void castFrom(MembershipComputer& computer, const std::string& origin) {
        // Files the cast under another computer's id in this computer's database, which gives the
        // removal something to delete.
        computer.database->publishCast(origin, "activity", CastMode::stream(), std::nullopt,
                                       "morvane.test.v1", {1, 2, 3}, false, clock);
    }
    bool hasCastsOf(MembershipComputer& computer, const std::string& origin) {
        for (const CastTip& tip : computer.database->castTips())
            if (tip.originHostID == origin) return true;
        return false;
    }
    std::vector<MeshDiagnosticsEvent> withMessage(MembershipComputer& computer, const std::string& prefix) {
        std::vector<MeshDiagnosticsEvent> found;
        // rfind limited to position 0 keeps only messages that begin with the prefix.
        for (const MeshDiagnosticsEvent& event : diagnostics(computer))
            if (event.message.rfind(prefix, 0) == 0) found.push_back(event);
        return found;
    }
    std::shared_ptr<MembershipDevice> connectAndWait(MembershipComputer& computer, const std::string& label,
                                                     PeerKind kind, DeviceScope scope) {
        auto device = connectKnown(computer, label, kind, scope);
        keep(device);
        // EXPECT is used because an ASSERT cannot return from a function that yields a value. A
        // failed connection is reported and the device is still handed back.
        EXPECT_TRUE(settle([&] { return device->ready() || device->ended(); }));
        EXPECT_TRUE(device->ready());
        return device;
    }
    // Looks among the living members, while `buries` looks among the tombstones. A roster that
    // retires an id must fail the first and pass the second.
    static bool names(const MeshRosterPush& roster, const std::string& id) {
        return std::any_of(roster.members.begin(), roster.members.end(),
                           [&](const MeshMember& member) { return member.deviceID == id; });
    }
    static bool buries(const MeshRosterPush& roster, const std::string& id) {
        return std::any_of(roster.tombstones.begin(), roster.tombstones.end(),
                           [&](const MeshTombstone& tombstone) { return tombstone.deviceID == id; });
    }
};

// The old entry qualifies because it is an offline computer whose name matches the live one once
// case and the trailing space are ignored, and whose last sighting is older. Pairing the same name
// under a new key must then remove the old id with its mirrors and casts, log it once and tell the
// connected computer once.
TEST_F(MeshMembershipRosterTest, AComputerThatRePairedUnderANewKeyHasItsOldIdentityRetiredOnce) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    // The old identity: offline, seen long ago, its name differing in case and a trailing space.
    const PairedDevice old =
        remember(studio, "studio laptop ", PeerKind::mac(), Date::fromUnixSeconds(1'600'000'000));
    const std::filesystem::path oldMirror = mirrorOf(studio, old.deviceID);
    castFrom(studio, old.deviceID);
    // A phone of the same name is never a computer's identity.
    const PairedDevice phone = remember(studio, "Studio Laptop", PeerKind::iphone(), std::nullopt);
    // Connected before the change so that it is there to receive the roster; its different name
    // keeps it out of the match.
    auto mini = connectAndWait(studio, "Mini", PeerKind::mac(), DeviceScope::control);

    // With automatic approval on, the pairing below does not stop to wait for an answer.
    onMain([&] { studio.store->setMeshAutoApprovePairing(true); });
    run(studio.store->remoteAccess().beginPairing());
    auto laptop = pairThroughWindow(studio, "Studio Laptop", PeerKind::mac(), DeviceScope::control);
    keep(laptop);
    ASSERT_TRUE(settle([&] { return laptop->ready() || laptop->ended(); }));
    ASSERT_TRUE(laptop->ready());

    // The clean-up follows the new connection in its own time, so its first visible effect is
    // polled before the rest is checked.
    ASSERT_TRUE(settle([&] { return !isPaired(studio, old.deviceID); }));
    EXPECT_TRUE(isTombstoned(studio, old.deviceID));
    EXPECT_TRUE(isPaired(studio, laptop->deviceID()));
    EXPECT_TRUE(isPaired(studio, phone.deviceID));
    ASSERT_TRUE(settle([&] { return !std::filesystem::exists(oldMirror); }));
    // The identity is buried and its mirrors gone while the run still drops the rest of its data
    // and refreshes the store's list: the checks below wait for the run's end.
    ASSERT_TRUE(settle([&] { return !studio.store->remoteAccess().reconcilingSupersededIdentities(); }));
    EXPECT_FALSE(hasCastsOf(studio, old.deviceID));
    onMain([&] {
        for (const PairedDevice& device : studio.store->remoteAccess().pairedDevices())
            EXPECT_NE(device.deviceID, old.deviceID);
    });

    const auto warnings = withMessage(studio, "superseding a stale identity of ");
    // Exactly one: a clean-up that ran again over the same identity would log a second warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings.front().level, MeshDiagnosticsLevel::warning);
    EXPECT_EQ(warnings.front().category, MeshDiagnosticsCategory::peer);
    EXPECT_EQ(warnings.front().message, "superseding a stale identity of " + old.deviceID.substr(0, 8));
    // The escapes are the UTF-8 bytes of a long dash. The space after them matters, as a hex
    // escape takes in each hex digit that follows and would swallow the "d" of "dropping".
    EXPECT_EQ(warnings.front().detail,
              "re-paired under a new key \xE2\x80\x94 dropping the leftover " + old.deviceID.substr(0, 8));

    // The roster that retires it reaches the connected computer once.
    ASSERT_TRUE(settle([&] {
        for (const auto& message : mini->all<HostMsg::MeshRoster>())
            if (buries(message.roster, old.deviceID)) return true;
        return false;
    }));
    // Leaves time for a repeated roster to arrive, since the count below must be exact.
    idle(std::chrono::milliseconds(100));
    int retiring = 0;
    for (const auto& message : mini->all<HostMsg::MeshRoster>())
        if (buries(message.roster, old.deviceID)) {
            ++retiring;
            // The same roster must both bury the old id and list the new one, so the receiver does
            // not see the computer missing in between.
            EXPECT_FALSE(names(message.roster, old.deviceID));
            EXPECT_TRUE(names(message.roster, laptop->deviceID()));
        }
    // Later rosters would carry the tombstone too, so a count of one also means that nothing was
    // sent again without news.
    EXPECT_EQ(retiring, 1);
}

// One reason for keeping an offline entry. `otherLabel` and the day offset describe that entry;
// `liveConnects` tells whether a computer named "Studio Laptop" is connected beside it.
struct StayCase {
    const char* name;
    const char* otherLabel;
    int otherSeenDaysFromNow; // the offline entry's last sighting against the live one's
    bool liveConnects;
};

class MeshMembershipStayTest : public MeshMembershipRosterTest,
                               public ::testing::WithParamInterface<StayCase> {};

TEST_P(MeshMembershipStayTest, AnOfflineIdentityThatMayBeTheNewerOneStaysPaired) {
    const StayCase& c = GetParam();
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    // An offset of 1 gives a sighting 86,400 seconds ahead of now, later than that of a computer
    // connecting during the test; -30 gives one 2,592,000 seconds back, clearly older.
    const Date otherSeen = Date::now().addingSeconds(c.otherSeenDaysFromNow * 86'400.0);
    const PairedDevice other = remember(studio, c.otherLabel, PeerKind::mac(), otherSeen);
    if (c.liveConnects) connectAndWait(studio, "Studio Laptop", PeerKind::mac(), DeviceScope::control);
    // Runs the membership pass explicitly, so that the absence of a removal is not merely a pass
    // that had not happened yet.
    run(studio.store->remoteAccess().meshPeersChanged());
    idle(std::chrono::milliseconds(50));
    EXPECT_TRUE(isPaired(studio, other.deviceID));
    EXPECT_FALSE(isTombstoned(studio, other.deviceID));
    EXPECT_TRUE(withMessage(studio, "superseding a stale identity of ").empty());
}

// Each row takes away one condition for retiring an entry: the first makes it the newer of the
// two, the second gives it another name, the third leaves no live computer to replace it.
INSTANTIATE_TEST_SUITE_P(Cases, MeshMembershipStayTest,
                         ::testing::Values(StayCase{"seenLaterThanTheConnectedOne", "Studio Laptop", 1, true},
                                           StayCase{"anotherName", "Studio Desktop", -30, true},
                                           StayCase{"nobodyConnected", "Studio Laptop", -30, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MeshMembershipRosterTest, PhonesComingAndGoingAreLoggedAndComputersAreNot) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    auto phone = connectAndWait(studio, "Pocket", PeerKind::iphone(), DeviceScope::approve);
    // Without a label the log line falls back to the first eight characters of the device id.
    auto unnamed = connectAndWait(studio, "", PeerKind::iphone(), DeviceScope::approve);
    connectAndWait(studio, "Mini", PeerKind::mac(), DeviceScope::control);

    const std::string pocketLine = "device connected: Pocket (iPhone)";
    const std::string unnamedLine = "device connected: " + unnamed->deviceID().substr(0, 8) + " (iPhone)";
    // Both phones must be logged before the lines are examined, or the loop below could pass over
    // an incomplete list.
    ASSERT_TRUE(settle([&] {
        bool pocket = false, other = false;
        for (const auto& event : studio.store->meshDiagnostics()->events()) {
            pocket = pocket || event.message == pocketLine;
            other = other || event.message == unnamedLine;
        }
        return pocket && other;
    }));
    // The computer "Mini" is connected as well, but only phones belong in these lines.
    for (const auto& event : withMessage(studio, "device connected: ")) {
        EXPECT_EQ(event.level, MeshDiagnosticsLevel::info);
        EXPECT_EQ(event.message.find("Mini"), std::string::npos) << event.message;
    }

    run(phone->connection->disconnect());
    ASSERT_TRUE(settle([&] { return phone->ended(); }));
    // The departure is noticed by comparing who is connected now with who was before, so the pass
    // is run once the connection has ended.
    run(studio.store->remoteAccess().meshPeersChanged());
    ASSERT_TRUE(settle([&] { return !withMessage(studio, "device disconnected: ").empty(); }));
    const auto gone = withMessage(studio, "device disconnected: ");
    // Only "Pocket" left; the unnamed phone is still connected and must not be reported as gone. A
    // departure is logged as a warning, an arrival as plain information.
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone.front().message, "device disconnected: Pocket (iPhone)");
    EXPECT_EQ(gone.front().level, MeshDiagnosticsLevel::warning);
}

// Counts the rosters that reach a connected computer. The count must stand still through passes
// without news and rise by exactly one when a label changes.
TEST_F(MeshMembershipRosterTest, TheRosterGoesOutAgainOnlyWhenMoreThanSightingsChanged) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    auto mini = connectAndWait(studio, "Mini", PeerKind::mac(), DeviceScope::control);
    PairedDevice phone = remember(studio, "Pocket", PeerKind::iphone(), Date::fromUnixSeconds(1'700'000'000));
    run(studio.store->remoteAccess().meshPeersChanged());
    // The first roster naming the phone has to arrive before counting starts, and the pause after
    // it lets late ones be counted as part of `before`.
    ASSERT_TRUE(settle([&] {
        for (const auto& message : mini->all<HostMsg::MeshRoster>())
            if (names(message.roster, phone.deviceID)) return true;
        return false;
    }));
    idle(std::chrono::milliseconds(100));
    const std::size_t before = mini->all<HostMsg::MeshRoster>().size();

    // Unchanged twice, then only a later sighting and a fresher address time: nothing new.
    run(studio.store->remoteAccess().meshPeersChanged());
    run(studio.store->remoteAccess().meshPeersChanged());
    // Moves the sighting forward by 50,000,000 seconds and nothing else. The signature leaves
    // sightings out, so the pass that follows must send nothing.
    phone.lastSeenAt = Date::fromUnixSeconds(1'750'000'000);
    pairedStore(studio)->upsert(phone);
    run(studio.store->remoteAccess().meshPeersChanged());
    idle(std::chrono::milliseconds(100));
    EXPECT_EQ(mini->all<HostMsg::MeshRoster>().size(), before);

    // A new name is news.
    phone.label = "Pocket 2";
    pairedStore(studio)->upsert(phone);
    run(studio.store->remoteAccess().meshPeersChanged());
    // The wait ends at one more roster; the pause and second check after it catch a duplicate that
    // follows.
    ASSERT_TRUE(settle([&] { return mini->all<HostMsg::MeshRoster>().size() == before + 1; }));
    idle(std::chrono::milliseconds(100));
    EXPECT_EQ(mini->all<HostMsg::MeshRoster>().size(), before + 1);
}

// Three kinds of device are planted with a mirror each, and the kind alone decides: the computer
// and the cloud runner are retired with their data, the phone keeps its entry, mirror and casts.
TEST_F(MeshMembershipRosterTest, LeavingTheMeshRetiresComputersAndRunnersAndKeepsPhones) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    const PairedDevice phone = remember(studio, "Pocket", PeerKind::iphone(), std::nullopt);
    const PairedDevice mac = remember(studio, "Attic", PeerKind::mac(), std::nullopt);
    const PairedDevice runner = remember(studio, "Runner", PeerKind::cloud(), std::nullopt);
    const auto phoneMirror = mirrorOf(studio, phone.deviceID);
    const auto macMirror = mirrorOf(studio, mac.deviceID);
    const auto runnerMirror = mirrorOf(studio, runner.deviceID);
    castFrom(studio, mac.deviceID);
    castFrom(studio, phone.deviceID);
    run(studio.store->remoteAccess().meshPeersChanged());
    // Confirms that the store's own list holds all three beforehand, so the single entry at the
    // end is a result of leaving.
    onMain([&] { EXPECT_EQ(studio.store->remoteAccess().pairedDevices().size(), 3u); });

    // The checks that follow do not wait, so the removal has to be complete when leaveMesh
    // finishes.
    run(studio.store->remoteAccess().leaveMesh());
    EXPECT_TRUE(isPaired(studio, phone.deviceID));
    for (const PairedDevice* gone : {&mac, &runner}) {
        SCOPED_TRACE(gone->label);
        EXPECT_FALSE(isPaired(studio, gone->deviceID));
        EXPECT_TRUE(isTombstoned(studio, gone->deviceID));
    }
    EXPECT_TRUE(std::filesystem::exists(phoneMirror));
    EXPECT_FALSE(std::filesystem::exists(macMirror));
    EXPECT_FALSE(std::filesystem::exists(runnerMirror));
    EXPECT_FALSE(hasCastsOf(studio, mac.deviceID));
    EXPECT_TRUE(hasCastsOf(studio, phone.deviceID));
    onMain([&] {
        // Stops the lambda unless there is exactly one entry, which also keeps front() from being
        // used on an empty list.
        ASSERT_EQ(studio.store->remoteAccess().pairedDevices().size(), 1u);
        EXPECT_EQ(studio.store->remoteAccess().pairedDevices().front().deviceID, phone.deviceID);
    });
}

TEST_F(MeshMembershipRosterTest, LeavingWithRemoteAccessOffStillDropsTheComputersCopies) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    const PairedDevice mac = remember(studio, "Attic", PeerKind::mac(), std::nullopt);
    // Run while the host is still up, so that the store knows the computer before remote access is
    // switched off.
    run(studio.store->remoteAccess().meshPeersChanged());
    const auto macMirror = mirrorOf(studio, mac.deviceID);
    // Must come before leaving: from here on there is no running host through which the paired
    // entry could be buried, yet the mirrored copies still have to go.
    run(studio.store->remoteAccess().stopSyncServer());
    run(studio.store->remoteAccess().leaveMesh());
    EXPECT_FALSE(std::filesystem::exists(macMirror));
    // No tombstone without the host: the file still names the computer.
    FilePairedDeviceStore file(FilePairedDeviceStore::defaultURL(studio.transcripts()));
    EXPECT_TRUE(file.device(mac.deviceID).has_value());
    EXPECT_TRUE(file.tombstones().empty());
}

// Sets up one trace of each kind under the old identity: a connected phone, an offline computer, a
// mirror, a tombstone and a relay credential. The reset must clear them all, phones included,
// which leaving the mesh does not do.
TEST_F(MeshMembershipRosterTest, StartingOverLeavesNoDevicesNoTombstonesAndANewIdentity) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    // Reads the identity from the same keychain the store was given, so it can be compared both
    // with the running host's id and with what is stored afterwards.
    const std::string oldID = HostIdentityStore(studio.keychain).loadOrCreate().hostID();
    auto phone = connectAndWait(studio, "Pocket", PeerKind::iphone(), DeviceScope::approve);
    const PairedDevice mac = remember(studio, "Attic", PeerKind::mac(), std::nullopt);
    const auto phoneMirror = mirrorOf(studio, phone->deviceID());
    pairedStore(studio)->tombstone(MeshTombstone{"gone-device", clock});
    RelayRoomCredentialStore(studio.keychain).save(RelayRoomCredential{oldID, "room-secret"});
    run(studio.store->remoteAccess().meshPeersChanged());

    run(studio.store->remoteAccess().resetSpanfieldMeshConfig());
    onMain([&] {
        // The reset is not a shutdown: the host has to be running again, now under another id.
        EXPECT_TRUE(studio.store->remoteAccess().syncHost());
        EXPECT_TRUE(studio.store->remoteAccess().syncRunning());
        ASSERT_TRUE(studio.store->remoteAccess().syncHostID());
        EXPECT_NE(*studio.store->remoteAccess().syncHostID(), oldID);
        EXPECT_TRUE(studio.store->remoteAccess().pairedDevices().empty());
    });
    // This asks for the paired store again, so it examines the one belonging to the new host.
    EXPECT_TRUE(pairedStore(studio)->all().empty());
    EXPECT_TRUE(pairedStore(studio)->tombstones().empty());
    EXPECT_FALSE(std::filesystem::exists(phoneMirror));
    EXPECT_FALSE(RelayRoomCredentialStore(studio.keychain).load());
    // The new identity must also be in the keychain; otherwise the old one would come back at the
    // next load.
    EXPECT_NE(HostIdentityStore(studio.keychain).loadOrCreate().hostID(), oldID);
}

// Compares signatures and not rosters: two rosters with equal signatures count as the same news.
// Each case makes one change and states whether the signature may notice it.
TEST(MeshMembershipRosterSignature, LeavesOutOnlySightingAndAddressTimes) {
    // Fills in the optional fields too, so that a field which the signature drops is seen to
    // disappear instead of having been empty all along.
    auto member = [](std::string id) {
        MeshMember m;
        m.deviceID = std::move(id);
        m.label = "Attic";
        m.kind = PeerKind::mac();
        m.staticPublicKey = {1, 2, 3};
        m.pairedAt = Date::fromUnixSeconds(1'600'000'000);
        m.lastSeenAt = Date::fromUnixSeconds(1'700'000'000);
        PeerAddresses addresses;
        addresses.lanHint = "192.168.1.4:5000";
        addresses.updatedAt = Date::fromUnixSeconds(1'700'000'000);
        m.addresses = addresses;
        return m;
    };
    MeshRosterPush base;
    base.members = {member("a"), member("b")};
    base.tombstones = {MeshTombstone{"c", Date::fromUnixSeconds(1'650'000'000)}};

    const MeshRosterPush signature = RemoteAccess::rosterSignature(base);
    ASSERT_EQ(signature.members.size(), 2u);
    EXPECT_EQ(signature.members[0].deviceID, "a");
    EXPECT_FALSE(signature.members[0].lastSeenAt);
    // Only the time inside the addresses is cleared; the addresses themselves and their hint must
    // survive, because a changed hint is news.
    ASSERT_TRUE(signature.members[0].addresses);
    EXPECT_FALSE(signature.members[0].addresses->updatedAt);
    EXPECT_EQ(signature.members[0].addresses->lanHint, "192.168.1.4:5000");
    EXPECT_EQ(signature.tombstones, base.tombstones);

    struct Case {
        const char* name;
        // Edits a roster in place. Changes reach either member, so a signature that handled only
        // the first one would be caught.
        std::function<void(MeshRosterPush&)> change;
        bool sameSignature;
    };
    // The two time changes must leave the signature equal and the others must not. Swapping the
    // members turns a, b into b, a and counts as a change, so the order of the list is part of the
    // signature.
    const std::vector<Case> cases{
        {"a later sighting",
         [](MeshRosterPush& r) { r.members[1].lastSeenAt = Date::fromUnixSeconds(1'800'000'000); }, true},
        {"fresher address time",
         [](MeshRosterPush& r) { r.members[0].addresses->updatedAt = Date::fromUnixSeconds(1'800'000'000); },
         true},
        {"another local-network hint",
         [](MeshRosterPush& r) { r.members[0].addresses->lanHint = "10.0.0.2:5000"; }, false},
        {"addresses gone", [](MeshRosterPush& r) { r.members[0].addresses.reset(); }, false},
        {"another label", [](MeshRosterPush& r) { r.members[1].label = "Basement"; }, false},
        {"another key", [](MeshRosterPush& r) { r.members[1].staticPublicKey = {9}; }, false},
        {"members swapped", [](MeshRosterPush& r) { std::swap(r.members[0], r.members[1]); }, false},
        {"a new tombstone",
         [](MeshRosterPush& r) {
             r.tombstones.push_back(MeshTombstone{"d", Date::fromUnixSeconds(1)});
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one change from carrying over into the next.
        MeshRosterPush changed = base;
        c.change(changed);
        EXPECT_EQ(RemoteAccess::rosterSignature(changed) == signature, c.sameSignature);
    }

    // Without members the tombstones are the signature.
    MeshRosterPush empty;
    // Covers a roster with nobody left in it, whose tombstones must still come through so that
    // removals are passed on.
    empty.tombstones = base.tombstones;
    EXPECT_TRUE(RemoteAccess::rosterSignature(empty).members.empty());
    EXPECT_EQ(RemoteAccess::rosterSignature(empty).tombstones, base.tombstones);
}

} // namespace
} // namespace morvane
