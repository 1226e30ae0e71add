// How a store describes itself to the devices that connect to it, as they receive it over a real
// connection: its identity and name, the services it announces, its paired devices with their
// online state, the shared setting and who may change it; and the device fingerprint behind the
// answers it signs.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MeshStoreSupport/MembershipRig.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "MorvaneProtocol/SyncHandshake.h"
#include "MorvaneProtocol/SyncedSettings.h"

namespace morvane {
namespace {

using testing::MembershipComputer;
using testing::MembershipDevice;

// Adds to the rig a connection that is ready for use and a way to read what the host said on it.
// The parameterised setting tests below build on the same fixture.
class MeshMembershipHostDescriptionTest : public testing::MembershipRig {
protected:
    // The wait also stops when the connection ends, so a device that is turned away fails the
    // ready check at once and does not use up the whole waiting time.
    std::shared_ptr<MembershipDevice> connectAndWait(MembershipComputer& computer, const std::string& label,
                                                     PeerKind kind, DeviceScope scope) {
        auto device = connectKnown(computer, label, kind, scope);
        keep(device);
        EXPECT_TRUE(settle([&] { return device->ready() || device->ended(); }));
        EXPECT_TRUE(device->ready());
        return device;
    }
    // Takes the welcome from the first Ready event the device recorded, or nothing if it has none.
    static std::optional<Welcome> welcomeOf(const MembershipDevice& device) {
        for (const auto& event : *device.events)
            if (const auto* ready = std::get_if<SyncClientConnection::Ready>(&event)) return ready->welcome;
        return std::nullopt;
    }
};

TEST_F(MeshMembershipHostDescriptionTest, TheHostNamesItselfAndAnnouncesWhatItServes) {
    MembershipComputer& studio = addComputer("Studio");
    // Before remote access has an identity the name stands in for it.
    onMain([&] {
        const HostInfo info = studio.store->hostDescription().hostInfo();
        EXPECT_EQ(info.hostID, "Studio");
        EXPECT_EQ(info.hostName, "Studio");
        EXPECT_EQ(studio.store->hostDescription().releaseChannel(), ReleaseChannel::canary);
        EXPECT_FALSE(studio.store->hostDescription().syncedSettings().resolveApprovalsViaCloud);
    });

    start(studio);
    // Read after the start, so this loads the identity the store is already using. The host ID the
    // phone receives must be that one and no longer the name "Studio".
    const std::string identity = HostIdentityStore(studio.keychain).loadOrCreate().hostID();
    auto phone = connectAndWait(studio, "Pocket", PeerKind::iphone(), DeviceScope::approve);
    const std::optional<Welcome> welcome = welcomeOf(*phone);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->host.hostID, identity);
    EXPECT_EQ(welcome->host.hostName, "Studio");
    EXPECT_EQ(welcome->channel, ReleaseChannel::canary);
    EXPECT_EQ(welcome->kind(), PeerKind::mac());
    const WireCapabilities& caps = welcome->capabilities;
    EXPECT_TRUE(caps.canModifyToolInput);
    // Checks how many scopes are announced, not which ones.
    EXPECT_EQ(caps.allowAlwaysScopes.size(), 3u);
    EXPECT_TRUE(caps.canMintPairingCode);
    EXPECT_TRUE(caps.canListPeers);
    EXPECT_TRUE(caps.canSyncSettings);
    EXPECT_TRUE(caps.canSyncRoster);
    EXPECT_TRUE(caps.canDirectConnect);
    // Paired computers replicate chains and take file locks through this one.
    EXPECT_TRUE(caps.canServeDaveva);
    // A computer takes chats moved to it and moves its own on request; no agent tool can be
    // signed in without a broker.
    EXPECT_TRUE(caps.canReceiveSessionTransfer);
    EXPECT_TRUE(caps.canTransferOnRequest);
    EXPECT_FALSE(caps.canBrokerAgentLogin);
    // Off by default; the store announces it once delegation is switched on, as the end of this
    // test shows.
    EXPECT_FALSE(caps.canDelegateIntelligence);

