/*
 * Covers how a roster pushed by another device is merged into the store of paired devices.
 * MeshRosterMerge::apply takes the push, the store, the receiver's own identifier and the sender's
 * scope, changes the store in place and returns whether anything that counts has changed.
 * Tombstones compete with pairings by time, new members must prove their identifier from their
 * key, and known devices are updated field by field. The helpers build members and stored devices
 * from one-byte key fills, so equal fills mean the same key and identifier.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Mesh/MeshRosterMerge.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneProtocol/DeviceIdentity.h"

namespace morvane {
namespace {

// Fills a 32-byte key with one value; different fills give different keys and therefore different
// host identifiers.
std::vector<std::uint8_t> rosterKey(std::uint8_t fill) {
    return std::vector<std::uint8_t>(32, fill);
}

Date rosterAt(double seconds) {
    return Date::fromReferenceSeconds(seconds);
}

// A member whose identifier is the host identifier of its key, as pairing makes every device's.
MeshMember rosterMember(std::uint8_t keyFill, PeerKind kind = PeerKind::mac(), double pairedAt = 100) {
    MeshMember member;
    member.staticPublicKey = rosterKey(keyFill);
    // Derived from the key set just above. Tests that want a mismatch overwrite the identifier or
    // the key afterwards.
    member.deviceID = DeviceIdentity::hostID(member.staticPublicKey);
    member.label = "Mac " + std::to_string(keyFill);
    member.kind = kind;
    member.capabilities = PeerCapabilities::hostAndAgents();
    member.pairedAt = rosterAt(pairedAt);
    return member;
}

// Copies the member's fields and adds local ones, such as the approve scope, push token and relay
// values. They are distinct from what an adopted member gets, so a merge that overwrote them would
// show.
PairedDevice storedFrom(const MeshMember& member) {
    PairedDevice device;
    device.deviceID = member.deviceID;
    device.label = member.label;
    device.staticPublicKey = member.staticPublicKey;
    device.scope = DeviceScope::approve;
    device.pushToken = "push";
    device.pairedAt = member.pairedAt;
    device.lastSeenAt = member.lastSeenAt;
    device.kind = member.kind;
    device.capabilities = member.capabilities;
    device.addresses = member.addresses;
    device.relayMembershipToken = "member.token";
    device.relayURL = "https://relay.example";
    return device;
}

const std::string rosterSelfID = DeviceIdentity::hostID(rosterKey(0xee));

// The push names the receiver both as a member and as revoked. Both entries are skipped, so no
// device and no tombstone is stored, even though the sender has control.
TEST(MeshRosterMergeTests, ItselfIsNeverRevokedNorAdopted) {
    InMemoryPairedDeviceStore store({}, {});
    MeshMember self = rosterMember(0xee);
    const MeshRosterPush push{{self}, {MeshTombstone{rosterSelfID, rosterAt(500)}}};
    EXPECT_FALSE(MeshRosterMerge::apply(push, store, rosterSelfID, DeviceScope::control));
    EXPECT_TRUE(store.all().empty());
    EXPECT_TRUE(store.tombstones().empty());
}

// The device was paired at 100. A revocation at 50 is older and loses to the pairing, while one at
// exactly 100 wins and removes the device. Repeating a stored revocation reports no change, but a
// new one counts even for a device that was never stored.
TEST(MeshRosterMergeTests, Revocations) {
    const MeshMember known = rosterMember(1, PeerKind::mac(), 100);
    const struct {
        const char* what;
        bool deviceStored;
        std::optional<double> storedRevokedAt;
        double revokedAt;
        bool changed;
        bool deviceAfter;
    } cases[] = {
        {"revoked before the pairing", true, std::nullopt, 50, false, true},
        {"revoked at the pairing", true, std::nullopt, 100, true, false},
        {"the stored revocation again, no device", false, 200, 200, false, false},
        {"a new revocation of an unknown device", false, std::nullopt, 200, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MeshTombstone> tombstones;
        if (c.storedRevokedAt) tombstones.push_back({known.deviceID, rosterAt(*c.storedRevokedAt)});
        InMemoryPairedDeviceStore store(
            c.deviceStored ? std::vector{storedFrom(known)} : std::vector<PairedDevice>{}, tombstones);
        const MeshRosterPush push{{}, {MeshTombstone{known.deviceID, rosterAt(c.revokedAt)}}};
        EXPECT_EQ(MeshRosterMerge::apply(push, store, rosterSelfID, DeviceScope::control), c.changed);
        EXPECT_EQ(store.device(known.deviceID).has_value(), c.deviceAfter);
    }
}

// A new member is adopted only when its identifier is the host identifier of the key it brings.
// This ties the name to the key, so a pushed entry cannot claim another device's identifier, and
// the rule applies to phones and cloud runners as well as Macs.
TEST(MeshRosterMergeTests, NewMembers) {
    MeshMember phone = rosterMember(3, PeerKind::iphone());
    MeshMember spoofedPhone = phone;
    spoofedPhone.deviceID = "phone-that-names-itself";
    MeshMember spoofedMac = rosterMember(4);
    // A well-formed host identifier, but of key 5 while the member carries key 4, so checking the
    // format alone would let it in.
    spoofedMac.deviceID = DeviceIdentity::hostID(rosterKey(5));
    MeshMember cloud = rosterMember(6, PeerKind::cloud());
    cloud.deviceID = "cloud-runner";
    const struct {
        const char* what;
        MeshMember member;
        bool adopted;
    } cases[] = {
        {"a Mac whose identifier is its key's", rosterMember(2), true},
        {"a phone whose identifier is its key's", phone, true},
        {"a phone under another identifier", spoofedPhone, false},
        {"a Mac under another key's identifier", spoofedMac, false},
        {"a cloud runner under a name", cloud, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InMemoryPairedDeviceStore store({}, {});
        EXPECT_EQ(MeshRosterMerge::apply({{c.member}, {}}, store, rosterSelfID, DeviceScope::control),
                  c.adopted);
        // Looked up under the claimed identifier, so a refused member must not be there either.
        auto stored = store.device(c.member.deviceID);
        ASSERT_EQ(stored.has_value(), c.adopted);
        if (!stored) continue;
        // The sender's control scope is not passed on: adoption starts at view, and the tokens and
        // relay address stay unset.
        EXPECT_EQ(stored->scope, DeviceScope::view) << "an adopted member is granted nothing beyond reading";
        EXPECT_FALSE(stored->pushToken);
        EXPECT_FALSE(stored->relayMembershipToken);
        EXPECT_FALSE(stored->relayURL);
        EXPECT_EQ(stored->staticPublicKey, c.member.staticPublicKey);
        EXPECT_EQ(stored->kind, c.member.kind);
    }
}

TEST(MeshRosterMergeTests, OnlyASenderWithControlChangesTheStore) {
    const MeshMember known = rosterMember(1);
    for (auto scope : {DeviceScope::view, DeviceScope::approve}) {
        InMemoryPairedDeviceStore store({storedFrom(known)}, {});
        // Under control both halves of this push would take effect: member 2 is new and the
        // revocation at 900 is later than the pairing at 100. A false result with an untouched
        // store therefore shows that the scope is checked before either half.
        const MeshRosterPush push{{rosterMember(2)}, {MeshTombstone{known.deviceID, rosterAt(900)}}};
        EXPECT_FALSE(MeshRosterMerge::apply(push, store, rosterSelfID, scope));
        EXPECT_EQ(store.all().size(), 1u);
        EXPECT_TRUE(store.device(known.deviceID));
        EXPECT_TRUE(store.tombstones().empty());
    }
}

// Equal times favour the tombstone, as for stored devices: paired at 100 and revoked at 100 stays
// out. Pairing again at 101 is later and gets in.
TEST(MeshRosterMergeTests, ATombstoneAtTheMembersPairingKeepsItOutAndALaterPairingBringsItBack) {
    MeshMember member = rosterMember(7, PeerKind::mac(), 100);
    InMemoryPairedDeviceStore store({}, {MeshTombstone{member.deviceID, rosterAt(100)}});
    EXPECT_FALSE(MeshRosterMerge::apply({{member}, {}}, store, rosterSelfID, DeviceScope::control));
    EXPECT_FALSE(store.device(member.deviceID));

    member.pairedAt = rosterAt(101);
    EXPECT_TRUE(MeshRosterMerge::apply({{member}, {}}, store, rosterSelfID, DeviceScope::control));
    EXPECT_TRUE(store.device(member.deviceID));
    // Adoption also clears the outdated tombstone, so the device is not both paired and revoked.
    EXPECT_FALSE(store.isTombstoned(member.deviceID));
}

// Each case alters one pushed copy of a known device. The result tells whether the change counts,
// and the check looks at what was stored; the two can differ, since a newer sighting is saved
// while apply returns false.
TEST(MeshRosterMergeTests, KnownDevices) {
    const MeshMember base = rosterMember(8);
    // The stored addresses carry time 10 and lack a relay room, so cases can be newer (20) or
    // older (5) and can fill the gap.
    PeerAddresses old{"10.0.0.1:1", "old.tail", std::nullopt, rosterAt(10)};

    const struct {
        const char* what;
        std::function<void(MeshMember&)> change;
        bool changed;
        std::function<void(const PairedDevice&)> check;
    } cases[] = {
        {"a newer sighting alone is stored but does not count",
         [](MeshMember& m) { m.lastSeenAt = rosterAt(500); }, false,
         [](const PairedDevice& d) { EXPECT_EQ(d.lastSeenAt, rosterAt(500)); }},
        {"an older sighting is not taken", [](MeshMember& m) { m.lastSeenAt = rosterAt(1); }, false,
         [](const PairedDevice& d) { EXPECT_EQ(d.lastSeenAt, rosterAt(200)); }},
        {"a new label counts", [](MeshMember& m) { m.label = "Renamed"; }, true,
         [](const PairedDevice& d) { EXPECT_EQ(d.label, "Renamed"); }},
        {"another key changes nothing",
         [](MeshMember& m) {
             // For a known identifier the stored key is fixed: an entry with a different key is
             // ignored as a whole, label included.
             m.staticPublicKey = rosterKey(9);
             m.label = "Thief";
         },
         false, [&](const PairedDevice& d) { EXPECT_EQ(d.label, base.label); }},
        {"newer addresses with another hint win",
         [](MeshMember& m) {
             m.addresses = PeerAddresses{"10.0.0.2:2", std::nullopt, std::nullopt, rosterAt(20)};
         },
         true,
         [](const PairedDevice& d) {
             EXPECT_EQ(d.addresses->lanHint, "10.0.0.2:2");
             // Newer addresses win hint by hint, so one the push leaves out keeps its stored value
             // instead of being erased.
             EXPECT_EQ(d.addresses->tailnet, "old.tail");
             EXPECT_EQ(d.addresses->updatedAt, rosterAt(20));
         }},
        {"older addresses only fill in missing hints",
         [](MeshMember& m) {
             m.addresses = PeerAddresses{"10.0.0.3:3", std::nullopt, "room", rosterAt(5)};
         },
         true,
         [](const PairedDevice& d) {
             EXPECT_EQ(d.addresses->lanHint, "10.0.0.1:1");
             EXPECT_EQ(d.addresses->relayRoomID, "room");
             // Filling a gap from an older push keeps the stored time 10. Taking 5 would make the
             // stored addresses look older than they are and let a push from time 7 replace the
             // LAN hint.
             EXPECT_EQ(d.addresses->updatedAt, rosterAt(10));
         }},
        {"addresses with only a time leave the stored ones",
         [](MeshMember& m) {
             // Time 99 is newer than 10, but without a hint there is nothing to take, so even the
             // stored time stays.
             m.addresses = PeerAddresses{std::nullopt, std::nullopt, std::nullopt, rosterAt(99)};
         },
         false, [&](const PairedDevice& d) { EXPECT_EQ(d.addresses, old); }},
        {"the stored scope and tokens stay", [](MeshMember& m) { m.kind = PeerKind::cloud(); }, true,
         [](const PairedDevice& d) {
             EXPECT_EQ(d.scope, DeviceScope::approve);
             EXPECT_EQ(d.pushToken, "push");
             EXPECT_EQ(d.relayMembershipToken, "member.token");
             EXPECT_EQ(d.kind, PeerKind::cloud());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PairedDevice stored = storedFrom(base);
        stored.addresses = old;
        stored.lastSeenAt = rosterAt(200);
        InMemoryPairedDeviceStore store({stored}, {});
        MeshMember pushed = base;
        // Starts with the same addresses as the store, so a reported change comes from the case's
        // own edit.
        pushed.addresses = old;
        c.change(pushed);
        EXPECT_EQ(MeshRosterMerge::apply({{pushed}, {}}, store, rosterSelfID, DeviceScope::control),
                  c.changed);
        c.check(*store.device(base.deviceID));
    }
}

// With no time on either side the pushed hints win where present, and the stored ones fill the
// rest. When one side has no addresses at all, the other is returned unchanged.
TEST(MeshRosterMergeTests, AddressMergeWithoutTimes) {
    const PeerAddresses pushed{"p:1", std::nullopt, std::nullopt, std::nullopt};
    const PeerAddresses stored{"s:1", "s.tail", std::nullopt, std::nullopt};
    const auto merged = MeshRosterMerge::mergedAddresses(pushed, stored);
    EXPECT_EQ(merged->lanHint, "p:1");
    EXPECT_EQ(merged->tailnet, "s.tail");
    EXPECT_EQ(MeshRosterMerge::mergedAddresses(pushed, std::nullopt), pushed);
    EXPECT_EQ(MeshRosterMerge::mergedAddresses(std::nullopt, stored), stored);
}

// Compares only the hints used for dialing. The update time is left out, so times 1 and 2 with the
// same hints are equal, and addresses holding nothing but a time equal missing ones.
TEST(MeshRosterMergeTests, DialFieldsEqual) {
    const PeerAddresses timeOnly{std::nullopt, std::nullopt, std::nullopt, rosterAt(1)};
    EXPECT_TRUE(MeshRosterMerge::dialFieldsEqual(std::nullopt, timeOnly));
    EXPECT_TRUE(MeshRosterMerge::dialFieldsEqual(PeerAddresses{"a", "b", "c", rosterAt(1)},
                                                 PeerAddresses{"a", "b", "c", rosterAt(2)}));
    EXPECT_FALSE(
        MeshRosterMerge::dialFieldsEqual(PeerAddresses{"a", {}, {}, {}}, PeerAddresses{"", {}, {}, {}}));
    // A single hint, here the relay room, is enough to differ from having no addresses.
    EXPECT_FALSE(MeshRosterMerge::dialFieldsEqual(std::nullopt, PeerAddresses{{}, {}, "room", {}}));
}

// Goes the other way, from a stored device to a roster member. Identifier, key and pairing time
// must come through unchanged, because a receiver checks the first two against each other and
// weighs the third against tombstones.
TEST(MeshRosterMergeTests, PinnedMemberCarriesNoSecrets) {
    const PairedDevice device = storedFrom(rosterMember(10));
    const MeshMember member = MeshRosterMerge::pinnedMember(device);
    EXPECT_EQ(member.deviceID, device.deviceID);
    EXPECT_EQ(member.staticPublicKey, device.staticPublicKey);
    EXPECT_EQ(member.pairedAt, device.pairedAt);
    EXPECT_EQ(member.kind, device.kind);
}

} // namespace
} // namespace morvane