    // Direct paths switched off in the settings are announced off from the next read on.
    studio.settings.set(DirectPathSetting::defaultsKey, std::string("off"));
    // The phone's welcome is a copy from when it connected, so the changed answers are read from
    // the store itself.
    onMain([&] {
        EXPECT_FALSE(studio.store->hostDescription().capabilities().canDirectConnect);
        studio.store->setDelegatesIntelligence(true);
        EXPECT_TRUE(studio.store->hostDescription().capabilities().canDelegateIntelligence);
    });
}

// Covers the two ways to be online and the state of being neither: the phone has connected to this
// computer, Basement is reached by this computer's own link, and Attic is paired but not
// connected.
TEST_F(MeshMembershipHostDescriptionTest, PeersAreListedInPairingOrderOnlineWhenConnectedEitherWay) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    auto phone = connectAndWait(studio, "Pocket", PeerKind::iphone(), DeviceScope::approve);
    PairedDevice attic;
    const DeviceIdentity atticIdentity = DeviceIdentity::generate();
    attic.deviceID = atticIdentity.hostID();
    attic.label = "Attic";
    attic.staticPublicKey = atticIdentity.staticPublicKey();
    // Attic and Basement are paired 10 and 20 seconds after the test clock's time, which places
    // them behind the phone in that order.
    attic.pairedAt = clock.addingSeconds(10);
    attic.kind = PeerKind::mac();
    attic.lastSeenAt = Date::fromUnixSeconds(1'700'000'000);
    // Starts as a copy of Attic and gets its own device ID, label and pairing time; the kind and
    // last-seen time stay the same.
    PairedDevice basement = attic;
    basement.deviceID = DeviceIdentity::generate().hostID();
    basement.label = "Basement";
    basement.pairedAt = clock.addingSeconds(20);
    onMain([&] {
        studio.store->remoteAccess().syncPairedStore()->upsert(attic);
        studio.store->remoteAccess().syncPairedStore()->upsert(basement);
    });
    // The two devices were written straight into the paired store, so remote access has to be told
    // that its peers changed.
    run(studio.store->remoteAccess().meshPeersChanged());
    // The peer client's link to Basement is up; Attic is reached neither way.
    onMain([&] {
        PeerPresence link;
        link.deviceID = basement.deviceID;
        link.connected = true;
        link.label = "Basement";
        studio.store->setMeshPeers({link});
    });

    std::vector<PeerSummary> summaries;
    // The phone can be ready on its side before the host lists it as connected. The summaries are
    // read just once, so the test waits for the host's list first.
    ASSERT_TRUE(settle([&] {
        return studio.store->remoteAccess().inboundConnectedDeviceIDs().contains(phone->deviceID());
    }));
    summaries = run(studio.store->hostDescription().peerSummaries());
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_EQ(summaries[0].deviceID, phone->deviceID());
    EXPECT_TRUE(summaries[0].online);
    EXPECT_EQ(summaries[0].kind, PeerKind::iphone());
    EXPECT_EQ(summaries[1].deviceID, attic.deviceID);
    EXPECT_EQ(summaries[1].label, "Attic");
    EXPECT_FALSE(summaries[1].online);
    // An offline peer still carries the last-seen time stored with its pairing.
    EXPECT_EQ(summaries[1].lastSeenAt, attic.lastSeenAt);
    EXPECT_EQ(summaries[2].deviceID, basement.deviceID);
    EXPECT_TRUE(summaries[2].online);
}

// One change of the shared setting: the state before it, the transport set expected in storage
// after it, and what should happen to a running sync host.
struct SettingCase {
    const char* name;
    bool on;
    bool running;
    std::optional<std::string> transportsBefore; // the stored set, none when never chosen
    // Empty means that the key must still be unset, so a default written out by the update would
    // count as a failure.
    std::optional<std::string> transportsAfter;
    // Whether the running sync host must be replaced by a new one. It has no bearing on cases
    // where remote access is off.
    bool restarts;
};

class MeshMembershipSettingTest : public MeshMembershipHostDescriptionTest,
                                  public ::testing::WithParamInterface<SettingCase> {};

// Turning cloud approvals on has to add the relay to the stored transports: both an unset value
// and "lan" end as "lan,relay". A running host restarts if the set changed, while a set that
// already has the relay, or turning approvals off, leaves the host as it was.
TEST_P(MeshMembershipSettingTest, CloudApprovalsBringTheRelayAlong) {
    const SettingCase& c = GetParam();
    MembershipComputer& studio = addComputer("Studio");
    // Stored before the start, so that a running host comes up with this set.
    if (c.transportsBefore) studio.settings.set(SyncTransportSetting::setDefaultsKey, *c.transportsBefore);
    // Holding the old host keeps it alive through a restart, so a new host cannot get the same
    // address and the pointer comparison below is reliable.
    std::shared_ptr<SyncHost> before;
    std::shared_ptr<MembershipDevice> phone;
    if (c.running) {
        start(studio);
        phone = connectAndWait(studio, "Pocket", PeerKind::iphone(), DeviceScope::approve);
        onMain([&] { before = studio.store->remoteAccess().syncHost(); });
    }

    SyncedSettings settings;
    settings.resolveApprovalsViaCloud = c.on;
    run(studio.store->hostDescription().updateSyncedSettings(settings));
    EXPECT_EQ(studio.settings.boolValue(SyncedSettings::resolveApprovalsViaCloudKey), c.on);
    EXPECT_EQ(studio.settings.stringValue(SyncTransportSetting::setDefaultsKey), c.transportsAfter);
    onMain(
        [&] { EXPECT_EQ(studio.store->hostDescription().syncedSettings().resolveApprovalsViaCloud, c.on); });
    if (!c.running) {
        // Updating the setting while remote access is off stores the values but must not start a
        // host.
        onMain([&] { EXPECT_FALSE(studio.store->remoteAccess().syncHost()); });
        return;
    }
    // A restart may close the phone's connection before the new settings reach it, so either event
    // lets the test go on.
    ASSERT_TRUE(settle([&] { return !phone->all<HostMsg::Settings>().empty() || phone->ended(); }));
    if (c.restarts) {
        // During the restart there may be no host, or still the old one, so all three conditions
        // have to hold together.
        ASSERT_TRUE(settle([&] {
            return studio.store->remoteAccess().syncHost() &&
                   studio.store->remoteAccess().syncHost() != before &&
                   studio.store->remoteAccess().syncRunning();
        }));
    } else {
        // There is no event to wait for when nothing should happen; the pause gives an unwanted
        // restart or a second message time to show up.
        idle(std::chrono::milliseconds(100));
        onMain([&] { EXPECT_EQ(studio.store->remoteAccess().syncHost(), before); });
        ASSERT_EQ(phone->all<HostMsg::Settings>().size(), 1u);
        EXPECT_EQ(phone->all<HostMsg::Settings>().front().settings.resolveApprovalsViaCloud, c.on);
    }
}

// The case name becomes part of the test name, so it has to be unique and made of characters that
// GoogleTest accepts, without spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeshMembershipSettingTest,
    ::testing::Values(SettingCase{"onWithoutRelayWhileRunning", true, true, std::nullopt,
                                  std::string("lan,relay"), true},
                      SettingCase{"onWithoutRelayWhileOff", true, false, std::string("lan"),
                                  std::string("lan,relay"), false},
                      SettingCase{"onWithRelayAlready", true, true, std::string("lan,relay"),
                                  std::string("lan,relay"), false},
                      SettingCase{"offLeavesTheTransports", false, true, std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The two devices differ in scope. The phone may approve but not control, so its request to turn
// the setting on fails, and the same request from the tablet succeeds.
TEST_F(MeshMembershipHostDescriptionTest, OnlyAControllingDeviceMayTurnCloudApprovalsOn) {
    MembershipComputer& studio = addComputer("Studio");
    start(studio);
    auto phone = connectAndWait(studio, "Pocket", PeerKind::iphone(), DeviceScope::approve);
    auto tablet = connectAndWait(studio, "Slate", PeerKind::iphone(), DeviceScope::control);

    SyncedSettings on;
    on.resolveApprovalsViaCloud = true;
    send(*phone, ClientMsg::updateSettings(on));
    ASSERT_TRUE(settle([&] { return !phone->errors().empty(); }));
    EXPECT_EQ(phone->errors().front().code, WireError::Code::unauthorized);
    EXPECT_EQ(phone->errors().front().message, "control scope required");
    // The refusal has to come before anything is stored: cloud approvals are not on, and no
    // transport set was written.
    EXPECT_FALSE(studio.settings.boolValue(SyncedSettings::resolveApprovalsViaCloudKey));
    EXPECT_FALSE(studio.settings.stringValue(SyncTransportSetting::setDefaultsKey));

    // Turning it off changes no listener: an approving device may.
    SyncedSettings off;
    send(*phone, ClientMsg::updateSettings(off));
    // The wait is on the tablet, which shows that a change made by one device is passed on to
    // another.
    ASSERT_TRUE(settle([&] { return !tablet->all<HostMsg::Settings>().empty(); }));
    EXPECT_EQ(studio.settings.boolValue(SyncedSettings::resolveApprovalsViaCloudKey), false);
    // Still the one error from the refused request, so turning the setting off added none.
    EXPECT_EQ(phone->errors().size(), 1u);

    send(*tablet, ClientMsg::updateSettings(on));
    // The tablet already has a settings message from the phone's change, so waiting for a message
    // would succeed at once. The stored value is what shows that this request was handled.
    ASSERT_TRUE(settle(
        [&] { return studio.settings.boolValue(SyncedSettings::resolveApprovalsViaCloudKey) == true; }));
    EXPECT_EQ(studio.settings.stringValue(SyncTransportSetting::setDefaultsKey), std::string("lan,relay"));
    EXPECT_TRUE(tablet->errors().empty());
}

// A keychain that keeps nothing: every write is refused.
class MeshMembershipRefusingKeychain final : public Keychain {
public:
    // Reading finds nothing and writing fails, so an identity can be generated but not kept.
    std::optional<std::vector<std::uint8_t>> copy(const KeychainQuery&) override { return std::nullopt; }
    KeychainStatus set(const KeychainQuery&, const std::string&) override { return keychainNotAvailable; }
    KeychainStatus remove(const KeychainQuery&) override { return keychainSuccess; }
};

// The fingerprint is read before remote access starts, then compared with the identity in the
// keychain, with a builder that works without the store, and with the host ID used after the
// start.
TEST_F(MeshMembershipHostDescriptionTest, TheFingerprintIsTheStoredIdentitysAndEmptyWhenNoneCanBeKept) {
    MembershipComputer& studio = addComputer("Studio");
    std::string fingerprint;
    onMain([&] { fingerprint = studio.store->localDeviceFingerprint(); });
    // Made on first read and kept: the identity remote access later starts with.
    const DeviceIdentity identity = HostIdentityStore(studio.keychain).loadOrCreate();
    EXPECT_EQ(fingerprint, identity.fingerprint());
    ASSERT_EQ(fingerprint.size(), 16u);
    // The digits must be lowercase hexadecimal. The cast is needed because these character
    // functions are undefined for negative char values.
    for (char c : fingerprint)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) &&
                    !std::isupper(static_cast<unsigned char>(c)));
    // The builder returns a function, called here right away. It needs just the keychain and must
    // give the same text as the store.
    EXPECT_EQ(HostDescription::deviceFingerprintBuilder(studio.keychain)(), fingerprint);
    start(studio);
    // Starting remote access must take up the identity made by the earlier fingerprint read and
    // not create a second one.
    onMain([&] { EXPECT_EQ(studio.store->remoteAccess().syncHostID(), identity.hostID()); });

    // An identity that could not be stored would be gone by the next read, so the answer is an
    // empty text and not a fingerprint that would soon match nothing.
    EXPECT_EQ(HostDescription::deviceFingerprintBuilder(std::make_shared<MeshMembershipRefusingKeychain>())(),
              "");
    // Having no keychain at all gives the same empty answer.
    EXPECT_EQ(HostDescription::deviceFingerprintBuilder(nullptr)(), "");
}

} // namespace
} // namespace morvane
